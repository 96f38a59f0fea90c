/*
 * Serves HTTP/1.1 on the loopback address from one thread that polls an eventfd, the listening
 * socket and the open connections. serve() accepts connections and hands readable ones to
 * handleReadable(), which collects bytes, cuts out complete requests and writes what answer()
 * returns; a false result makes serve() close the socket. answer() records the request, then takes
 * a queued status or calls the handler. Records, queue and handler are shared with the callers'
 * threads under mu_, and cv_ wakes the waiting methods. Requests are handled one at a time, so a
 * slow handler holds up the other connections too.
 */
#include "tests/panel/panel_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

namespace kvmd::panel {
namespace {

// Checked only while the end of a request's headers is still missing.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
// connection closed by the peer a false result instead of a SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The sizes are compared first because the views need not end in a NUL, so strncasecmp needs a
// length that holds for both.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) return v;
  }
  return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return equalsNoCase(h.first, name); }));
}

struct PanelServer::Connection {
  int fd = -1;
  uint64_t number = 0;
  // Bytes received but not yet cut into requests: part of one, or several at once.
  std::string buffer;
  // Nothing more is answered on it; what arrives is dropped.
  bool stalled = false;
};

PanelServer::PanelServer(Handler handler, uint16_t port)
    : requestedPort_(port), handler_(std::move(handler)) {}

// What the server thread needs, wakeFd_ included, is set before the thread starts, and the socket
// is listening by then, so a client can connect as soon as this returns. After a failure the
// destructor closes the descriptors opened so far.
std::string PanelServer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(requestedPort_);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::string("bind 127.0.0.1:") + std::to_string(requestedPort_) + ": " +
           std::strerror(errno);
  }
  if (::listen(listenFd_, 64) != 0) return std::string("listen: ") + std::strerror(errno);
  // For port 0 the kernel has picked the port, and getsockname tells which.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return std::string("eventfd: ") + std::strerror(errno);
  thread_ = std::thread([this] { serve(); });
  return {};
}

PanelServer::~PanelServer() {
  // Joinable only if start() succeeded. The write makes the eventfd readable and so ends the poll,
  // which has no timeout; the descriptors are closed after the join because the thread uses them
  // until then.
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string PanelServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void PanelServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void PanelServer::queueStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  queued_.insert(queued_.end(), statuses.begin(), statuses.end());
}

std::vector<RecordedRequest> PanelServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts from the server's creation, so requests that came before the call count too.
bool PanelServer::waitForRequests(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

// Closes are remembered, so an earlier one is found at once. Connections that the server closes
// itself are not listed.
bool PanelServer::waitForClientClose(uint64_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] {
    return std::find(closedByClient_.begin(), closedByClient_.end(), n) != closedByClient_.end();
  });
}

Reply PanelServer::answer(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is made or sent, so a test woken by waitForRequests() may run
    // while the client is still waiting for its answer.
    requests_.push_back(req);
    cv_.notify_all();
    // A queued status wins over the handler, which is not called for that request.
    if (!queued_.empty()) {
      int status = queued_.front();
      queued_.erase(queued_.begin());
      return Reply::withStatus(status);
    }
    // A copy, so setHandler() can replace handler_ while this one runs.
    handler = handler_;
  }
  // Called without the lock so a handler may look at requests().
  return handler ? handler(req) : Reply::withStatus(200);
}

void PanelServer::serve() {
  std::list<Connection> conns;
  for (;;) {
    // Built anew each round because connections come and go: the eventfd is entry 0, the listener
    // entry 1, and the connections follow from 2 in list order.
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back(Connection{fd, ++connections_, {}, false});
    }
    size_t i = 2;
    // i moves on even when a connection is erased, since its poll entry stays in fds: with three
    // connections at 2, 3 and 4, closing the second leaves the third at 4.
    for (auto it = conns.begin(); it != conns.end(); ++i) {
      // Connections accepted in this round have no poll entry yet.
      if (i >= fds.size() || fds[i].fd != it->fd || fds[i].revents == 0 || handleReadable(*it)) {
        ++it;
        continue;
      }
      ::close(it->fd);
      it = conns.erase(it);
    }
  }
  for (auto& c : conns) ::close(c.fd);
}

