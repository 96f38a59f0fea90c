/*
 * Turns the output of host commands into typed figures. A getter names its command and parser; the
 * helpers set the time limit, run the command and call the parser only if the run succeeded. Run
 * errors and parse errors leave by the same Result, so a caller handles both alike. CPU usage
 * differs in that it may choose a second command's output before parsing.
 */
#include "kvm-daemon/host/probes.h"

#include <cmath>
#include <utility>
#include <vector>

#include "common/go_format.h"
#include "common/numbers.h"
#include "common/text.h"

namespace kvmd {
namespace {

// A percentage or load figure. NaN and the infinities parse, but no JSON number
// can carry them and one such figure would make the whole heartbeat
// unencodable, so they count as a failed probe instead.
Result<double> parseFiniteFloat(std::string_view s) {
  // A parse error goes back as it is; only a value that parsed reaches the finite check.
  Result<double> v = parseFloat(s);
  if (!v) return v;
  if (!std::isfinite(*v))
    return std::unexpected(Error("value is not a finite number: " + quote(s)));
  return v;
}

// Every command here passes through this function, which sets the limit on its own copy and
// overrides any limit already there.
Result<std::string> runProbe(CommandRunner& runner, Command cmd) {
  cmd.timeLimit = kProbeTimeLimit;
  return runner.run(cmd);
}

Result<std::string> runShell(CommandRunner& runner, std::string_view snippet) {
  return runProbe(runner, shellCommand(std::string(snippet)));
}

// One probe: run its command, pass a failed run on, read the output with the
// probe's own parser.
template <class T, class Parse>
Result<T> probe(Result<std::string> out, Parse parse) {
  // Output of a failed run is never parsed, even if the program printed something first.
  if (!out) return std::unexpected(std::move(out.error()));
  return parse(*out);
}

// T cannot be deduced from the arguments, so each caller names it.
template <class T, class Parse>
Result<T> probe(CommandRunner& runner, Command cmd, Parse parse) {
  return probe<T>(runProbe(runner, std::move(cmd)), parse);
}

template <class T, class Parse>
Result<T> probeShell(CommandRunner& runner, std::string_view snippet, Parse parse) {
  return probe<T>(runShell(runner, snippet), parse);
}

}  // namespace

// Command output ends in a newline, which trim removes before the number is parsed: "8\n" gives 8.
Result<int64_t> parseCPUCores(std::string_view out) { return parseSigned(trim(out)); }

std::string parseCPUModel(std::string_view out) {
  std::string_view model = trim(out);
  // Output of nothing but whitespace counts as empty too.
  if (model.empty()) return "Unknown CPU";
  return std::string(model);
}

Result<uint64_t> parseTotalMemory(std::string_view out) {
  Result<uint64_t> kib = parseUnsigned(trim(out));
  if (!kib) return kib;
  // Whole MiB, rounded down: 16315404 KiB gives 15933, and anything under 1024 KiB gives 0.
  return *kib / 1024;
}

Result<uint64_t> parseTotalDisk(std::string_view out) { return parseUnsigned(trim(out)); }

Result<double> parseCPUUsage(std::string_view out) { return parseFiniteFloat(trim(out)); }

Result<double> parseMemoryUsage(std::string_view out) { return parseFiniteFloat(trim(out)); }

// Expects a heading line, then the file system's line. From "/dev/vda 252G 16G 80G 17% /" field 4,
// counted from zero, is "17%", and the result is 17.
Result<double> parseDiskUsage(std::string_view dfOut) {
  std::vector<std::string_view> lines = splitLines(dfOut);
  if (lines.size() < 2) return std::unexpected(Error("unexpected df output"));
  std::vector<std::string_view> fields = splitFields(lines[1]);
  if (fields.size() < 5) return std::unexpected(Error("unexpected df output format"));
  std::string_view use = fields[4];
  // The sign is optional; without it the field is parsed as it stands.
  if (use.ends_with('%')) use.remove_suffix(1);
  return parseFiniteFloat(use);
}

// Both counters or neither: "123 x" is an error, not a half-filled result. Fields after the second
// are ignored, so if the snippet prints several lines, the first line's pair is used.
Result<NetworkStats> parseNetworkStats(std::string_view out) {
  std::vector<std::string_view> fields = splitFields(out);
  if (fields.size() < 2) return std::unexpected(Error("could not parse network stats"));
  Result<uint64_t> rx = parseUnsigned(fields[0]);
  // The error is wrapped anew because the number's Result has a different type from the one
  // returned here.
  if (!rx) return std::unexpected(std::move(rx.error()));
  Result<uint64_t> tx = parseUnsigned(fields[1]);
  if (!tx) return std::unexpected(std::move(tx.error()));
  return NetworkStats{*rx, *tx};
}

Result<double> parseLoadAverage(std::string_view out) { return parseFiniteFloat(trim(out)); }

Result<uint64_t> parseUptime(std::string_view out) {
  // The source figure has a fraction, so it is read as a float and then converted: 345.67 gives
  // 345.
  Result<double> seconds = parseFloat(trim(out));
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  return toUnsigned(*seconds);
}

Result<int64_t> getCPUCores(CommandRunner& runner) {
  return probe<int64_t>(runner, Command{"nproc", {}, std::nullopt}, parseCPUCores);
}

Result<std::string> getCPUModel(CommandRunner& runner) {
  return probeShell<std::string>(runner, kCPUModelSnippet, parseCPUModel);
}

Result<uint64_t> getTotalMemory(CommandRunner& runner) {
  return probeShell<uint64_t>(runner, kTotalMemorySnippet, parseTotalMemory);
}

Result<uint64_t> getTotalDisk(CommandRunner& runner) {
  return probeShell<uint64_t>(runner, kTotalDiskSnippet, parseTotalDisk);
}

Result<double> getCPUUsage(CommandRunner& runner) {
  Result<std::string> out = runShell(runner, kCPUSamplingSnippet);
  // Only a failed run leads to the fallback. Sampling output that does not parse is returned as an
  // error without a second run. If both runs hang, this probe takes up to two time limits, 10 s.
  if (!out) {
    // The sampling snippet needs bc; without it the since-boot figure is the
    // best on offer, and the sampling failure itself is not worth a warning.
    out = runShell(runner, kCPUFallbackSnippet);
  }
  return probe<double>(std::move(out), parseCPUUsage);
}

Result<double> getMemoryUsage(CommandRunner& runner) {
  return probeShell<double>(runner, kMemoryUsageSnippet, parseMemoryUsage);
}

Result<double> getDiskUsage(CommandRunner& runner) {
  // Run directly, without a shell, since the parser picks out the field itself.
  return probe<double>(runner, Command{"df", {"-h", "/"}, std::nullopt}, parseDiskUsage);
}

Result<NetworkStats> getNetworkStats(CommandRunner& runner) {
  // With no interface found the snippet prints "0 0", so that case is a success with zero counters
  // and logs no warning.
  return probeShell<NetworkStats>(runner, kNetworkSnippet, parseNetworkStats);
}

Result<double> getLoadAverage(CommandRunner& runner) {
  return probeShell<double>(runner, kLoadAverageSnippet, parseLoadAverage);
}

Result<uint64_t> getUptime(CommandRunner& runner) {
  return probeShell<uint64_t>(runner, kUptimeSnippet, parseUptime);
}

}  // namespace kvmd
