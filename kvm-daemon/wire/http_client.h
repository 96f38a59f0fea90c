// The one HTTP client of the daemon. Its connection pool, the trust store parsed
// for it and its TLS sessions live as long as the client, so they carry over
// from one heartbeat to the next; each request gets a libcurl handle of its
// own, so nothing else does. MAIN THREAD only; at most one request is in flight.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kvmd {

// Where the certificates trusted for TLS are read from: a bundle file and a
// directory in OpenSSL's hashed layout, both at once, as OpenSSL's own
// defaults have it. Empty: none.
struct TrustPaths {
  std::string file;
  std::string dir;
  bool operator==(const TrustPaths&) const = default;
};

// SSL_CERT_FILE and SSL_CERT_DIR (nullptr or empty: unset) each replace the
// system's path of their kind, as they do for OpenSSL; the system's are the
// ones libcurl was built with (nullptr: none), left out when not there.
[[nodiscard]] TrustPaths trustPaths(const char* certFileVar, const char* certDirVar,
                                    const char* systemFile, const char* systemDir);

// How curl is told to use http and https alone, for requests and redirects
// alike: by the options' string forms where the running libcurl has them
// (7.85 and later), by their bit masks where it is older (Ubuntu 22.04's
// 7.81, EL9's 7.76). Both refuse every other scheme in the same way.
enum class ProtocolOptions { kNames, kMasks };

// The form the libcurl of this process takes, from its version number
// (curl_version_info's version_num): decided at run time, since the library
// loaded may be older than the headers the daemon was built with.
[[nodiscard]] ProtocolOptions protocolOptionsFor(unsigned int curlVersionNum);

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
  // Everything of one request, connecting to the answer's status, within this.
  static constexpr std::chrono::milliseconds kRequestLimit{10'000};
  // How long an answer's body may still take once its status line and headers
  // are in: a short body that is already on its way is read to its end, so the
  // connection can serve the next heartbeat, and no panel can hold the
  // heartbeat loop with a body that never ends. Only the last answer's body
  // has it: a redirect's is read to its end within the request's limit, as
  // curl needs it before it follows.
  static constexpr std::chrono::milliseconds kBodyGrace{200};

  // `protocols` other than the running libcurl's own form only in tests: the
  // older form, with a libcurl that has both.
  [[nodiscard]] static Result<std::unique_ptr<HttpClient>> create();
  [[nodiscard]] static Result<std::unique_ptr<HttpClient>> create(ProtocolOptions protocols);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails only when the URL does not parse. The error never holds the URL.
  // A null body sends an empty one.
  [[nodiscard]] Result<HttpRequest> newPost(const std::string& url,
                                            std::unique_ptr<RequestBody> body) const;

  // The status of the last answer, redirects followed (at most ten requests).
  // Fails when no answer arrives: no connection, TLS, the request's limit, too
  // many redirects, a scheme other than http or https, an answer's header too
  // large to take. The error holds curl's text or our own, never the URL or a
  // header's value. The answer's body is dropped unread and undecoded, and its
  // connection with it when the body is long, not in within kBodyGrace or
  // badly framed; it never turns a status into a failure. `limit` other than
  // kRequestLimit only in tests: a short one where they wait for it to pass, a
  // long one where a loaded machine must not meet it.
  [[nodiscard]] Result<long> send(HttpRequest& request,
                                  std::chrono::milliseconds limit = kRequestLimit);

 private:
  using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
  using SharePtr = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;
  using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

  HttpClient() = default;
  // The settings every request starts from; false when libcurl lacks one.
  [[nodiscard]] bool configure(CURL* h, std::chrono::milliseconds limit);
  // Runs the transfer until it ends (its result) or its answer's body has had
  // its grace (nullopt: the transfer is left unfinished).
  [[nodiscard]] Result<std::optional<CURLcode>> run(CURL* h);
  // The request's header lines as curl takes them, each checked first (its
  // value never quoted in an error: it may be the bearer key).
  [[nodiscard]] static Result<SlistPtr> headerList(const HttpRequest& request);
  // What a transfer starts from: no error, no body read, no answer seen.
  void startTransfer(RequestBody* body);
  // The status of a transfer that ended, or why no answer came.
  [[nodiscard]] Result<long> answer(CURLcode rc, long status, long requestBytes) const;
  static size_t discardBody(char* data, size_t size, size_t count, void* self);
  static size_t readBody(char* buffer, size_t size, size_t count, void* self);
  static int rewindBody(void* self, curl_off_t offset, int origin);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);

  // Declared before multi_, so the pool's connections close first.
  SharePtr share_{nullptr, &curl_share_cleanup};  // TLS sessions
  MultiPtr multi_{nullptr, &curl_multi_cleanup};  // connections and trust store
  TrustPaths trust_;
  ProtocolOptions protocols_ = ProtocolOptions::kNames;

  // Of the request being sent.
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  size_t bodyBytes_ = 0;  // of the answer being read
  // The request body being sent and how far; it may be rewound only to follow
  // a redirect (and sent again only for a 307 or 308), never to retry a
  // request that got no answer.
  RequestBody* upload_ = nullptr;
  bool mayResend_ = false;
  bool interimAnswer_ = false;   // the answer being read is a 1xx one
  bool redirectAnswer_ = false;  // ... a 3xx one
  bool locationSeen_ = false;    // ... and it has a Location
  // When the last answer's status line and headers were complete; unset while
  // none is, or the answer is an interim 1xx one or a redirect to be followed.
  std::optional<std::chrono::steady_clock::time_point> headersEnded_;
};

}  // namespace kvmd
