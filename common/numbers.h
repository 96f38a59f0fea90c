// Number parsing of outside text, in the three forms the daemon accepts, and
// the conversion of a double to an unsigned 64-bit count, and the two digits
// of a date or time field. Pure functions.
//
// Every parser consumes its whole input: white space, stray characters and the
// empty text fail. Failure messages name the operation, quote the text and give
// the reason: strconv.ParseFloat: parsing "abc": invalid syntax
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace kvmd {

// One or more ASCII digits, no sign, at most 18446744073709551615.
[[nodiscard]] Result<uint64_t> parseUnsigned(std::string_view s);

// An optional "+" or "-" and one or more ASCII digits, within int64.
[[nodiscard]] Result<int64_t> parseSigned(std::string_view s);

// Decimal or hexadecimal (p exponent) floating point, inf/infinity with an
// optional sign and nan without one in any letter case, underscores only
// between digits. Beyond the double range fails with "value out of range";
// an underflow gives 0 without error. The result is the nearest double.
[[nodiscard]] Result<double> parseFloat(std::string_view s);

// Wherever a double becomes an unsigned count: strictly between -2^63 and 2^63
// truncated toward zero as int64 and reinterpreted (negatives wrap around);
// from 2^63 below 2^64 truncated; everything else (nan, infinities, <= -2^63,
// >= 2^64) gives 2^63.
[[nodiscard]] uint64_t toUnsigned(double v);

// Writes v (0 to 99) as two digits at out, for dates and times; returns the
// position after them.
inline char* writeTwoDigits(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

}  // namespace kvmd
