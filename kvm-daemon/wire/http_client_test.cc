#include "kvm-daemon/wire/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/panel/panel_server.h"
#include "tests/panel/tls_front.h"
#include "tests/support/env.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using panel::PanelServer;
using panel::RecordedRequest;
using panel::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A request limit no run of a test meets, however loaded the machine: a
// request that needed it would hang the test instead.
constexpr std::chrono::milliseconds kLongerThanAnyTest = std::chrono::hours(1);

// A heartbeat's headers as the loop sends them: a bearer key and a number.
Headers heartbeatHeaders(const std::string& key, uint64_t seq) {
  return {{"Content-Type", "application/json"},
          {"Authorization", "Bearer " + key},
          {"User-Agent", "Quarno-KVM-Daemon/3.0.0"},
          {"X-Daemon-Version", "3.0.0"},
          {"X-Heartbeat-Seq", std::to_string(seq)}};
}

// A body held whole, for requests whose text the test names.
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

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(panel_.start(), "");
    auto c = HttpClient::create();
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = std::move(*c);
  }

  // Under a limit no loaded machine meets, unless the test waits for it.
  Result<long> post(const std::string& url, std::string body = "{\"a\":1}",
                    Headers headers = heartbeatHeaders("the-key", 7)) {
    auto req = client_->newPost(url, std::make_unique<TextBody>(std::move(body)));
    if (!req) return std::unexpected(Error("create: " + req.error().message()));
    req->headers = std::move(headers);
    return client_->send(*req, kLongerThanAnyTest);
  }

  Result<long> post(const std::string& url, std::unique_ptr<RequestBody> body, uint64_t seq,
                    std::chrono::milliseconds limit = kLongerThanAnyTest) {
    auto req = client_->newPost(url, std::move(body));
    if (!req) return std::unexpected(Error("create: " + req.error().message()));
    req->headers = heartbeatHeaders("the-key", seq);
    return client_->send(*req, limit);
  }

  std::string heartbeatAt(const PanelServer& p) { return p.url() + "/api/v1/daemon/heartbeat"; }

  PanelServer panel_;
  std::unique_ptr<HttpClient> client_;
};

Headers namesAndValues(const RecordedRequest& r) { return r.headers; }

TEST_F(HttpClientTest, RequestAsThePanelReceivesIt) {
  // Large enough that a client would otherwise ask for 100-continue.
  std::string body = "{\"x\":\"" + std::string(2 << 20, 'a') + "\"}";
  auto status = post(heartbeatAt(panel_), body);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);

  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/daemon/heartbeat");
  // The given headers in their order, between curl's own and the length.
  Headers want = {{"Host", "127.0.0.1:" + std::to_string(panel_.port())},
                  {"Accept-Encoding", "gzip"}};
  const Headers given = heartbeatHeaders("the-key", 7);
  want.insert(want.end(), given.begin(), given.end());
  want.emplace_back("Content-Length", std::to_string(body.size()));
  EXPECT_EQ(namesAndValues(reqs[0]), want);
  EXPECT_TRUE(reqs[0].body == body);
}

// Without a body the request still declares its length: zero.
TEST_F(HttpClientTest, NullBodySendsAnEmptyOne) {
  auto status = post(heartbeatAt(panel_), nullptr, 1);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(HttpClientTest, StatusOfTheAnswerAndConnectionReuse) {
  panel_.queueStatuses({200, 201, 204, 500, 401, 200});
  for (long want : {200, 201, 204, 500, 401, 200}) {
    auto status = post(heartbeatAt(panel_));
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, want);
  }
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 6u);
  // One connection carries them all (keep-alive).
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection);
}

TEST_F(HttpClientTest, HeartbeatIsNeverSentTwice) {
  // The panel hangs up on a kept-alive connection after reading the request.
  // curl would retry on a fresh connection; the heartbeat must fail instead.
  int calls = 0;
  panel_.setHandler([&calls](const RecordedRequest&) {
    return ++calls == 2 ? Reply::hangUp() : Reply::withStatus(200);
  });
  ASSERT_EQ(post(heartbeatAt(panel_)).value_or(0), 200);
  auto second = post(heartbeatAt(panel_));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "connection closed before the panel answered");
  ASSERT_EQ(post(heartbeatAt(panel_)).value_or(0), 200);
  EXPECT_EQ(panel_.requests().size(), 3u);
}

