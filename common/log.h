// The process-wide log: one line per message on standard error, prefixed with
// the local "YYYY/MM/DD HH:MM:SS ". Every thread logs; each line is written whole.
// Outside text (names, statuses, the panel URL) never breaks a line: control
// characters in a message are written as escapes, and a backslash is doubled
// so that every escape in a line is one the logger wrote. A standard error that takes
// nothing (a stalled journal) costs log lines, counted, never a blocked caller.
#pragma once

#include <string>
#include <string_view>

namespace kvmd {

// Markers that begin every message. The warning and host markers carry U+FE0F
// and are followed by two spaces in messages, every other marker by one:
// marked() applies the rule.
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

// A message behind its marker, with the marker's spacing: "⚠️  text",
// "✅ text". Every message with a marker is built here.
[[nodiscard]] std::string marked(std::string_view mark, std::string_view text);

// Writes one message as one line; a line break is added when it lacks one.
// The message goes through escapeLogText (one trailing line break aside).
// When standard error has taken nothing for a moment the line is dropped and
// counted; the next line that gets through is preceded by
// "⚠️  Log: N lines lost while standard error was blocked".
void logLine(std::string_view message);

// The text as a log line shows it: every C0 control character and DEL as
// \n, \r, \t or \xNN; a C1 control character (U+0080 to U+009F) as \u00NN;
// the line and paragraph separators (which some viewers break lines at) as
// \u2028 and \u2029; each byte that is not part of valid UTF-8 as \xNN; a
// backslash as \\, so that no text can pass for an escape (a\tb as written
// and a<TAB>b differ in the log). Everything else is kept. The result is valid
// UTF-8 without control characters, which is also what the journal shows as
// text rather than as a blob.
[[nodiscard]] std::string escapeLogText(std::string_view text);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no socket or pipe opened later takes one of their numbers (log lines
// would then go into it). The first thing main does; false when /dev/null
// cannot be opened.
[[nodiscard]] bool openStandardDescriptors();

}  // namespace kvmd
