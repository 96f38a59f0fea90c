/*
 * Byte-wise scans over text with one fixed set of white space, shared by trim and splitFields.
 * Trimming and splitting copy no characters: they return views into the caller's text, which must
 * outlive them.
 */
#include "common/text.h"

namespace kvmd {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

}  // namespace

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  // Past this point a character to keep exists, so last is found and is not before first.
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // Pushed even when empty, so there is one piece more than there are newlines.
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t pos = s.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    const size_t end = s.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) {
      fields.push_back(s.substr(pos));
      break;
    }
    fields.push_back(s.substr(pos, end - pos));
    // Skips the whole run of white space; npos after a trailing run ends the loop.
    pos = s.find_first_not_of(kSpace, end);
  }
  return fields;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only a is lowered, so a capital letter in lowerB never matches.
    if (asciiLower(a[i]) != lowerB[i]) return false;
  }
  return true;
}

void appendHexByte(std::string& out, std::string_view lead, unsigned char b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += lead;
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

}  // namespace kvmd
