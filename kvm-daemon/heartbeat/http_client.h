// The one HTTP client of the daemon: a single libcurl handle kept for the life
// of the process, so its connection pool carries over from one heartbeat to the
// next. MAIN THREAD only; at most one request is in flight.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvm-daemon/common/error.h"

namespace kvmd {

// A request body handed to curl as it asks for it, so that a body of megabytes
// need never be held whole. It can start over from its first byte, which
// curl asks for only to follow a 307 or 308 redirect.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The length of the whole body, declared in Content-Length.
  [[nodiscard]] virtual uint64_t size() const = 0;
  // Up to n more bytes into out: how many, 0 at the end; nullopt when the
  // body cannot go on, which ends the request as failed.
  [[nodiscard]] virtual std::optional<size_t> read(char* out, size_t n) = 0;
  virtual void rewind() = 0;
};

// A POST that has been checked and is ready to go.
class HttpRequest {
 public:
  // Sent in this order after the ones the client adds itself (Host,
  // Accept-Encoding) and before Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;

 private:
  friend class HttpClient;
  HttpRequest() = default;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url_{nullptr, &curl_url_cleanup};
  std::unique_ptr<RequestBody> body_;
  // Set when the URL parses but cannot be sent (no scheme, no host); sending
  // then fails with this text, as it would for any other unusable URL.
  std::string unsendable_;
};

class HttpClient {
 public:
  [[nodiscard]] static Result<std::unique_ptr<HttpClient>> create();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails only when the URL does not parse. The error never holds the URL.
  [[nodiscard]] Result<HttpRequest> newPost(const std::string& url,
                                            std::unique_ptr<RequestBody> body) const;
  // The same with a body already at hand.
  [[nodiscard]] Result<HttpRequest> newPost(const std::string& url, std::string body) const;

  // The status of the last answer, redirects followed (at most ten requests).
  // Fails when no answer arrives: no connection, TLS, the 10 s limit, too many
  // redirects, a scheme other than http or https. The error holds curl's text,
  // never the URL or a header's value. The answer's body is dropped.
  [[nodiscard]] Result<long> send(HttpRequest& request);

 private:
  HttpClient() = default;
  static size_t discardBody(char* data, size_t size, size_t count, void* self);
  static size_t readBody(char* buffer, size_t size, size_t count, void* self);
  static int rewindBody(void* self, curl_off_t offset, int origin);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);

  CURL* curl_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  size_t bodyBytes_ = 0;      // of the answer being read
  bool bodyTooLong_ = false;  // we stopped reading it
  // The request body being sent and how far; it may be sent again only to
  // follow a 307 or 308, never to retry a request that got no answer.
  RequestBody* upload_ = nullptr;
  bool mayResend_ = false;
};

}  // namespace kvmd
