// One domain as virsh prints it, read on the tests' own terms, with the
// figures the daemon takes from virsh when the statistics tool gives none for
// the domain (the libvirt fallback): what the daemon must report for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/virsh_output.h"

namespace kvmd::test {

// Runs virsh with these arguments on the test's connection: its standard
// output, or "" after failing the test.
using VirshRun = std::function<std::string(std::vector<std::string>)>;

struct VirshView {
  std::string name, uuid, state, xml;
  uint64_t maxMemory = 0;  // KiB
  int64_t vcpus = 0;
  uint64_t cpuTime = 0;  // nanoseconds; 0 when dominfo shows none
  // Running domains only: the memory in use (KiB) and the byte counters summed
  // over every disk and interface.
  uint64_t memory = 0;
  uint64_t rd = 0, wr = 0, rx = 0, tx = 0;
};

// The memory in use of a running domain from its dommemstat output, as the
// daemon reads it: the guest's own figures (available less unused, "usable"
// standing in for an unused of 0 or none), when available is above 0 and not
// below unused; else the balloon's "actual"; else the maximum memory.
inline uint64_t fallbackMemory(const std::string& dommemstat, uint64_t maxMemory) {
  auto figure = [&](std::string_view label) -> std::optional<uint64_t> {
    auto r = row(dommemstat, std::string(label) + " ");
    if (r.size() < 2) return std::nullopt;
    return std::stoull(r[1]);
  };
  const std::optional<uint64_t> available = figure("available");
  std::optional<uint64_t> unused = figure("unused");
  if (unused.value_or(0) == 0) {
    if (auto usable = figure("usable")) unused = usable;
  }
  if (available.value_or(0) != 0 && unused.value_or(0) <= *available) {
    return *available - unused.value_or(0);
  }
  return figure("actual").value_or(maxMemory);
}

// `domain` (a UUID or a name) as virsh prints it.
inline VirshView virshView(const VirshRun& virsh, const std::string& domain) {
  VirshView v;
  // domname prints the name exactly, spaces included, then a line break.
  const std::string name = virsh({"domname", domain});
  v.name = name.substr(0, name.find('\n'));
  v.state = std::string(trim(virsh({"domstate", domain})));
  v.xml = virsh({"dumpxml", domain});
  const std::string info = virsh({"dominfo", domain});
  v.uuid = row(info, "UUID:").at(1);
  v.maxMemory = std::stoull(row(info, "Max memory:").at(2));
  v.vcpus = std::stoll(row(info, "CPU(s):").at(1));
  if (auto cpu = row(info, "CPU time:"); !cpu.empty()) {
    const std::string& t = cpu.at(2);
    EXPECT_TRUE(t.ends_with("s")) << t;
    v.cpuTime = static_cast<uint64_t>(std::stod(t.substr(0, t.size() - 1)) * 1e9);
  }
  if (v.state != "running") return v;

  v.memory = fallbackMemory(virsh({"dommemstat", domain}), v.maxMemory);
  for (const auto& disk : tableRows(virsh({"domblklist", domain, "--details"}))) {
    if (disk.size() < 3 || disk[2] == "-") continue;
    const std::string stat = virsh({"domblkstat", domain, disk[2]});
    v.rd += counter(stat, "rd_bytes");
    v.wr += counter(stat, "wr_bytes");
  }
  for (const auto& iface : tableRows(virsh({"domiflist", domain}))) {
    if (iface[0] == "-") continue;
    const std::string stat = virsh({"domifstat", domain, iface[0]});
    v.rx += counter(stat, "rx_bytes");
    v.tx += counter(stat, "tx_bytes");
  }
  return v;
}

}  // namespace kvmd::test
