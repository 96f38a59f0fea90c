// The process-wide log: one line per message on standard error, prefixed with
// the local "YYYY/MM/DD HH:MM:SS ". Both threads log; each line is written whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvmd {

// Markers that begin every message. The warning and host markers carry U+FE0F
// and are followed by two spaces in messages; every other marker by one.
inline constexpr std::string_view kMarkStart = "🚀";
inline constexpr std::string_view kMarkMode = "📡";
inline constexpr std::string_view kMarkPanel = "🌐";
inline constexpr std::string_view kMarkInterval = "⏰";
inline constexpr std::string_view kMarkHost = "\xF0\x9F\x96\xA5\xEF\xB8\x8F";  // U+1F5A5 U+FE0F
inline constexpr std::string_view kMarkOk = "✅";
inline constexpr std::string_view kMarkWarn = "\xE2\x9A\xA0\xEF\xB8\x8F";  // U+26A0 U+FE0F
inline constexpr std::string_view kMarkFail = "❌";
inline constexpr std::string_view kMarkSearch = "🔍";
inline constexpr std::string_view kMarkList = "📋";
inline constexpr std::string_view kMarkTrend = "📈";
inline constexpr std::string_view kMarkStats = "📊";
inline constexpr std::string_view kMarkStored = "📦";

// Writes one message as one line; a line break is added when it lacks one.
void logLine(std::string_view message);

// For tests: while alive, messages are recorded here (without the time prefix
// and the trailing line break) instead of reaching standard error.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const;
};

}  // namespace kvmd
