#include "tests/panel/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/panel/daemon_process.h"

namespace kvmd::panel {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A port of 127.0.0.1 that was free a moment ago.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  // Binding to port 0 lets the kernel choose; getsockname then overwrites addr with the port it
  // chose. If either call fails, port stays 0, which start() reports as no free port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Probes with a real connection, closed at once without a TLS handshake.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Looks in these fixed folders, not in the caller's PATH; the first executable match wins, and an
// empty result means none.
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Empty when the program ran and exited with status 0.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess p(program, args, {"PATH=/usr/bin:/bin"});
  if (!p.error().empty()) return program + ": " + p.error();
  std::optional<int> status = p.waitExit(60s);
  // An optional without a value also differs from 0, so a program still running after 60 s counts
  // as failed too.
  if (status != 0) return program + " failed: " + p.stderrText();
  return {};
}

}  // namespace

// Defined here, where ChildProcess is a complete type: the unique_ptr member needs that to delete
// it.
TlsFront::TlsFront() = default;

TlsFront::~TlsFront() {
  // socat goes first, since it was started with the certificate and key files removed below.
  socat_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string TlsFront::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TlsFront::start(uint16_t panelPort) {
  std::string openssl = findProgram("openssl");
  std::string socat = findProgram("socat");
  if (openssl.empty() || socat.empty())
    return "openssl and socat are needed (apt-get install openssl socat)";

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvmd-tls-XXXXXX";
  // mkdtemp fills in the X's in place. dir_ is set only once the folder exists, so the destructor
  // never removes one that was not made.
  if (::mkdtemp(tmpl.data()) == nullptr) return "cannot create a temporary folder";
  dir_ = tmpl;

  // Elliptic-curve keys: made in a moment, unlike RSA ones.
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), newKey.begin(), newKey.end());
  ca.insert(ca.end(),
            {"-days", "2", "-subj", "/CN=kvm-daemon test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
             "-keyout", dir_ + "/ca.key", "-out", caFile()});
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), newKey.begin(), newKey.end());
  request.insert(request.end(), {"-subj", "/CN=127.0.0.1", "-keyout", dir_ + "/server.key", "-out",
                                 dir_ + "/server.csr"});
  {
    // The enclosing block closes the stream, so the extensions are on disk before openssl reads
    // them.
    std::ofstream ext(dir_ + "/ext");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  std::vector<std::string> sign = {"x509",
                                   "-req",
                                   "-in",
                                   dir_ + "/server.csr",
                                   "-CA",
                                   caFile(),
                                   "-CAkey",
                                   dir_ + "/ca.key",
                                   "-CAcreateserial",
                                   "-days",
                                   "2",
                                   "-extfile",
                                   dir_ + "/ext",
                                   "-out",
                                   dir_ + "/server.pem"};
  // Signing comes last: it needs the CA's certificate and key and the server's request.
  for (const auto* args : {&ca, &request, &sign}) {
    if (std::string err = run(openssl, *args); !err.empty()) return err;
  }
  std::error_code ec;
  std::filesystem::create_directory(hashedDir(), ec);
  std::filesystem::copy_file(caFile(), hashedDir() + "/ca.pem", ec);
  // One check covers both calls: without the folder, the copy fails as well.
  if (ec) return "cannot fill " + hashedDir() + ": " + ec.message();
  if (std::string err = run(openssl, {"rehash", hashedDir()}); !err.empty()) return err;

  // socat binds the port itself: one that was free a moment ago may be taken
  // by then, so a few are tried.
  std::string lastError = "socat did not start";
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = freePort();
    if (port == 0) return "no free port";
    // fork keeps socat listening after a connection ends; otherwise the probe by accepts() would
    // use up the only one.
    socat_ = std::make_unique<ChildProcess>(
        socat,
        std::vector<std::string>{"OPENSSL-LISTEN:" + std::to_string(port) +
                                     ",bind=127.0.0.1,reuseaddr,fork,cert=" + dir_ +
                                     "/server.pem,key=" + dir_ + "/server.key,verify=0",
                                 "TCP:127.0.0.1:" + std::to_string(panelPort)},
        std::vector<std::string>{"PATH=/usr/bin:/bin"});
    if (!socat_->error().empty()) return "socat: " + socat_->error();
    // Up to 200 tries, 25 ms apart: about 5 s for each attempt.
    for (int i = 0; i < 200; ++i) {
      if (accepts(port)) {
        port_ = port;
        return {};
      }
      if (socat_->waitExit(0ms).has_value()) break;  // the port was taken
      std::this_thread::sleep_for(25ms);
    }
    // The error text must be taken before reset() destroys the process object.
    lastError = "socat did not listen: " + socat_->stderrText();
    socat_.reset();
  }
  return lastError;
}

}  // namespace kvmd::panel