bool PanelServer::handleReadable(Connection& c) {
  char chunk[16384];
  // One recv per call: poll has reported the socket ready, but a second recv could block the whole
  // thread.
  ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
  if (n < 0 && errno == EINTR) return true;
  // 0 is an orderly close, a negative result an error such as a reset; both are noted as the
  // client's close.
  if (n <= 0) {
    std::lock_guard lock(mu_);
    closedByClient_.push_back(c.number);
    cv_.notify_all();
    return false;
  }
  // Checked after the recv, so that the client's close is noticed on a stalled connection as well.
  if (c.stalled) return true;
  c.buffer.append(chunk, static_cast<size_t>(n));

  // Every complete request in the buffer, in order (pipelining included).
  for (;;) {
    size_t headEnd = c.buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return c.buffer.size() <= kMaxHeaderBytes;
    // A view into c.buffer, as are the pieces cut from it; req holds copies, which outlive the
    // erase below.
    std::string_view head(c.buffer.data(), headEnd);

    RecordedRequest req;
    req.connection = c.number;
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    // The target lies between the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6,
    // which gives "/a". With a single space both positions are equal and the connection is closed.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    bool closeAfter = requestLine.substr(sp2 + 1) != "HTTP/1.1";

    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      req.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trimSpaces(line.substr(colon + 1))));
    }
    if (req.header("Transfer-Encoding")) {
      // The daemon always declares its body's length; anything else is refused.
      sendAll(c.fd,
              "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    size_t bodyLen = 0;
    if (auto cl = req.header("Content-Length")) {
      char* end = nullptr;
      errno = 0;
      unsigned long long v = std::strtoull(cl->c_str(), &end, 10);
      if (cl->empty() || *end != '\0' || errno != 0) return false;
      bodyLen = static_cast<size_t>(v);
    }
    // Nothing has been taken from the buffer yet, so the next call parses the same headers again
    // with more data behind them. With headEnd at 100 and a body of 5, 109 bytes are needed.
    if (c.buffer.size() < headEnd + 4 + bodyLen) return true;  // body still on its way
    req.body = c.buffer.substr(headEnd + 4, bodyLen);
    c.buffer.erase(0, headEnd + 4 + bodyLen);
    if (auto conn = req.header("Connection"); conn && equalsNoCase(*conn, "close"))
      closeAfter = true;

    Reply reply = answer(req);
    switch (reply.kind) {
      case Reply::Kind::kAnswer: break;
      case Reply::Kind::kHangUp: return false;
      case Reply::Kind::kReset: {
        // Lingering with a timeout of 0 makes the close in serve() send a reset.
        linger abortive{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        return false;
      }
      case Reply::Kind::kSilence: c.stalled = true; return true;
      case Reply::Kind::kRaw:
        if (!sendAll(c.fd, reply.body)) return false;
        // Continues the for loop, not the switch, with the next request in the buffer.
        continue;
      case Reply::Kind::kRawThenClose: sendAll(c.fd, reply.body); return false;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(reason(reply.status)) + "\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    if (reply.status != 204 && reply.status != 304) {
      // stallInBody(200, 100, "abc") announces 100 bytes and sends 3, so the client goes on
      // waiting for 97.
      size_t length = reply.declaredLength.value_or(reply.body.size());
      out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (closeAfter) out += "Connection: close\r\n";
    out += "\r\n";
    // An answer to HEAD announces the body's length but leaves the body out.
    if (req.method != "HEAD") out += reply.body;
    if (!sendAll(c.fd, out)) return false;
    if (reply.declaredLength) {
      c.stalled = true;
      return true;
    }
    if (closeAfter) return false;
  }
}

}  // namespace kvmd::panel
