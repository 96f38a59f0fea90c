// Number parsing of outside text against oracles written apart from it: a
// grammar recogniser, wide integer arithmetic and the C library's strtod.
// Every parser sees the whole input; toUnsigned sees its first eight bytes as
// a double and every value parseFloat returns.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/numbers.h"
#include "common/text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using kvmd::fuzz::fail;

enum class Verdict { kOk, kSyntax, kRange };

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The error must name the operation, quote the text and give the reason, and
// stay one readable line.
void checkError(const kvmd::Error& e, std::string_view fn, Verdict want, std::string_view in) {
  const std::string& m = e.message();
  KVMD_FUZZ_CHECK(m.starts_with(std::string(fn) + ": parsing \""),
                  "error names the operation: " + m, in);
  const std::string_view tail =
      want == Verdict::kSyntax ? "\": invalid syntax" : "\": value out of range";
  KVMD_FUZZ_CHECK(m.ends_with(tail), "error gives the reason " + std::string(tail) + ": " + m, in);
  KVMD_FUZZ_CHECK(kvmd::fuzz::readableLine(m), "error is one readable line", in);
}

// Digits scanned left to right in 128 bits: the first stray character or the
// first digit beyond 2^64-1, whichever comes first, decides.
Verdict scanDigits(std::string_view d, unsigned __int128& value) {
  if (d.empty()) return Verdict::kSyntax;
  value = 0;
  for (char c : d) {
    if (!isDec(c)) return Verdict::kSyntax;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT64_MAX) return Verdict::kRange;
  }
  return Verdict::kOk;
}

void checkUnsigned(std::string_view s) {
  unsigned __int128 want = 0;
  const Verdict v = scanDigits(s, want);
  const auto got = kvmd::parseUnsigned(s);
  if (v != Verdict::kOk) {
    KVMD_FUZZ_CHECK(!got, "parseUnsigned accepts what it must not", s);
    checkError(got.error(), "strconv.ParseUint", v, s);
    return;
  }
  KVMD_FUZZ_CHECK(got.has_value(), "parseUnsigned rejects plain digits: " + got.error().message(),
                  s);
  KVMD_FUZZ_CHECK(*got == want, "parseUnsigned value", s);
  // Printed again it is the input less its leading zeros.
  std::string_view digits = s;
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  KVMD_FUZZ_CHECK(std::to_string(*got) == digits, "parseUnsigned round trip", s);
}

void checkSigned(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  unsigned __int128 mag = 0;
  Verdict v = scanDigits(digits, mag);
  __int128 want = neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
  if (v == Verdict::kOk && (want < INT64_MIN || want > INT64_MAX)) v = Verdict::kRange;
  const auto got = kvmd::parseSigned(s);
  if (v != Verdict::kOk) {
    KVMD_FUZZ_CHECK(!got, "parseSigned accepts what it must not", s);
    checkError(got.error(), "strconv.ParseInt", v, s);
    return;
  }
  KVMD_FUZZ_CHECK(got.has_value(), "parseSigned rejects a valid integer: " + got.error().message(),
                  s);
  KVMD_FUZZ_CHECK(*got == want, "parseSigned value", s);
}

// One or more digits, each underscore standing between two of them.
size_t digitRun(std::string_view s, size_t i, bool (*digit)(char)) {
  const size_t start = i;
  while (i < s.size()) {
    if (digit(s[i])) {
      ++i;
    } else if (s[i] == '_' && i > start && digit(s[i - 1]) && i + 1 < s.size() && digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// The floating point grammar, recognised on its own: an optional sign, then
// inf or infinity (any case), or nan (any case, no sign), or a decimal
// mantissa with an optional e exponent, or 0x, a hexadecimal mantissa and a
// mandatory p exponent.
bool floatSyntax(std::string_view s) {
  size_t i = 0;
  const bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (sign) ++i;
  const std::string_view rest = s.substr(i);
  if (kvmd::equalFold(rest, "inf") || kvmd::equalFold(rest, "infinity")) return true;
  if (kvmd::equalFold(rest, "nan")) return !sign;
  const bool hex = rest.size() >= 2 && rest[0] == '0' && kvmd::asciiLower(rest[1]) == 'x';
  if (hex) i += 2;
  bool (*digit)(char) = hex ? isHex : isDec;
  size_t j = digitRun(s, i, digit);
  bool any = j > i;
  i = j;
  if (i < s.size() && s[i] == '.') {
    ++i;
    j = digitRun(s, i, digit);
    any = any || j > i;
    i = j;
  }
  if (!any) return false;
  const bool hasExp = i < s.size() && kvmd::asciiLower(s[i]) == (hex ? 'p' : 'e');
  if (hex && !hasExp) return false;
  if (hasExp) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    j = digitRun(s, i, isDec);
    if (j == i) return false;
    i = j;
  }
  return i == s.size();
}

bool sameBits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y;
}

// The unsigned conversion worked out in 128 bits.
uint64_t expectedUnsigned(double v) {
  if (!(v > -9223372036854775808.0 && v < 18446744073709551616.0)) return uint64_t{1} << 63;
  return static_cast<uint64_t>(static_cast<__int128>(std::trunc(v)));
}

void checkToUnsigned(double v, std::string_view in) {
  KVMD_FUZZ_CHECK(kvmd::toUnsigned(v) == expectedUnsigned(v), "toUnsigned", in);
}

void checkFloat(std::string_view s) {
  const auto got = kvmd::parseFloat(s);
  if (!floatSyntax(s)) {
    KVMD_FUZZ_CHECK(!got, "parseFloat accepts bad syntax", s);
    checkError(got.error(), "strconv.ParseFloat", Verdict::kSyntax, s);
    return;
  }
  // strtod reads the same grammar once the underscores are gone (the daemon
  // never changes the locale, so the point is '.').
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  errno = 0;
  char* end = nullptr;
  const double want = std::strtod(clean.c_str(), &end);
  const bool overflow = errno == ERANGE && std::isinf(want);
  KVMD_FUZZ_CHECK(end == clean.c_str() + clean.size(), "oracle: strtod stopped early", s);
  if (overflow) {
    KVMD_FUZZ_CHECK(!got, "parseFloat accepts a value beyond the double range", s);
    checkError(got.error(), "strconv.ParseFloat", Verdict::kRange, s);
    return;
  }
  KVMD_FUZZ_CHECK(got.has_value(), "parseFloat rejects a valid number: " + got.error().message(),
                  s);
  KVMD_FUZZ_CHECK(sameBits(*got, want), "parseFloat is not the nearest double", s);
  checkToUnsigned(*got, s);
  if (std::isfinite(*got)) {
    // The shortest text of the value reads back as the same value.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, *got);
    const auto again = kvmd::parseFloat(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    KVMD_FUZZ_CHECK(again && sameBits(*again, *got), "parseFloat of the shortest form", s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  checkUnsigned(s);
  checkSigned(s);
  checkFloat(s);
  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    checkToUnsigned(v, s);
  }
  return 0;
}
