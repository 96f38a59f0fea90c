// What one domain looked like at one sample, and the arithmetic that turns two
// samples into the figures the daemon reads. Pure functions: nothing here talks
// to libvirt, so every rule can be tried on made-up counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema/kvm_stats_document.h"

namespace kvmd::stats {

// libvirt's domain states, by their numbers in its API (checked against the
// library's own constants where the sampler reads them).
enum class DomainState : int {
  kNoState = 0,
  kRunning = 1,
  kBlocked = 2,
  kPaused = 3,
  kShutdown = 4,
  kShutOff = 5,
  kCrashed = 6,
  kPMSuspended = 7,
};

struct InterfaceCounters {
  std::string name;
  std::optional<uint64_t> rxBytes;
  std::optional<uint64_t> txBytes;
};

struct DiskSize {
  std::string name;
  std::optional<uint64_t> allocation;  // bytes
  std::optional<uint64_t> capacity;    // bytes
};

// One domain as one sample saw it. A counter libvirt did not give stays empty.
struct DomainSample {
  std::string name;
  std::string uuid;  // the domain's identity across the two samples
  std::optional<DomainState> state;
  // The running instance's ID; empty for an inactive domain. A different ID in
  // the second sample means the domain was started anew in between.
  std::optional<unsigned> id;
  // Monotonic time at which this domain's counters were read.
  std::chrono::nanoseconds readAt{0};

  std::optional<uint64_t> cpuTimeNs;
  std::optional<uint64_t> vcpus;
  std::optional<uint64_t> maxMemoryKiB;
  std::optional<uint64_t> balloonCurrentKiB;
  // The guest's own memory figures (balloon driver inside the guest).
  std::optional<uint64_t> availableKiB;
  std::optional<uint64_t> unusedKiB;
  std::optional<uint64_t> usableKiB;
  // Empty when the interfaces or disks could not be read at all.
  std::optional<std::vector<InterfaceCounters>> interfaces;
  std::optional<std::vector<DiskSize>> disks;

  // Not empty when libvirt refused this domain's statistics: its message.
  std::string error;
};

// One domain's entry of the document; an absent figure is left out of it.
using schema::StatsEntry;

// CPU time gained ÷ (elapsed × vCPUs) × 100, held to 0..100. Nothing for a
// counter that went backwards, no elapsed time or no vCPU.
[[nodiscard]] std::optional<double> cpuPercent(uint64_t before, uint64_t after,
                                               std::chrono::nanoseconds elapsed, uint64_t vcpus);

// Memory in use, in KiB: the guest's own figures as the daemon reads them
// (schema/guest_memory.h), else the balloon's current size.
[[nodiscard]] std::optional<uint64_t> memoryInUseKiB(const DomainSample& s);

// Memory in use ÷ maximum memory × 100, held to 0..100.
[[nodiscard]] std::optional<double> ramPercent(const DomainSample& s);

// Allocation ÷ capacity × 100 over the disks that report both, held to 0..100
// (a qcow2 file's metadata can take it past its virtual size).
[[nodiscard]] std::optional<double> diskPercent(const std::vector<DiskSize>& disks);

struct ByteRates {
  std::optional<double> rx;
  std::optional<double> tx;
};

// Bytes gained ÷ elapsed seconds, summed over the interfaces. The two samples
// must list the same interfaces; one counter going backwards or missing takes
// that direction's figure away.
[[nodiscard]] ByteRates byteRates(const std::vector<InterfaceCounters>& before,
                                  const std::vector<InterfaceCounters>& after,
                                  std::chrono::nanoseconds elapsed);

// One domain's entry from its two samples; either may be missing (the domain
// appeared or vanished in between).
[[nodiscard]] StatsEntry makeEntry(const DomainSample* first, const DomainSample* second);

// The entries in the second sample's order, then the domains that vanished in
// the first sample's order. Samples are matched by UUID.
[[nodiscard]] std::vector<StatsEntry> makeEntries(const std::vector<DomainSample>& first,
                                                  const std::vector<DomainSample>& second);

}  // namespace kvmd::stats
