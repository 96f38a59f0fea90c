#include "kvm-daemon/heartbeat/http_client.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace kvmd {
namespace {

// An answer's body is never used. Up to this much is read and dropped so the
// connection can serve the next heartbeat; a longer body ends the transfer
// (the status already received still counts).
constexpr size_t kMaxDiscardedBody = 64 * 1024;

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme in front of the first ':', or empty when the text has none.
std::string_view schemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return {};
  }
  return url.substr(0, colon);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether "scheme://authority" names a host. curl reads "http:///x" as the
// host "x"; the panel URL must name its host in the authority itself.
bool hasHost(std::string_view url, size_t schemeLen) {
  std::string_view rest = url.substr(schemeLen + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return authority.size() > 2;
  std::string_view host = authority.substr(0, authority.find(':'));
  return !host.empty();
}

// A value that would split the header line or end the header block.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// A directory in OpenSSL's hashed layout holds at least one "<8 hex>.0" link.
bool holdsHashedCertificates(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    found = name.size() == 10 && name.ends_with(".0") &&
            name.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  ::closedir(d);
  return found;
}

// The system's trusted certificates. Where libcurl was built to find them both
// as a bundle file and as a hashed directory (the two are kept in step by the
// system's certificate tools), this is the directory, and only it is used:
// OpenSSL then reads the few certificates a handshake needs instead of holding
// the whole parsed bundle (about 0.8 MiB) for as long as the connection lives.
// Elsewhere nullptr, and libcurl's own default stays.
const char* hashedSystemCertificates() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->cainfo == nullptr || info->capath == nullptr || !holdsHashedCertificates(info->capath)) {
    return nullptr;
  }
  return info->capath;
}

}  // namespace

Result<std::unique_ptr<HttpClient>> HttpClient::create() {
  static std::once_flag once;
  static CURLcode globalInit = CURLE_OK;
  std::call_once(once, [] { globalInit = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalInit != CURLE_OK) {
    return std::unexpected(Error(std::string("curl init: ") + curl_easy_strerror(globalInit)));
  }

  std::unique_ptr<HttpClient> client(new HttpClient());
  client->curl_ = curl_easy_init();
  if (client->curl_ == nullptr) return std::unexpected(Error("curl init: no handle"));
  CURL* h = client->curl_;

  // Settings fixed for the life of the client. Everything else keeps curl's
  // default: certificates verified against the system's (see
  // hashedSystemCertificates) and the URL's host, no cookie engine,
  // CURLOPT_UNRESTRICTED_AUTH off (the bearer key goes only to the panel's own
  // scheme, host and port when redirected).
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, client->errorBuffer_));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L));
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L));
  set(curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 30L));
  set(curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 10L));
  // Direct connections only, whatever http_proxy and friends say.
  set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  // Ten requests in a chain at most: nine redirects followed, a tenth fails.
  // 301/302/303 turn the POST into a GET without a body; 307/308 repeat it.
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 9L));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::discardBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, client.get()));
  // The body goes out through a read callback so that curl cannot send it a
  // second time on its own: when a kept-alive connection dies after the
  // request went out, curl would retry on a fresh one, and the panel could
  // receive the same heartbeat twice. Only a 307/308 redirect may resend it.
  set(curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpClient::readBody));
  set(curl_easy_setopt(h, CURLOPT_READDATA, client.get()));
  set(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &HttpClient::rewindBody));
  set(curl_easy_setopt(h, CURLOPT_SEEKDATA, client.get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient::onHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, client.get()));
  if (const char* certificates = hashedSystemCertificates()) {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(h, CURLOPT_CAPATH, certificates));
  }
  if (!ok) return std::unexpected(Error("curl init: option not supported by this libcurl"));
  return client;
}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

size_t HttpClient::discardBody(char*, size_t size, size_t count, void* self) {
  auto* client = static_cast<HttpClient*>(self);
  client->bodyBytes_ += size * count;
  if (client->bodyBytes_ > kMaxDiscardedBody) {
    client->bodyTooLong_ = true;
    return 0;  // ends the transfer; curl closes the connection
  }
  return size * count;
}

size_t HttpClient::readBody(char* buffer, size_t size, size_t count, void* self) {
  auto* client = static_cast<HttpClient*>(self);
  std::optional<size_t> n = client->upload_->read(buffer, size * count);
  return n ? *n : CURL_READFUNC_ABORT;
}

