// The host probes' output parsers, all ten on every input, each checked
// against the reading its probe describes, worked out here with text handling
// of its own.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/numbers.h"
#include "kvm-daemon/host/probes.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Holds the bytes of the current run so that the helpers can report them without passing them
// along. It points into libFuzzer's buffer, so the entry point sets it before the first check.
std::string_view gInput;

void check(bool ok, std::string_view what) {
  if (!ok) kvmd::fuzz::fail(what, gInput);
}

using kvmd::fuzz::fieldsOf;
using kvmd::fuzz::trimmed;

// Does nothing on success, so callers may pass a result before they know whether it failed.
template <class T>
void checkError(const kvmd::Result<T>& r, std::string_view probe) {
  if (!r) {
    check(!r.error().message().empty() && kvmd::fuzz::readableLine(r.error().message()),
          std::string(probe) + ": error is one readable line: " + r.error().message());
  }
}

// Two results agree: both failed, or both hold the same value.
template <class T, class U>
void same(const kvmd::Result<T>& got, const kvmd::Result<U>& want, std::string_view probe) {
  // Only the error text of `got` is looked at, so the expected side may fail with another text or
  // an empty one.
  checkError(got, probe);
  check(got.has_value() == want.has_value(), std::string(probe) + ": accepts differently");
  if (got && want) check(*got == *want, std::string(probe) + ": value");
}

// A percentage or load figure: the trimmed float, refused when not finite.
kvmd::Result<double> finiteFigure(std::string_view s) {
  // parseFloat takes "inf" and "nan" as valid numbers, hence the separate test here.
  auto v = kvmd::parseFloat(s);
  if (v && !std::isfinite(*v)) return std::unexpected(kvmd::Error("not finite"));
  return v;
}

void checkDiskUsage(std::string_view out) {
  const auto got = kvmd::parseDiskUsage(out);
  checkError(got, "disk usage");
  const auto lines = kvmd::fuzz::linesOf(out);
  // linesOf returns at least one piece even for empty input, so fewer than two means there was no
  // "\n" at all.
  if (lines.size() < 2) {
    check(!got && got.error().message() == "unexpected df output", "disk usage: one line");
    return;
  }
  const auto f = fieldsOf(lines[1]);
  if (f.size() < 5) {
    check(!got && got.error().message() == "unexpected df output format", "disk usage: few fields");
    return;
  }
  // The fifth field may go without its sign, and at most one is taken off: "42%" is read as 42,
  // while "42%%" leaves "42%", which is no number.
  std::string_view use = f[4];
  if (use.ends_with('%')) use.remove_suffix(1);
  same(got, finiteFigure(use), "disk usage");
}

void checkNetworkStats(std::string_view out) {
  const auto got = kvmd::parseNetworkStats(out);
  checkError(got, "network stats");
  const auto f = fieldsOf(out);
  if (f.size() < 2) {
    check(!got && got.error().message() == "could not parse network stats",
          "network stats: few fields");
    return;
  }
  // The fields come from the whole output, so the two counters may stand on different lines, and
  // whatever follows them is ignored.
  const auto rx = kvmd::parseUnsigned(f[0]);
  const auto tx = kvmd::parseUnsigned(f[1]);
  check(got.has_value() == (rx && tx), "network stats: accepts differently");
  if (got) check(got->rx == *rx && got->tx == *tx, "network stats: counters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  gInput = out;
  const std::string_view t = trimmed(out);

  same(kvmd::parseCPUCores(out), kvmd::parseSigned(t), "cpu cores");

  const std::string model = kvmd::parseCPUModel(out);
  check(model == (t.empty() ? std::string_view("Unknown CPU") : t), "cpu model");

  auto kib = kvmd::parseUnsigned(t);
  // Whole division rounds down: 2047 gives 1 and 1023 gives 0. A failed parse stays as it is.
  if (kib) *kib /= 1024;
  same(kvmd::parseTotalMemory(out), kib, "total memory");
  same(kvmd::parseTotalDisk(out), kvmd::parseUnsigned(t), "total disk");

  const auto figure = finiteFigure(t);
  same(kvmd::parseCPUUsage(out), figure, "cpu usage");
  same(kvmd::parseMemoryUsage(out), figure, "memory usage");
  same(kvmd::parseLoadAverage(out), figure, "load average");

  auto seconds = kvmd::parseFloat(t);
  // Starts as a failure and becomes a value only if the text is a float. Unlike the figures above,
  // an infinity or NaN is not refused but goes through toUnsigned.
  kvmd::Result<uint64_t> whole = std::unexpected(kvmd::Error(""));
  if (seconds) whole = kvmd::toUnsigned(*seconds);
  same(kvmd::parseUptime(out), whole, "uptime");

  checkDiskUsage(out);
  checkNetworkStats(out);
  return 0;
}