TEST_F(HttpClientTest, LongAnswerBodyStillCountsItsStatus) {
  panel_.setHandler(
      [](const RecordedRequest&) { return Reply::withBody(503, std::string(1 << 20, 'x')); });
  auto status = post(heartbeatAt(panel_));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 503);
  // A short one is read to its end and the connection serves the next request.
  panel_.setHandler([](const RecordedRequest&) { return Reply::withBody(200, "ok"); });
  ASSERT_EQ(post(heartbeatAt(panel_)).value_or(0), 200);
  ASSERT_EQ(post(heartbeatAt(panel_)).value_or(0), 200);
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].connection, reqs[2].connection);
}

// A client that waited for the body would wait for ever here: the request's
// limit is longer than the test may take.
TEST_F(HttpClientTest, StatusCountsWithoutWaitingForTheBody) {
  // The status line and 5 of 100000 promised bytes, then nothing.
  panel_.setHandler(
      [](const RecordedRequest&) { return Reply::stallInBody(200, 100000, "{\"a\":"); });
  auto status = post(heartbeatAt(panel_));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);

  // The unfinished connection is dropped, never used again.
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(panel_.waitForClientClose(reqs[0].connection, 60s));
  panel_.setHandler(nullptr);
  ASSERT_EQ(post(heartbeatAt(panel_)).value_or(0), 200);
  reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].connection, reqs[0].connection);
}

// A body that gives out after its first bytes, as a streamed one can.
class BodyThatGivesOut final : public RequestBody {
 public:
  uint64_t size() const override { return 1000; }
  std::optional<size_t> read(char* out, size_t n) override {
    if (sent_ > 0) return std::nullopt;
    sent_ = std::min<size_t>(n, 10);
    std::memset(out, '{', sent_);
    return sent_;
  }
  void rewind() override { sent_ = 0; }

 private:
  size_t sent_ = 0;
};

// The case that waits for the request's limit to pass has a short one, so
// that running into it costs little.
TEST_F(HttpClientTest, EveryRequestStartsCleanWhateverThePreviousOneLeft) {
  const std::string self = "/api/v1/daemon/heartbeat";
  struct Case {
    const char* what;
    Reply reply;
    bool bodyGivesOut;
    std::string result;  // "status N" or the start of the error's text
  };
  const Case kCases[] = {
      {"307 to itself until the limit", Reply::redirect(307, self), false,
       "Maximum (9) redirects followed"},
      {"answer stalls in its body", Reply::stallInBody(200, 100000, "{\"ok\":"), false,
       "status 200"},
      {"308 to itself until the limit", Reply::redirect(308, self), false,
       "Maximum (9) redirects followed"},
      // Kept alive from the heartbeat before: curl would have sent the body again.
      {"reset once the request is read", Reply::reset(), false,
       "connection closed before the panel answered"},
      {"302 to itself until the limit", Reply::redirect(302, self), false,
       "Maximum (9) redirects followed"},
      {"request body gives out", Reply::withStatus(200), true, "operation aborted by callback"},
      {"307, then the answer stalls in its body", Reply::redirect(307, "/stall"), false,
       "status 200"},
      {"no answer within the limit", Reply::silence(), false, "Operation timed out"},
      {"hang-up once the request is read", Reply::hangUp(), false,
       "connection closed before the panel answered"},
      {"a long answer body", Reply::withBody(500, std::string(1 << 20, 'x')), false, "status 500"},
  };
  uint64_t seq = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    panel_.setHandler([&](const RecordedRequest& r) {
      return r.target == "/stall" ? Reply::stallInBody(200, 100000, "{") : c.reply;
    });
    const std::chrono::milliseconds limit =
        c.reply.kind == Reply::Kind::kSilence ? 1s : kLongerThanAnyTest;
    auto failed =
        c.bodyGivesOut
            ? post(heartbeatAt(panel_), std::make_unique<BodyThatGivesOut>(), ++seq, limit)
            : post(heartbeatAt(panel_), std::make_unique<TextBody>("{}"), ++seq, limit);
    std::string got = failed ? "status " + std::to_string(*failed) : failed.error().message();
    EXPECT_TRUE(got.starts_with(c.result)) << got;

    // The next heartbeat goes out whole and is answered.
    panel_.setHandler(nullptr);
    std::string body = "{\"seq\":" + std::to_string(++seq) + "}";
    auto next = post(heartbeatAt(panel_), body, heartbeatHeaders("the-key", seq));
    if (!next) {
      ADD_FAILURE() << "the next request failed: " << next.error().message();
      continue;
    }
    EXPECT_EQ(*next, 200);
    auto reqs = panel_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().header("X-Heartbeat-Seq"), std::to_string(seq));
    EXPECT_EQ(reqs.back().body, body);
  }
}

