// Text helpers shared by every parser of outside output. Pure functions.
#pragma once

#include <string_view>
#include <vector>

namespace kvmd {

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
[[nodiscard]] std::string_view trim(std::string_view s);

// Splits on "\n" only; empty pieces are kept ("a\n" gives "a" and "").
[[nodiscard]] std::vector<std::string_view> splitLines(std::string_view s);

// Splits on runs of white space; empty pieces are dropped.
[[nodiscard]] std::vector<std::string_view> splitFields(std::string_view s);

}  // namespace kvmd