int HttpClient::rewindBody(void* self, curl_off_t offset, int origin) {
  auto* client = static_cast<HttpClient*>(self);
  if (offset != 0 || origin != SEEK_SET || !client->mayResend_) return CURL_SEEKFUNC_CANTSEEK;
  client->mayResend_ = false;
  client->upload_->rewind();
  return CURL_SEEKFUNC_OK;
}

size_t HttpClient::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* client = static_cast<HttpClient*>(self);
  std::string_view line(data, size * count);
  // A status line opens every answer of a redirect chain.
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view code = sp == std::string_view::npos ? "" : line.substr(sp + 1, 3);
    client->mayResend_ = code == "307" || code == "308";
  }
  return size * count;
}

namespace {

// A body held whole, as tests and small requests have it.
class TextBody final : public RequestBody {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  uint64_t size() const override { return text_.size(); }
  std::optional<size_t> read(char* out, size_t n) override {
    n = std::min(n, text_.size() - sent_);
    std::memcpy(out, text_.data() + sent_, n);
    sent_ += n;
    return n;
  }
  void rewind() override { sent_ = 0; }

 private:
  std::string text_;
  size_t sent_ = 0;
};

}  // namespace

Result<HttpRequest> HttpClient::newPost(const std::string& url, std::string body) const {
  return newPost(url, std::make_unique<TextBody>(std::move(body)));
}

Result<HttpRequest> HttpClient::newPost(const std::string& url,
                                        std::unique_ptr<RequestBody> body) const {
  HttpRequest req;
  req.url_.reset(curl_url());
  if (!req.url_) return std::unexpected(Error("out of memory"));
  std::string_view scheme = schemeOf(url);
  // A text without a scheme is still checked for syntax (read as if it had
  // one) but never sent: curl would guess http for it.
  unsigned int flags = CURLU_NON_SUPPORT_SCHEME | (scheme.empty() ? CURLU_DEFAULT_SCHEME : 0);
  if (!scheme.empty() && url.compare(scheme.size() + 1, 2, "//") != 0) {
    // "http:host" and the like: no authority, so no host to send to.
    req.unsendable_ = "no host in URL";
  } else if (CURLUcode rc = curl_url_set(req.url_.get(), CURLUPART_URL, url.c_str(), flags);
             rc == CURLUE_NO_HOST) {
    req.unsendable_ = "no host in URL";
  } else if (rc != CURLUE_OK) {
    return std::unexpected(Error(curl_url_strerror(rc)));
  }
  std::string s = lower(scheme);
  if (s != "http" && s != "https") {
    req.unsendable_ = "unsupported protocol scheme \"" + s + "\"";
  } else if (req.unsendable_.empty() && !hasHost(url, scheme.size())) {
    req.unsendable_ = "no host in URL";
  }
  req.body_ = body ? std::move(body) : std::make_unique<TextBody>(std::string());
  return req;
}

Result<long> HttpClient::send(HttpRequest& request) {
  if (!request.unsendable_.empty()) return std::unexpected(Error(request.unsendable_));

  SlistPtr headers(nullptr, &curl_slist_free_all);
  auto add = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // The value is never quoted: it may be the bearer key.
    if (!validHeaderName(name)) return std::unexpected(Error("invalid header field name"));
    if (!validHeaderValue(value)) {
      return std::unexpected(Error("invalid header field value for \"" + name + "\""));
    }
    if (!add(name + ": " + value)) return std::unexpected(Error("out of memory"));
  }
  // No "Expect: 100-continue" round trip and no "Accept: */*".
  if (!add("Expect:") || !add("Accept:")) return std::unexpected(Error("out of memory"));

  CURL* h = curl_;
  curl_easy_setopt(h, CURLOPT_CURLU, request.url_.get());
  // Sent with its length declared, never in chunks.
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_->size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  errorBuffer_[0] = '\0';
  bodyBytes_ = 0;
  bodyTooLong_ = false;
  upload_ = request.body_.get();
  upload_->rewind();
  mayResend_ = false;

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // Nothing of this request stays referenced by the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  upload_ = nullptr;

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && bodyTooLong_ && status != 0)) return status;
  if (rc == CURLE_SEND_FAIL_REWIND) {
    // curl wanted to retry after the connection closed without an answer.
    return std::unexpected(Error("connection closed before the panel answered"));
  }
  std::string text = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(rc);
  return std::unexpected(Error(std::move(text)));
}

}  // namespace kvmd
