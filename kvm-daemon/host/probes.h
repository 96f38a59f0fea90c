// The ten host probes behind one heartbeat snapshot. Each runs one outside
// program through the CommandRunner (the CPU usage probe a second one when its
// first run fails) and reads a number or a text from its standard output.
// MAIN THREAD only; nothing is kept between calls.
//
// The parsers (parseX) are pure and never run anything; the probes (getX) run
// the command and hand its output to the parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "kvm-daemon/runner/command_runner.h"

namespace kvmd {

// Every probe's run is bounded, so that a program that hangs (a `df` on a hung
// mount) costs a heartbeat this long and a zero figure, never the heartbeats
// that follow. A probe takes milliseconds even on a busy host (the CPU
// sampling snippet sleeps 0.1 s), so this is a wide margin; it is one
// heartbeat interval at the default setting, so even the two disk probes
// hanging together still let a heartbeat out every ten seconds or so.
inline constexpr std::chrono::seconds kProbeTimeLimit{5};

// The shell snippets, kept byte for byte. The two long ones keep their
// indentation tabs and the lone tab at the end.
inline constexpr std::string_view kCPUModelSnippet =
    "grep 'model name' /proc/cpuinfo | head -1 | cut -d: -f2 | sed 's/^ *//'";
inline constexpr std::string_view kTotalMemorySnippet =
    "grep MemTotal /proc/meminfo | awk '{print $2}'";
inline constexpr std::string_view kTotalDiskSnippet =
    "df -BG / | tail -1 | awk '{print $2}' | sed 's/G//'";
inline constexpr std::string_view kCPUSamplingSnippet =
    "\n"
    "\t\tread cpu user nice system idle iowait irq softirq steal guest < /proc/stat\n"
    "\t\ttotal1=$((user + nice + system + idle + iowait + irq + softirq + steal))\n"
    "\t\tidle1=$idle\n"
    "\t\tsleep 0.1\n"
    "\t\tread cpu user nice system idle iowait irq softirq steal guest < /proc/stat\n"
    "\t\ttotal2=$((user + nice + system + idle + iowait + irq + softirq + steal))\n"
    "\t\tidle2=$idle\n"
    "\t\ttotal_diff=$((total2 - total1))\n"
    "\t\tidle_diff=$((idle2 - idle1))\n"
    "\t\tif [ $total_diff -gt 0 ]; then\n"
    "\t\t\techo \"scale=2; (($total_diff - $idle_diff) * 100) / $total_diff\" | bc\n"
    "\t\telse\n"
    "\t\t\techo \"0\"\n"
    "\t\tfi\n"
    "\t";
inline constexpr std::string_view kCPUFallbackSnippet =
    "grep 'cpu ' /proc/stat | awk '{usage=($2+$4)*100/($2+$3+$4+$5)} END {print usage}'";
inline constexpr std::string_view kMemoryUsageSnippet =
    "free | grep Mem | awk '{print ($3/$2) * 100.0}'";
inline constexpr std::string_view kNetworkSnippet =
    "\n"
    "\t\tiface=$(ip route | grep default | awk '{print $5}' | head -1)\n"
    "\t\tif [ -z \"$iface\" ]; then\n"
    "\t\t\tiface=$(cat /proc/net/dev | grep -E 'eth0|ens|enp|bond0' | head -1 | cut -d: -f1 | tr "
    "-d ' ')\n"
    "\t\tfi\n"
    "\t\tif [ -n \"$iface\" ]; then\n"
    "\t\t\tcat /proc/net/dev | grep \"$iface\" | awk '{print $2, $10}'\n"
    "\t\telse\n"
    "\t\t\techo \"0 0\"\n"
    "\t\tfi\n"
    "\t";
inline constexpr std::string_view kLoadAverageSnippet = "cat /proc/loadavg | awk '{print $1}'";
inline constexpr std::string_view kUptimeSnippet = "cat /proc/uptime | awk '{print $1}'";

// Bytes since boot on the host's main interface.
struct NetworkStats {
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// Output parsers. A figure that parses to NaN or an infinity is refused: the
// heartbeat could not carry it, so it is reported like any other bad output.
[[nodiscard]] Result<int64_t> parseCPUCores(std::string_view out);
// Cannot fail: an empty output means the host names no model.
[[nodiscard]] std::string parseCPUModel(std::string_view out);
[[nodiscard]] Result<uint64_t> parseTotalMemory(std::string_view out);  // KiB in, MiB out
[[nodiscard]] Result<uint64_t> parseTotalDisk(std::string_view out);
[[nodiscard]] Result<double> parseCPUUsage(std::string_view out);
[[nodiscard]] Result<double> parseMemoryUsage(std::string_view out);
[[nodiscard]] Result<double> parseDiskUsage(std::string_view dfOut);
[[nodiscard]] Result<NetworkStats> parseNetworkStats(std::string_view out);
[[nodiscard]] Result<double> parseLoadAverage(std::string_view out);
[[nodiscard]] Result<uint64_t> parseUptime(std::string_view out);

// The probes, each run under kProbeTimeLimit. A failed run's error (a run
// that hit the limit included) is returned unchanged; the caller uses the
// zero value (value_or) and logs the error.
[[nodiscard]] Result<int64_t> getCPUCores(CommandRunner& runner);
[[nodiscard]] Result<std::string> getCPUModel(CommandRunner& runner);
[[nodiscard]] Result<uint64_t> getTotalMemory(CommandRunner& runner);
[[nodiscard]] Result<uint64_t> getTotalDisk(CommandRunner& runner);
[[nodiscard]] Result<double> getCPUUsage(CommandRunner& runner);
[[nodiscard]] Result<double> getMemoryUsage(CommandRunner& runner);
[[nodiscard]] Result<double> getDiskUsage(CommandRunner& runner);
[[nodiscard]] Result<NetworkStats> getNetworkStats(CommandRunner& runner);
[[nodiscard]] Result<double> getLoadAverage(CommandRunner& runner);
[[nodiscard]] Result<uint64_t> getUptime(CommandRunner& runner);

}  // namespace kvmd
