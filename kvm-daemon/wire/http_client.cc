#include "kvm-daemon/wire/http_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/text.h"

// curl_url_strerror came with libcurl 7.80; an older one loaded at run time
// (EL9's 7.76) lacks it, and a plain reference would end the daemon at the
// first URL that does not parse. A weak one is null there.
#pragma weak curl_url_strerror

namespace kvmd {
namespace {

// An answer's body is never used. Up to this much is read and dropped so the
// connection can serve the next heartbeat; a longer body ends the transfer
// (the status already received still counts).
constexpr size_t kMaxDiscardedBody = 64 * 1024;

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

bool isFile(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSet(const char* var) { return var != nullptr && *var != '\0'; }

// Whether a header line is a Location with a value, the one curl follows
// (an empty one it ignores).
bool isLocation(std::string_view line) {
  constexpr std::string_view kName = "location:";
  if (line.size() < kName.size() || asciiLower(line.substr(0, kName.size())) != kName) return false;
  line.remove_prefix(kName.size());
  return line.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// The text of a URL parser's error, curl's own where the running libcurl has it.
std::string urlErrorText(CURLUcode rc) {
  if (&curl_url_strerror != nullptr) return curl_url_strerror(rc);
  return "malformed URL (curl URL error " + std::to_string(static_cast<int>(rc)) + ")";
}

// The string forms of CURLOPT_PROTOCOLS and CURLOPT_REDIR_PROTOCOLS.
constexpr unsigned int kProtocolNamesSince = 0x075500;  // 7.85.0

}  // namespace

ProtocolOptions protocolOptionsFor(unsigned int curlVersionNum) {
  return curlVersionNum >= kProtocolNamesSince ? ProtocolOptions::kNames : ProtocolOptions::kMasks;
}

TrustPaths trustPaths(const char* certFileVar, const char* certDirVar, const char* systemFile,
                      const char* systemDir) {
  TrustPaths paths;
  // A path the operator named is used even when it cannot be read, so that
  // the heartbeat's error says which; the system's are left out when missing,
  // since curl would otherwise refuse every connection over a file the host
  // simply does not have.
  if (isSet(certFileVar)) {
    paths.file = certFileVar;
  } else if (isSet(systemFile) && isFile(systemFile)) {
    paths.file = systemFile;
  }
  if (isSet(certDirVar)) {
    paths.dir = certDirVar;
  } else if (isSet(systemDir) && isDirectory(systemDir)) {
    paths.dir = systemDir;
  }
  return paths;
}

Result<std::unique_ptr<HttpClient>> HttpClient::create() {
  return create(protocolOptionsFor(curl_version_info(CURLVERSION_NOW)->version_num));
}

Result<std::unique_ptr<HttpClient>> HttpClient::create(ProtocolOptions protocols) {
  static std::once_flag once;
  static CURLcode globalInit = CURLE_OK;
  std::call_once(once, [] { globalInit = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalInit != CURLE_OK) {
    return std::unexpected(Error(std::string("curl init: ") + curl_easy_strerror(globalInit)));
  }

  std::unique_ptr<HttpClient> client(new HttpClient());
  client->protocols_ = protocols;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  client->trust_ = trustPaths(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"),
                              info->cainfo, info->capath);

  client->multi_.reset(curl_multi_init());
  client->share_.reset(curl_share_init());
  if (!client->multi_ || !client->share_) return std::unexpected(Error("curl init: out of memory"));
  bool ok = curl_multi_setopt(client->multi_.get(), CURLMOPT_MAXCONNECTS, 10L) == CURLM_OK &&
            curl_share_setopt(client->share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) ==
                CURLSHE_OK;
  // Every option is tried once here, so that a libcurl without one fails at
  // start-up rather than at every heartbeat.
  EasyPtr probe(curl_easy_init(), &curl_easy_cleanup);
  if (!ok || !probe || !client->configure(probe.get(), kRequestLimit)) {
    return std::unexpected(Error("curl init: option not supported by this libcurl"));
  }
  return client;
}

HttpClient::~HttpClient() = default;

bool HttpClient::configure(CURL* h, std::chrono::milliseconds limit) {
  // Everything else keeps curl's default: certificates verified against the
  // trust store and the URL's host, no cookie engine, CURLOPT_UNRESTRICTED_AUTH
  // off (the bearer key goes only to the panel's own scheme, host and port
  // when redirected).
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_SHARE, share_.get()));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())));
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L));
  set(curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 30L));
  // Direct connections only, whatever http_proxy and friends say.
  set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  // Gzip is offered, as the panel has always seen it, but nothing is ever
  // inflated: the answer's body is dropped unread, whatever it claims to be.
  set(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  // http and https only, for the request and every redirect it is sent.
  if (protocols_ == ProtocolOptions::kNames) {
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  } else {
    // The bit masks are deprecated from 7.85 on, and the headers built
    // against say so; they are still the only form a libcurl older than
    // that takes, and they are used only where one runs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    constexpr long kHttpOnly = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS, kHttpOnly));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, kHttpOnly));
#pragma GCC diagnostic pop
  }
  // Ten requests in a chain at most: nine redirects followed, a tenth fails.
  // 301/302/303 turn the POST into a GET without a body; 307/308 repeat it.
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 9L));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::discardBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
  // The body goes out through a read callback so that curl cannot send it a
  // second time on its own: when a kept-alive connection dies after the
  // request went out, curl would retry on a fresh one, and the panel could
  // receive the same heartbeat twice. Only a 307/308 redirect may resend it.
  set(curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpClient::readBody));
  set(curl_easy_setopt(h, CURLOPT_READDATA, this));
  set(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &HttpClient::rewindBody));
  set(curl_easy_setopt(h, CURLOPT_SEEKDATA, this));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient::onHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, this));
  // Both halves of the trust store. The bundle is parsed whole for each new
  // connection and held while it lives (under 1 MiB): a private CA that was
  // only appended to the bundle, as many hosts do it, must be trusted too.
  set(curl_easy_setopt(h, CURLOPT_CAINFO, trust_.file.empty() ? nullptr : trust_.file.c_str()));
  set(curl_easy_setopt(h, CURLOPT_CAPATH, trust_.dir.empty() ? nullptr : trust_.dir.c_str()));
  return ok;
}

