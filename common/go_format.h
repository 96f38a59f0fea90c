// The texts that log lines print through %v and %.1f: durations (5s, 1m30s,
// 850.25ms), lists of names ([web1 db2]) and one-decimal figures.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kvmd {

// 0s, 850.25ms, 1.5µs, 12ns, 5s, 1m30s, 1h0m0s, 2m3.5s, 1.234567891s; negative
// durations get a leading "-".
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds d);

// The texts in square brackets separated by single spaces: [web1 db2], [].
[[nodiscard]] std::string formatList(const std::vector<std::string>& items);

// One decimal, correctly rounded from the exact binary value (33.25 -> 33.2);
// NaN prints NaN and the infinities +Inf and -Inf.
[[nodiscard]] std::string formatFixed1(double v);

// A double-quoted, escaped copy of s, as parse errors quote the rejected text:
// printable text as is, \n \t and friends, other bytes as \x1b.
[[nodiscard]] std::string quote(std::string_view s);

}  // namespace kvmd
