// The environment's texts: the panel URL as the log shows it, and the
// heartbeat interval. A URL built with a password, whatever the password
// holds, must never show it; any other text is shown unchanged or with one
// span replaced by "xxxxx", and redacting twice changes nothing more. Any
// text escaped for the log is one readable line, and readable text is kept.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/numbers.h"
#include "kvm-daemon/main/config.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string_view gInput;

void check(bool ok, std::string_view what) {
  if (!ok) kvmd::fuzz::fail(what, gInput);
}

// A text without the given bytes.
std::string without(std::string s, std::string_view banned) {
  std::erase_if(s, [&](char c) { return banned.find(c) != std::string_view::npos; });
  return s;
}

void checkBuiltURL(FuzzedDataProvider& in) {
  const std::string scheme = without(in.ConsumeRandomLengthString(8), ":/?#@") + "://";
  const std::string user = without(in.ConsumeRandomLengthString(16), ":/?#@");
  // Unencoded "#", "?", "/", "@" and ":" included.
  const std::string password = in.ConsumeRandomLengthString(24);
  const std::string host = without(in.ConsumeRandomLengthString(24), "/?#@");
  std::string rest = in.ConsumeRandomLengthString(40);
  if (!rest.empty()) rest.insert(rest.begin(), "/?#"[in.ConsumeIntegralInRange(0, 2)]);
  const std::string url = scheme + user + ":" + password + "@" + host + rest;
  // Up to the last "@": with one in the rest, more than the password is hidden.
  check(kvmd::redactURL(url) == scheme + user + ":xxxxx" + url.substr(url.rfind('@')),
        "redacted URL: " + url);
}

// Whether s holds a C1 control character (U+0080 to U+009F), s being valid UTF-8.
bool hasC1(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// Whether s holds U+2028 or U+2029, which some viewers break a line at.
bool hasLineSeparator(std::string_view s) {
  return s.find("\xE2\x80\xA8") != s.npos || s.find("\xE2\x80\xA9") != s.npos;
}

void checkLogText(std::string_view text) {
  const std::string shown = kvmd::escapeLogText(text);
  check(kvmd::fuzz::readableLine(shown) && !hasC1(shown) && !hasLineSeparator(shown),
        "log text is one readable line");
  // A backslash is doubled so that no text passes for an escape.
  if (kvmd::fuzz::readableLine(text) && !hasC1(text) && !hasLineSeparator(text) &&
      text.find('\\') == text.npos) {
    check(shown == text, "readable text kept");
  }
}

void checkAnyURL(std::string_view url) {
  const std::string shown = kvmd::redactURL(url);
  check(kvmd::redactURL(shown) == shown, "redacting twice");
  if (shown == url) return;
  // One span replaced: the common prefix and suffix leave "xxxxx" between.
  size_t pre = 0;
  while (pre < url.size() && pre < shown.size() && url[pre] == shown[pre]) ++pre;
  size_t suf = 0;
  while (suf < url.size() - pre && suf < shown.size() - pre &&
         url[url.size() - 1 - suf] == shown[shown.size() - 1 - suf]) {
    ++suf;
  }
  const std::string_view middle = std::string_view(shown).substr(pre, shown.size() - pre - suf);
  check(std::string_view("xxxxx").find(middle) != std::string_view::npos,
        "only the password changes");
}

void checkInterval(std::string value) {
  const std::string asSeen(value.c_str());  // the environment ends a value at its first NUL
  const int64_t got =
      kvmd::getEnvInt("HEARTBEAT_INTERVAL_SECONDS", 5, [&](const char*) { return value.c_str(); });
  const auto parsed = kvmd::parseSigned(asSeen);
  check(got == (parsed ? *parsed : 5), "interval seconds");
  const auto interval = kvmd::usableInterval(got);
  if (got >= 1 && got <= kvmd::kMaxHeartbeatIntervalSeconds) {
    check(interval && interval->count() == got * 1'000'000'000, "usable interval");
  } else {
    check(!interval, "unusable interval");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gInput = std::string_view(reinterpret_cast<const char*>(data), size);
  checkAnyURL(gInput);
  checkLogText(gInput);
  FuzzedDataProvider in(data, size);
  checkInterval(in.ConsumeRandomLengthString(32));
  checkBuiltURL(in);
  return 0;
}
