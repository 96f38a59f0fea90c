// Text helpers shared by every parser of outside output. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvmd {

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
[[nodiscard]] std::string_view trim(std::string_view s);

// Splits on "\n" only; empty pieces are kept ("a\n" gives "a" and "").
[[nodiscard]] std::vector<std::string_view> splitLines(std::string_view s);

// Splits on runs of white space; empty pieces are dropped.
[[nodiscard]] std::vector<std::string_view> splitFields(std::string_view s);

// Appends lead and then the byte as two lower-case hexadecimal digits: the
// escapes of the log ("\\x1b", "\\u0085") and of quote() ("\\xff").
void appendHexByte(std::string& out, std::string_view lead, unsigned char b);

// ASCII letters only: outside text is never folded by the locale.
[[nodiscard]] constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string asciiLower(std::string_view s);

// True when a equals lowerB once a's ASCII letters are lowered.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view lowerB);

}  // namespace kvmd
