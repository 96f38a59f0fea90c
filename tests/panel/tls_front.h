// A TLS front for the loopback panel, for tests of the daemon over HTTPS: a CA
// of its own, a certificate for 127.0.0.1 that it signed, and socat ending TLS
// on a port of 127.0.0.1 and passing each connection on to the panel's port.
// The CA is trusted by nothing until a test says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kvmd::panel {

class ChildProcess;

class TlsFront {
 public:
  TlsFront();
  ~TlsFront();  // stops socat and removes the files
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Empty on success, otherwise what failed (openssl and socat are needed).
  [[nodiscard]] std::string start(uint16_t panelPort);

  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;
  // The CA's certificate (PEM), and a folder of scratch space that goes with
  // the front.
  [[nodiscard]] std::string caFile() const { return dir_ + "/ca.pem"; }
  // A folder in OpenSSL's hashed layout holding the CA alone.
  [[nodiscard]] std::string hashedDir() const { return dir_ + "/hashed"; }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> socat_;
};

}  // namespace kvmd::panel