TEST_F(HttpClientTest, RedirectsChangeMethodAsBrowsersDo) {
  struct Case {
    int status;
    const char* method;
    bool body;
  };
  const Case kCases[] = {{301, "GET", false},
                         {302, "GET", false},
                         {303, "GET", false},
                         {307, "POST", true},
                         {308, "POST", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    PanelServer p([&](const RecordedRequest& r) {
      return r.target == "/moved" ? Reply::withStatus(200) : Reply::redirect(c.status, "/moved");
    });
    ASSERT_EQ(p.start(), "");
    auto status = post(heartbeatAt(p), "{\"seq\":1}");
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, 200);
    auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/moved");
    EXPECT_EQ(reqs[1].method, c.method);
    EXPECT_EQ(reqs[1].body, c.body ? "{\"seq\":1}" : "");
    if (!c.body) {
      EXPECT_EQ(reqs[1].header("Content-Length").value_or("0"), "0");
    }
    // Same origin: the key goes along.
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer the-key");
  }
}

// The answer after a redirect may be slow to start: its status is the one
// that counts, and only its own body has a grace, however long the panel
// took before its headers.
TEST_F(HttpClientTest, SlowAnswerAfterARedirectCountsByItsOwnStatus) {
  const std::string body = std::string(1000, 'x');
  for (int redirect : {301, 307, 308}) {
    SCOPED_TRACE(redirect);
    PanelServer p([&](const RecordedRequest& r) {
      if (r.target != "/next") return Reply::redirect(redirect, "/next");
      std::this_thread::sleep_for(3 * HttpClient::kBodyGrace / 2);
      return Reply::withBody(200, body);
    });
    ASSERT_EQ(p.start(), "");
    for (int heartbeat = 1; heartbeat <= 2; ++heartbeat) {
      auto status = post(heartbeatAt(p));
      std::string got = status ? "status " + std::to_string(*status) : status.error().message();
      EXPECT_EQ(got, "status 200");
    }
    // The answer's short body was read to its end: the connection served on.
    auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].connection, reqs[0].connection);
  }
}

