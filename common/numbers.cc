#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/go_format.h"
#include "common/text.h"

namespace kvmd {
namespace {

Error syntaxError(std::string_view fn, std::string_view s) {
  return Error(std::string(fn) + ": parsing " + quote(s) + ": invalid syntax");
}

Error rangeError(std::string_view fn, std::string_view s) {
  return Error(std::string(fn) + ": parsing " + quote(s) + ": value out of range");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits only, scanned left to right: a stray character is a syntax error and
// the first digit that overflows is a range error, whichever comes first.
Result<uint64_t> parseDigits(std::string_view digits, std::string_view fn, std::string_view whole) {
  if (digits.empty()) return std::unexpected(syntaxError(fn, whole));
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::unexpected(syntaxError(fn, whole));
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return std::unexpected(rangeError(fn, whole));
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

Result<uint64_t> parseUnsigned(std::string_view s) {
  return parseDigits(s, "strconv.ParseUint", s);
}

Result<int64_t> parseSigned(std::string_view s) {
  constexpr std::string_view kFn = "strconv.ParseInt";
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = parseDigits(digits, kFn, s);
  if (!u) return std::unexpected(std::move(u.error()));
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (*u > kLimit) return std::unexpected(rangeError(kFn, s));
    return static_cast<int64_t>(0 - *u);  // two's complement: covers -2^63
  }
  if (*u >= kLimit) return std::unexpected(rangeError(kFn, s));
  return static_cast<int64_t>(*u);
}

namespace {

// A float's text after its sign and any "0x" prefix, scanned into the text
// from_chars reads (no sign, no prefix, no underscores) and the facts needed to
// tell an overflow from an underflow.
struct FloatScan {
  std::string clean;
  size_t end = 0;                     // first unread character of the text
  size_t leadAt = std::string::npos;  // the leading significant digit in clean
  int64_t lead = 0;                   // its place: 0 for units, -1 for tenths
  int64_t exp = 0;                    // the exponent as written, clamped
  bool sawExp = false;
};

// An underscore is only accepted with a digit on each side.
template <typename IsDigit>
bool underscoreOk(std::string_view rest, size_t i, IsDigit isD) {
  return i > 0 && isD(rest[i - 1]) && i + 1 < rest.size() && isD(rest[i + 1]);
}

// The digits with at most one point; false on a misplaced underscore, a second
// point or no digit at all.
bool scanMantissa(std::string_view rest, bool hex, FloatScan& scan) {
  const auto digit = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  size_t dot = std::string::npos;
  bool sawDigit = false;
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '_') {
      if (!underscoreOk(rest, i, digit)) return false;
      continue;
    }
    if (c == '.') {
      if (dot != std::string::npos) return false;
      dot = scan.clean.size();
    } else if (digit(c)) {
      sawDigit = true;
      if (scan.leadAt == std::string::npos && c != '0') scan.leadAt = scan.clean.size();
    } else {
      break;
    }
    scan.clean += c;
  }
  if (!sawDigit) return false;
  if (dot == std::string::npos) dot = scan.clean.size();
  if (scan.leadAt != std::string::npos) {
    scan.lead = scan.leadAt < dot ? static_cast<int64_t>(dot - scan.leadAt) - 1
                                  : -static_cast<int64_t>(scan.leadAt - dot);
  }
  scan.end = i;
  return true;
}

// An optional "e" (or "p" for hexadecimal) with a sign and digits; false when
// the marker has no digit after it.
bool scanExponent(std::string_view rest, bool hex, FloatScan& scan) {
  size_t i = scan.end;
  if (i >= rest.size() || asciiLower(rest[i]) != (hex ? 'p' : 'e')) return true;
  scan.sawExp = true;
  scan.clean += rest[i++];
  bool expNeg = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
    expNeg = rest[i] == '-';
    scan.clean += rest[i++];
  }
  bool expDigit = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '_') {
      if (!underscoreOk(rest, i, isDigit)) return false;
      continue;
    }
    if (!isDigit(c)) break;
    expDigit = true;
    if (scan.exp < 1'000'000) scan.exp = scan.exp * 10 + (c - '0');  // far beyond any double
    scan.clean += c;
  }
  if (expNeg) scan.exp = -scan.exp;
  scan.end = i;
  return expDigit;
}

}  // namespace

Result<double> parseFloat(std::string_view s) {
  constexpr std::string_view kFn = "strconv.ParseFloat";
  const auto bad = [&] { return std::unexpected(syntaxError(kFn, s)); };

  std::string_view rest = s;
  bool neg = false;
  bool sign = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    sign = true;
    rest.remove_prefix(1);
  }
  if (equalFold(rest, "inf") || equalFold(rest, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!sign && equalFold(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) rest.remove_prefix(2);
  FloatScan scan;
  scan.clean.reserve(rest.size());
  if (!scanMantissa(rest, hex, scan) || !scanExponent(rest, hex, scan)) return bad();
  if (scan.end != rest.size() || (hex && !scan.sawExp)) return bad();

  double v = 0;
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  const char* first = scan.clean.data();
  const char* last = first + scan.clean.size();
  const auto r = std::from_chars(first, last, v, fmt);
  if (r.ec == std::errc::result_out_of_range) {
    // Either too large or too small for a double; the leading digit's place
    // tells which. Only the sign of the magnitude matters here, as the limits
    // lie hundreds of places away from the units place.
    const int64_t magnitude = (hex ? 4 * scan.lead : scan.lead) + scan.exp;
    if (scan.leadAt != std::string::npos && magnitude > 0) {
      return std::unexpected(rangeError(kFn, s));
    }
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return bad();
  }
  return neg ? -v : v;
}

uint64_t toUnsigned(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  constexpr uint64_t kFallback = uint64_t{1} << 63;
  if (v > -kTwo63 && v < kTwo63) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  }
  if (v >= kTwo63 && v < kTwo64) return static_cast<uint64_t>(v);
  return kFallback;  // NaN fails both comparisons above and lands here too
}

}  // namespace kvmd
