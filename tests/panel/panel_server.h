// A small HTTP/1.1 server on 127.0.0.1 standing in for the management panel:
// tests and the demo point the daemon at it. It serves on a thread of its own,
// keeps connections alive, records every request and answers as the handler
// says. The handler runs on the server thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kvmd::panel {

struct RecordedRequest {
  std::string method;
  std::string target;
  // As received: names in their own spelling, in their order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Counts accepted connections from 1; equal numbers mean a reused connection.
  uint64_t connection = 0;

  // The first header of that name, compared without letter case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name arrived.
  [[nodiscard]] size_t headerCount(std::string_view name) const;
};

struct Reply {
  // What the server does with the connection once it has read the request.
  enum class Kind {
    kAnswer,        // writes the answer
    kHangUp,        // closes the connection without writing anything
    kReset,         // the same with a TCP reset instead of an orderly close
    kSilence,       // writes nothing and holds the connection open
    kRaw,           // writes `body` as the whole answer, as it stands
    kRawThenClose,  // the same, then closes the connection
  };

  int status = 200;
  // Sent as a Location header when not empty.
  std::string location;
  std::string body;
  // When set, sent as Content-Length in place of the body's size, and the
  // server writes nothing more on that connection and holds it open: a panel
  // that stalls in the middle of its answer's body.
  std::optional<size_t> declaredLength;
  Kind kind = Kind::kAnswer;

  static Reply withStatus(int status) { return with(status, {}, {}, std::nullopt, Kind::kAnswer); }
  static Reply withBody(int status, std::string body) {
    return with(status, {}, std::move(body), std::nullopt, Kind::kAnswer);
  }
  static Reply redirect(int status, std::string location) {
    return with(status, std::move(location), {}, std::nullopt, Kind::kAnswer);
  }
  // The status line and headers, then `sent` of the declared bytes, then nothing.
  static Reply stallInBody(int status, size_t declared, std::string sent) {
    return with(status, {}, std::move(sent), declared, Kind::kAnswer);
  }
  static Reply hangUp() { return with(0, {}, {}, std::nullopt, Kind::kHangUp); }
  static Reply reset() { return with(0, {}, {}, std::nullopt, Kind::kReset); }
  static Reply silence() { return with(0, {}, {}, std::nullopt, Kind::kSilence); }
  // Status line, headers and body exactly as given, for answers the other
  // kinds cannot shape (odd headers, a body that lies about its encoding);
  // the connection then serves the next request, or is closed.
  static Reply raw(std::string bytes, bool thenClose = false) {
    return with(0, {}, std::move(bytes), std::nullopt,
                thenClose ? Kind::kRawThenClose : Kind::kRaw);
  }

 private:
  static Reply with(int status, std::string location, std::string body,
                    std::optional<size_t> declaredLength, Kind kind) {
    return Reply{status, std::move(location), std::move(body), declaredLength, kind};
  }
};

class PanelServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1:port (0 picks a free port). start() reports a bind
  // failure; the server serves from then until it is destroyed.
  explicit PanelServer(Handler handler = nullptr, uint16_t port = 0);
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Empty on success, otherwise why the socket could not be opened.
  [[nodiscard]] std::string start();

  [[nodiscard]] uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;

  void setHandler(Handler handler);
  // Answers the next requests with these statuses, then with 200.
  void queueStatuses(std::vector<int> statuses);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Waits until the client has closed connection number n (as RecordedRequest
  // counts them) or the deadline passes.
  bool waitForClientClose(uint64_t n, std::chrono::milliseconds deadline) const;
  // Waits until at least n requests have been recorded or the deadline passes.
  bool waitForRequests(size_t n, std::chrono::milliseconds deadline) const;

 private:
  struct Connection;
  void serve();
  bool handleReadable(Connection& c);  // false: close the connection
  Reply answer(const RecordedRequest& req);

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends serve()
  uint16_t port_ = 0;
  uint16_t requestedPort_ = 0;
  uint64_t connections_ = 0;  // server thread only
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;                        // guarded by mu_
  std::vector<int> queued_;                // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::vector<uint64_t> closedByClient_;   // guarded by mu_
};

}  // namespace kvmd::panel