size_t HttpClient::discardBody(char*, size_t size, size_t count, void* self) {
  auto* client = static_cast<HttpClient*>(self);
  client->bodyBytes_ += size * count;
  // Ends the transfer; curl closes the connection.
  if (client->bodyBytes_ > kMaxDiscardedBody) return 0;
  return size * count;
}

size_t HttpClient::readBody(char* buffer, size_t size, size_t count, void* self) {
  auto* client = static_cast<HttpClient*>(self);
  if (client->upload_ == nullptr) return 0;  // no body: nothing to send
  std::optional<size_t> n = client->upload_->read(buffer, size * count);
  return n ? *n : CURL_READFUNC_ABORT;
}

int HttpClient::rewindBody(void* self, curl_off_t offset, int origin) {
  auto* client = static_cast<HttpClient*>(self);
  if (offset != 0 || origin != SEEK_SET || !client->mayResend_) return CURL_SEEKFUNC_CANTSEEK;
  client->mayResend_ = false;
  if (client->upload_ != nullptr) client->upload_->rewind();
  return CURL_SEEKFUNC_OK;
}

size_t HttpClient::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* client = static_cast<HttpClient*>(self);
  std::string_view line(data, size * count);
  // A status line opens every answer of a redirect chain, and an empty line
  // ends its headers.
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view code = sp == std::string_view::npos ? "" : line.substr(sp + 1, 3);
    // A redirect may rewind the body once: 307 and 308 send it again; an
    // older libcurl (Debian 11's 7.74) rewinds it for 301-303 too, and sends
    // none with the GET that follows.
    client->mayResend_ = code.starts_with('3');
    client->interimAnswer_ = code.starts_with('1');
    client->redirectAnswer_ = code.starts_with('3');
    client->locationSeen_ = false;
    client->headersEnded_.reset();
  } else if (line == "\r\n" || line == "\n") {
    // A 3xx with a Location is followed: the answer that counts is still to
    // come, however long the panel takes to send it.
    bool followed = client->redirectAnswer_ && client->locationSeen_;
    if (!client->interimAnswer_ && !followed && !client->headersEnded_) {
      client->headersEnded_ = std::chrono::steady_clock::now();
    }
  } else if (isLocation(line)) {
    client->locationSeen_ = true;
  }
  return size * count;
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
    return std::unexpected(Error(urlErrorText(rc)));
  }
  std::string s = asciiLower(scheme);
  if (s != "http" && s != "https") {
    req.unsendable_ = "unsupported protocol scheme \"" + s + "\"";
  } else if (req.unsendable_.empty() && !hasHost(url, scheme.size())) {
    req.unsendable_ = "no host in URL";
  }
  req.body_ = std::move(body);
  return req;
}