// Only the status counts: the answer's body is neither decoded nor judged,
// whatever it claims to be or however it ends.
TEST_F(HttpClientTest, AnswerBodyIsNeverJudged) {
  struct Case {
    const char* what;
    std::string answer;
    bool thenClose;
  };
  const Case kCases[] = {
      {"claims gzip, is not",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 11\r\n\r\n{\"ok\":true}",
       false},
      {"claims deflate, is not",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: 4\r\n\r\nnope", false},
      {"gzip, chunked, both broken",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nnope\r\nzz\r\n",
       true},
      {"ends before its declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    panel_.setHandler([&](const RecordedRequest&) { return Reply::raw(c.answer, c.thenClose); });
    auto status = post(heartbeatAt(panel_));
    std::string got = status ? "status " + std::to_string(*status) : status.error().message();
    EXPECT_EQ(got, "status 200");
  }
  // Gzip is still offered, as the panel has always seen it.
  for (const auto& r : panel_.requests()) EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
}

TEST_F(HttpClientTest, CompressedAnswerBodyIsNotInflated) {
  // A real gzip member of 100000 zero bytes, 132 bytes on the wire: inflated,
  // it would be too long to read and its connection would be dropped.
  using namespace std::string_literals;
  const std::string gzip =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x31\x01\x00\x00\x00\xc2\xa0\xf5\x4f\x6d\x0d\x0f\xa0"s +
      std::string(96, '\0') + "\x80\x57\x03\x7d\x95\x11\xd4\xa0\x86\x01\x00"s;
  ASSERT_EQ(gzip.size(), 132u);
  panel_.setHandler([&](const RecordedRequest&) {
    return Reply::raw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 132\r\n\r\n" +
                      gzip);
  });
  ASSERT_EQ(post(heartbeatAt(panel_)).value_or(0), 200);
  ASSERT_EQ(post(heartbeatAt(panel_)).value_or(0), 200);
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
}

// curl takes one header line up to 100 KB and an answer's header up to 300 KB.
TEST_F(HttpClientTest, AnswerHeaderTooLarge) {
  std::string manyLines;
  for (int i = 0; i < 100; ++i)
    manyLines += "X-Padding-" + std::to_string(i) + ": " + std::string(4000, 'a') + "\r\n";
  const std::string longLine = "X-Padding: " + std::string(200 * 1024, 'a') + "\r\n";
  const std::string kAnswers[] = {
      "HTTP/1.1 200 OK\r\n" + longLine + "Content-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n" + manyLines + "Content-Length: 0\r\n\r\n",
      "HTTP/1.1 200 " + std::string(200 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\n" + longLine +
          "Content-Length: 0\r\n\r\n",
  };
  for (const std::string& answer : kAnswers) {
    SCOPED_TRACE(answer.substr(0, 40));
    panel_.setHandler([&](const RecordedRequest&) { return Reply::raw(answer, true); });
    auto failed = post(heartbeatAt(panel_));
    std::string got = failed ? "status " + std::to_string(*failed) : failed.error().message();
    EXPECT_EQ(got, "the panel's response header is too large");
  }
}

// A redirect elsewhere than http or https is refused, never taken for the
// answer, whichever form of curl's protocol options the client uses: the
// string form of libcurl 7.85 and later, or the bit masks, which every
// libcurl takes; a redirect to http is followed with either.
TEST_F(HttpClientTest, RedirectOnlyToHttpOrHttps) {
  for (ProtocolOptions form : {ProtocolOptions::kNames, ProtocolOptions::kMasks}) {
    if (form == ProtocolOptions::kNames &&
        protocolOptionsFor(curl_version_info(CURLVERSION_NOW)->version_num) != form) {
      continue;  // an older libcurl loaded (the release roots test runs one)
    }
    SCOPED_TRACE(form == ProtocolOptions::kNames ? "names" : "bit masks");
    auto c = HttpClient::create(form);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = std::move(*c);
    size_t before = panel_.requests().size();
    std::string location = "/moved";
    panel_.setHandler([&](const RecordedRequest& r) {
      return r.target == "/moved" ? Reply::withStatus(200) : Reply::redirect(308, location);
    });
    auto followed = post(heartbeatAt(panel_));
    ASSERT_TRUE(followed.has_value()) << followed.error().message();
    EXPECT_EQ(*followed, 200);
    for (std::string other :
         {"ftp://127.0.0.1:" + std::to_string(panel_.port()) + "/x",
          std::string("file:///etc/passwd"), std::string("gopher://127.0.0.1/x")}) {
      SCOPED_TRACE(other);
      location = other;
      auto failed = post(heartbeatAt(panel_));
      std::string got = failed ? "status " + std::to_string(*failed) : failed.error().message();
      EXPECT_TRUE(got.starts_with("Protocol")) << got;
    }
    EXPECT_EQ(panel_.requests().size() - before, 5u);  // one followed (two requests), three refused
  }
}

TEST(ProtocolOptionsTest, TheRunningLibcurlsVersionDecides) {
  EXPECT_EQ(protocolOptionsFor(0x074a00), ProtocolOptions::kMasks);  // 7.74.0, Debian 11
  EXPECT_EQ(protocolOptionsFor(0x074c01), ProtocolOptions::kMasks);  // 7.76.1, EL9
  EXPECT_EQ(protocolOptionsFor(0x075401), ProtocolOptions::kMasks);  // 7.84.1
  EXPECT_EQ(protocolOptionsFor(0x075500), ProtocolOptions::kNames);  // 7.85.0
  EXPECT_EQ(protocolOptionsFor(0x080e01), ProtocolOptions::kNames);  // 8.14.1, Debian 13
}

TEST_F(HttpClientTest, KeyNeverFollowsARedirectToAnotherOrigin) {
  PanelServer other;
  ASSERT_EQ(other.start(), "");
  panel_.setHandler(
      [&](const RecordedRequest&) { return Reply::redirect(307, other.url() + "/elsewhere"); });
  auto status = post(heartbeatAt(panel_));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headerCount("Authorization"), 0u);
  EXPECT_EQ(reqs[0].header("X-Heartbeat-Seq"), "7");
}

TEST_F(HttpClientTest, AtMostTenRequestsInAChain) {
  // Each answer sends the client one step further: /hop/1, /hop/2, ...
  auto hops = [](int answerAfter) {
    return [answerAfter](const RecordedRequest& r) {
      int n = r.target.starts_with("/hop/") ? std::atoi(r.target.c_str() + 5) : 0;
      if (n + 1 == answerAfter) return Reply::withStatus(200);
      return Reply::redirect(302, "/hop/" + std::to_string(n + 1));
    };
  };
  panel_.setHandler(hops(10));  // the tenth request is answered
  auto ok = post(heartbeatAt(panel_));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, 200);
  EXPECT_EQ(panel_.requests().size(), 10u);

  PanelServer endless(hops(1000));
  ASSERT_EQ(endless.start(), "");
  auto failed = post(heartbeatAt(endless));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Maximum (9) redirects followed");
  EXPECT_EQ(endless.requests().size(), 10u);
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheAnswer) {
  panel_.queueStatuses({302});
  auto status = post(heartbeatAt(panel_));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 302);
  EXPECT_EQ(panel_.requests().size(), 1u);
}

