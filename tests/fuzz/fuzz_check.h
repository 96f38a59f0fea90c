// What the fuzz targets share: a check that stops the run with a readable
// account of the broken property, and the properties every error text and
// every encoded document must have.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace kvmd::fuzz {

using ::kvmd::validUTF8;

// Prints the input and what went wrong, then aborts so that libFuzzer keeps
// the input as a crash.
[[noreturn]] inline void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "\n*** property broken: %.*s\n*** input (%zu bytes): ",
               static_cast<int>(what.size()), what.data(), input.size());
  for (unsigned char c : input) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

#define KVMD_FUZZ_CHECK(cond, what, input)            \
  do {                                                \
    if (!(cond)) ::kvmd::fuzz::fail((what), (input)); \
  } while (0)

// s with every byte that is not part of well-formed UTF-8 replaced by U+FFFD,
// one replacement per byte.
inline std::string scrubUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Error texts reach the log as one line: well-formed UTF-8 without control
// characters, whatever bytes the rejected input held.
inline bool readableLine(std::string_view s) {
  if (!validUTF8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The parsers' text handling worked out apart from theirs: white space is
// space, \t, \n, \v, \f and \r; lines end at "\n" and keep empty pieces.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

inline std::vector<std::string_view> linesOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace kvmd::fuzz
