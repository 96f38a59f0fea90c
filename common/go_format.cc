/*
 * Builds the text for durations, lists, one-decimal figures and quoted input; no state is kept
 * between calls. formatDuration fills a fixed buffer from its end towards its start: unit letter
 * first, then putFraction, then putInt, each helper taking the current start index and returning
 * the new one. putFraction also strips the fraction digits off the value, so it has to run before
 * putInt reads what is left.
 */
#include "common/go_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/text.h"
#include "common/utf8.h"

namespace kvmd {
namespace {

// Writes the fraction digits of v (prec of them, trailing zeros left out)
// right-aligned ending at buf[w]; returns the new start and the integer part.
size_t putFraction(char* buf, size_t w, uint64_t& v, int prec) {
  // Becomes true at the first non-zero digit from the right; the zeros before it are trailing and
  // are skipped. 850250000 with prec 6 skips four zeros, writes 5 and then 2, and leaves v at 850,
  // which ends as 850.25.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  // A fraction of only zeros gets no point either: 5s, not 5.s.
  if (print) buf[--w] = '.';
  return w;
}

size_t putInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, but 1m0s needs its 0.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  // Built from the right, as the largest value (about 2562047h47m16.854775808s)
  // fits comfortably in 32 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the minimum int64 value.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the sequence goes in first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf, w, u, 9);
    // u now holds whole seconds: 123.5s leaves 123, which gives 3 here and 2 minutes below.
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string formatFixed1(double v) {
  // to_chars would spell these values nan and inf, so they are handled before it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t len = utf8SequenceLength(s.substr(i));
      if (len == 0) {
        // Only this one byte is escaped and the scan resumes at the next, so E2 9C followed by a
        // gives \xe2\x9ca.
        appendHexByte(out, "\\x", c);
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHexByte(out, "\\x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace kvmd