TEST_F(HttpClientTest, NoAnswer) {
  uint16_t closedPort;
  {
    PanelServer gone;
    ASSERT_EQ(gone.start(), "");
    closedPort = gone.port();
  }
  panel_.setHandler([](const RecordedRequest&) { return Reply::hangUp(); });
  struct Case {
    std::string url;
    std::string error;  // empty: any text, but never the URL
  };
  const Case kCases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/api", ""},
      {heartbeatAt(panel_), "Empty reply from server"},
      {"ftp://127.0.0.1:" + std::to_string(panel_.port()) + "/api",
       "unsupported protocol scheme \"ftp\""},
      {"FILE:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"127.0.0.1:" + std::to_string(panel_.port()) + "/api", "unsupported protocol scheme \"\""},
      {"localhost/api/v1/daemon/heartbeat", "unsupported protocol scheme \"\""},
      {"http:///api/v1/daemon/heartbeat", "no host in URL"},
      {"http:/api/v1/daemon/heartbeat", "no host in URL"},
      {"https://user:pw@/api", "no host in URL"},
      {"http://[::1/api", "create: Bad IPv6 address"},
      {"http://127.0.0.1/a b", "create: Bad path"},
      {"http://panel:port/api", "create: Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto r = post(c.url);
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(r.error().message().find("/api"), std::string::npos);
  }
  // The hang-up was a real request; nothing went out for the others.
  EXPECT_EQ(panel_.requests().size(), 1u);
}

