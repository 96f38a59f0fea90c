// Well-formed UTF-8, the one definition the JSON writer, the Go-style quoting,
// the log's escaping and the fuzz checks share. Pure and header-only: the writer calls it per byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace kvmd {

// Length of the well-formed UTF-8 sequence at the start of s: 1 for ASCII, 2 to
// 4 for a multi-byte sequence, 0 when the first byte does not begin one (a
// stray continuation byte, an overlong form, a surrogate, a value beyond
// U+10FFFF or a sequence cut short) or s is empty.
[[nodiscard]] inline size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The code point of a well-formed sequence, as utf8SequenceLength measured it.
[[nodiscard]] inline char32_t utf8CodePoint(std::string_view seq) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(seq[i]); };
  switch (seq.size()) {
    case 1: return at(0);
    case 2: return char32_t(at(0) & 0x1F) << 6 | (at(1) & 0x3F);
    case 3: return char32_t(at(0) & 0x0F) << 12 | char32_t(at(1) & 0x3F) << 6 | (at(2) & 0x3F);
    default:
      return char32_t(at(0) & 0x07) << 18 | char32_t(at(1) & 0x3F) << 12 |
             char32_t(at(2) & 0x3F) << 6 | (at(3) & 0x3F);
  }
}

[[nodiscard]] inline bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const size_t n = utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace kvmd