Result<long> HttpClient::send(HttpRequest& request, std::chrono::milliseconds limit) {
  if (!request.unsendable_.empty()) return std::unexpected(Error(request.unsendable_));
  auto headers = headerList(request);
  if (!headers) return std::unexpected(std::move(headers.error()));

  // A handle of its own for every request: whatever a failed transfer left in
  // curl's state of a handle (a rewind owed after a redirect chain cut short,
  // a body half sent) can never reach the next heartbeat.
  EasyPtr easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(Error("out of memory"));
  CURL* h = easy.get();
  bool ok =
      configure(h, limit) && curl_easy_setopt(h, CURLOPT_CURLU, request.url_.get()) == CURLE_OK;
  // Sent with its length declared, never in chunks.
  ok = ok && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(request.body_ ? request.body_->size() : 0)) ==
                 CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get()) == CURLE_OK;
  if (!ok) return std::unexpected(Error("option not supported by this libcurl"));
  startTransfer(request.body_.get());

  if (CURLMcode mc = curl_multi_add_handle(multi_.get(), h); mc != CURLM_OK) {
    upload_ = nullptr;
    return std::unexpected(Error(curl_multi_strerror(mc)));
  }
  Result<std::optional<CURLcode>> done = run(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long requestBytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes);
  // A transfer left unfinished closes its connection here; a finished one
  // returns it to the pool.
  curl_multi_remove_handle(multi_.get(), h);
  easy.reset();
  upload_ = nullptr;

  if (!done) return std::unexpected(std::move(done.error()));
  if (!done->has_value()) return status;  // the body was not worth waiting for
  return answer(**done, status, requestBytes);
}

Result<HttpClient::SlistPtr> HttpClient::headerList(const HttpRequest& request) {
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
  return headers;
}

void HttpClient::startTransfer(RequestBody* body) {
  errorBuffer_[0] = '\0';
  bodyBytes_ = 0;
  upload_ = body;
  if (upload_ != nullptr) upload_->rewind();
  mayResend_ = false;
  interimAnswer_ = false;
  redirectAnswer_ = false;
  locationSeen_ = false;
  headersEnded_.reset();
}

Result<long> HttpClient::answer(CURLcode rc, long status, long requestBytes) const {
  // Once the last answer's headers are in, its status is the answer: whatever
  // becomes of its body (too long, cut short, badly framed) is not judged.
  if (rc == CURLE_OK || (headersEnded_ && status != 0)) return status;
  if (rc == CURLE_SEND_FAIL_REWIND) {
    // curl wanted to retry after the connection closed without an answer.
    return std::unexpected(Error("connection closed before the panel answered"));
  }
  std::string text = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(rc);
  // curl refuses a header line over 100 KB as out of memory, without a word
  // of its own, and an answer's header over 300 KB in words of its own.
  bool headerLimit = (rc == CURLE_OUT_OF_MEMORY && errorBuffer_[0] == '\0' && requestBytes > 0) ||
                     text.starts_with("Too large response headers");
  if (headerLimit) return std::unexpected(Error("the panel's response header is too large"));
  return std::unexpected(Error(std::move(text)));
}

Result<std::optional<CURLcode>> HttpClient::run(CURL* h) {
  CURLM* m = multi_.get();
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      return std::unexpected(Error(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
    }
    if (running == 0) return std::unexpected(Error("the transfer ended without a result"));
    // curl's own timers (the request's limit among them) shorten the wait.
    std::chrono::milliseconds wait{1000};
    if (headersEnded_) {
      auto left = *headersEnded_ + kBodyGrace - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::optional<CURLcode>();
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      return std::unexpected(Error(curl_multi_strerror(mc)));
    }
  }
}

}  // namespace kvmd