TEST_F(HttpClientTest, HeaderValuesCannotSplitTheRequest) {
  auto r = post(heartbeatAt(panel_), "{}", heartbeatHeaders("key\r\nX-Injected: 1", 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid header field value for \"Authorization\"");
  EXPECT_TRUE(panel_.requests().empty());
}

TEST_F(HttpClientTest, UserInfoInTheURLDoesNotAddAnotherAuthorization) {
  auto url = "http://user:secret@127.0.0.1:" + std::to_string(panel_.port()) + "/api";
  ASSERT_EQ(post(url).value_or(0), 200);
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headerCount("Authorization"), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer the-key");
}

TEST_F(HttpClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  // A proxy that would answer 502 to everything.
  PanelServer proxy([](const RecordedRequest&) { return Reply::withStatus(502); });
  ASSERT_EQ(proxy.start(), "");
  const char* kVars[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  std::list<test::ScopedEnv> env;
  for (const char* v : kVars) env.emplace_back(v, proxy.url());
  auto status = post(heartbeatAt(panel_));
  env.clear();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_TRUE(proxy.requests().empty());
}

using test::ScopedEnv;

TEST(TrustPathsTest, BundleAndDirectoryEachReplacedByTheEnvironment) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("kvmd-trust-" + std::to_string(::getpid()));
  fs::create_directories(root / "certs");
  std::ofstream(root / "bundle.crt") << "";
  const std::string bundle = (root / "bundle.crt").string();
  const std::string dir = (root / "certs").string();
  const std::string missing = (root / "missing").string();

  struct Case {
    const char* what;
    const char* certFile;
    const char* certDir;
    const char* systemFile;
    const char* systemDir;
    TrustPaths want;
  };
  const Case kCases[] = {
      {"the system's both", nullptr, nullptr, bundle.c_str(), dir.c_str(), {bundle, dir}},
      {"empty variables are unset", "", "", bundle.c_str(), dir.c_str(), {bundle, dir}},
      {"SSL_CERT_FILE replaces the bundle",
       "/srv/ca.pem",
       nullptr,
       bundle.c_str(),
       dir.c_str(),
       {"/srv/ca.pem", dir}},
      {"SSL_CERT_DIR replaces the directory",
       nullptr,
       "/srv/a:/srv/b",
       bundle.c_str(),
       dir.c_str(),
       {bundle, "/srv/a:/srv/b"}},
      {"both replaced",
       "/srv/ca.pem",
       "/srv/certs",
       bundle.c_str(),
       dir.c_str(),
       {"/srv/ca.pem", "/srv/certs"}},
      {"a named file is kept even when missing",
       missing.c_str(),
       nullptr,
       bundle.c_str(),
       dir.c_str(),
       {missing, dir}},
      {"no system bundle", nullptr, nullptr, missing.c_str(), dir.c_str(), {"", dir}},
      {"no system directory", nullptr, nullptr, bundle.c_str(), missing.c_str(), {bundle, ""}},
      {"the bundle's path is a directory", nullptr, nullptr, dir.c_str(), dir.c_str(), {"", dir}},
      {"libcurl knows neither", nullptr, nullptr, nullptr, nullptr, {"", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TrustPaths got = trustPaths(c.certFile, c.certDir, c.systemFile, c.systemDir);
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.dir, c.want.dir);
  }
  fs::remove_all(root);
}

// Heartbeats over TLS to a panel whose certificate a CA of the test's own
// signed: trusted from the places OpenSSL's defaults read.
class HttpsTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(panel_.start(), "");
    ASSERT_EQ(front_.start(panel_.port()), "");
  }

  // One heartbeat by a client created under these variables (nullptr: unset).
  std::string postWith(const char* certFile, const char* certDir) {
    std::unique_ptr<HttpClient> client;
    {
      ScopedEnv file("SSL_CERT_FILE", certFile);
      ScopedEnv dir("SSL_CERT_DIR", certDir);
      auto c = HttpClient::create();
      if (!c) return "create: " + c.error().message();
      client = std::move(*c);
    }
    auto req = client->newPost(front_.url() + "/api/v1/daemon/heartbeat",
                               std::make_unique<TextBody>("{}"));
    if (!req) return "request: " + req.error().message();
    req->headers = heartbeatHeaders("the-key", 1);
    auto status = client->send(*req, kLongerThanAnyTest);
    return status ? "status " + std::to_string(*status) : status.error().message();
  }

  PanelServer panel_;
  panel::TlsFront front_;
};

TEST_F(HttpsTrustTest, PrivateCAFromABundleOrAHashedDirectory) {
  // The system's bundle with the CA appended, as an operator adds a private
  // CA to the host's bundle for every client that reads it.
  std::ostringstream bundle;
  if (const char* system = curl_version_info(CURLVERSION_NOW)->cainfo) {
    bundle << std::ifstream(system).rdbuf();
  }
  bundle << std::ifstream(front_.caFile()).rdbuf();
  const std::string appended = front_.dir() + "/ca-certificates.crt";
  std::ofstream(appended) << bundle.str();
  const std::string missing = front_.dir() + "/missing.pem";
  const std::string caAlone = front_.caFile();
  const std::string hashed = front_.hashedDir();
  const std::string dirs = front_.dir() + "/none:" + hashed;

  struct Case {
    const char* what;
    const char* certFile;
    const char* certDir;
    std::string result;
  };
  const Case kCases[] = {
      {"the system's store alone", nullptr, nullptr,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"appended to the bundle", appended.c_str(), nullptr, "status 200"},
      {"the CA's file alone", caAlone.c_str(), nullptr, "status 200"},
      {"in a hashed directory", nullptr, hashed.c_str(), "status 200"},
      {"in the second of two directories", nullptr, dirs.c_str(), "status 200"},
      {"a named bundle that is not there", missing.c_str(), nullptr,
       "error setting certificate file: " + missing},
  };
  size_t arrived = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(postWith(c.certFile, c.certDir), c.result);
    if (c.result == "status 200") ++arrived;
    EXPECT_EQ(panel_.requests().size(), arrived);
  }
}

}  // namespace
}  // namespace kvmd
