// The tool on a real hypervisor (the guests of tests/hypervisor/setup.sh:
// kvmd-run running with disks and a NIC, kvmd-paused, kvmd-off), checked
// against `virsh domstats --raw` samples taken just before and just after its
// run. Runs only when KVMD_HYPERVISOR_URI names the connection.
//
// The tool's two samples lie inside the window of the two virsh samples, so
// its counters' gains are bounded by the window's without any guessed
// tolerance: the gain between its samples is at most the window's, and at
// least the window's less what the time outside its interval could add.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

#include "common/numbers.h"
#include "common/text.h"
#include "kvm-daemon/kvm/kvm_stats.h"
#include "kvm-daemon/runner/process_runner.h"
#include "kvm-stats/figures.h"
#include "tests/support/hypervisor.h"
#include "tests/support/virsh_output.h"

namespace kvmd::stats {
namespace {

constexpr int64_t kInterval = 2;
// How far the tool's own measured interval may stray from the one asked for:
// half the difference of its two bulk calls' durations, a few milliseconds.
constexpr double kIntervalSlack = 0.05;

using Raw = test::RawStats;
using test::rawNumber;
using test::rawStats;

struct Timed {
  Raw values;
  double at;  // monotonic seconds, midway through the virsh run
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string virsh(const std::string& uri, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", uri});
  ProcessRunner runner;
  auto out = runner.run(Command{"virsh", args, std::nullopt});
  EXPECT_TRUE(out.has_value()) << "virsh " << args[2] << ": " << out.error().message();
  return out.value_or("");
}

Timed domstats(const std::string& uri, const std::string& uuid) {
  const double t0 = now();
  const std::string out = virsh(uri, {"domstats", "--raw", uuid});
  return Timed{rawStats(out), (t0 + now()) / 2};
}

// The domain as the tool's arithmetic reads it, from one virsh sample.
DomainSample fromRaw(const Raw& r) {
  DomainSample s;
  auto opt = [&r](const std::string& key) -> std::optional<uint64_t> {
    auto it = r.find(key);
    if (it == r.end()) return std::nullopt;
    auto v = parseUnsigned(it->second);
    return v ? std::optional<uint64_t>(*v) : std::nullopt;
  };
  s.balloonCurrentKiB = opt("balloon.current");
  s.maxMemoryKiB = opt("balloon.maximum");
  s.availableKiB = opt("balloon.available");
  s.unusedKiB = opt("balloon.unused");
  s.usableKiB = opt("balloon.usable");
  std::vector<DiskSize> disks;
  for (uint64_t i = 0, n = opt("block.count").value_or(0); i < n; ++i) {
    const std::string p = "block." + std::to_string(i) + ".";
    disks.push_back({p, opt(p + "allocation"), opt(p + "capacity")});
  }
  s.disks = disks;
  return s;
}

uint64_t netSum(const Raw& r, const std::string& leaf) {
  uint64_t sum = 0;
  for (uint64_t i = 0, n = rawNumber(r, "net.count"); i < n; ++i) {
    sum += rawNumber(r, "net." + std::to_string(i) + "." + leaf);
  }
  return sum;
}

using test::HypervisorTest;

TEST_F(HypervisorTest, FiguresAgreeWithVirshAroundTheRun) {
  const std::string uuid(trim(virsh(uri(), {"domuuid", "kvmd-run"})));
  ASSERT_FALSE(uuid.empty());

  const Timed before = domstats(uri(), uuid);
  ProcessRunner runner;
  auto out = runner.run(
      Command{"env",
              {"LIBVIRT_DEFAULT_URI=" + uri(),
               "KVM_STATS_INTERVAL_SECONDS=" + std::to_string(kInterval), KVM_STATS_BINARY},
              std::nullopt});
  const Timed after = domstats(uri(), uuid);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto doc = parseKVMStatsDocument(*out);
  ASSERT_TRUE(doc.has_value()) << doc.error().message() << "\n" << *out;

  std::map<std::string, schema::StatsEntry> byName;
  for (const auto& e : doc->results) byName[e.vm] = e;
  ASSERT_TRUE(byName.contains("kvmd-run")) << *out;
  const schema::StatsEntry& run = byName["kvmd-run"];
  EXPECT_EQ(run.status, "OK") << *out;
  // The paused and the shut-off guest take no statistics path in the daemon.
  // A paused guest's QEMU still spends a little CPU time, which the entry may
  // show; a shut-off one has no counters of its own.
  for (const char* name : {"kvmd-paused", "kvmd-off"}) {
    ASSERT_TRUE(byName.contains(name)) << *out;
    EXPECT_EQ(byName[name].status, "not running") << name;
  }
  EXPECT_FALSE(byName["kvmd-off"].cpuPercent.has_value());
  EXPECT_FALSE(byName["kvmd-off"].ramPercent.has_value());
  EXPECT_FALSE(byName["kvmd-off"].rxBps.has_value());

  const double window = after.at - before.at;
  const double innerLow = kInterval - kIntervalSlack;
  const double innerHigh = kInterval + kIntervalSlack;
  const double vcpus = static_cast<double>(rawNumber(after.values, "vcpu.current"));
  ASSERT_GT(vcpus, 0);

  // CPU: gained CPU seconds between the tool's samples.
  ASSERT_TRUE(run.cpuPercent.has_value());
  const double outerGain = static_cast<double>(rawNumber(after.values, "cpu.time") -
                                               rawNumber(before.values, "cpu.time")) /
                           1e9;
  const double innerGainHigh = *run.cpuPercent / 100 * innerHigh * vcpus;
  const double innerGainLow = *run.cpuPercent / 100 * innerLow * vcpus;
  EXPECT_LE(innerGainLow, outerGain + 1e-3) << "window " << window << " s";
  EXPECT_GE(innerGainHigh, outerGain - (window - innerLow) * vcpus - 1e-3) << "window " << window;

  // Bytes: no more than the window's own counters gained; none when they
  // gained none.
  for (const auto& [leaf, figure] : {std::pair{"rx.bytes", run.rxBps}, {"tx.bytes", run.txBps}}) {
    SCOPED_TRACE(leaf);
    ASSERT_TRUE(figure.has_value());
    const double gained =
        static_cast<double>(netSum(after.values, leaf) - netSum(before.values, leaf));
    EXPECT_LE(*figure * innerLow, gained + 1);
    if (gained == 0) {
      EXPECT_EQ(*figure, 0);
    }
  }

  // Sizes: exactly what libvirt reports, when they did not change during the
  // run (a guest writing to its disk moves qcow2's allocation).
  const DomainSample b = fromRaw(before.values);
  const DomainSample a = fromRaw(after.values);
  const std::tuple<const char*, std::optional<double>, std::optional<double>, std::optional<double>>
      sizes[] = {{"disk", diskPercent(*b.disks), diskPercent(*a.disks), run.diskPercent},
                 {"ram", ramPercent(b), ramPercent(a), run.ramPercent}};
  for (const auto& [what, sizeBefore, sizeAfter, figure] : sizes) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(sizeBefore.has_value() && sizeAfter.has_value());
    ASSERT_TRUE(figure.has_value());
    if (sizeBefore == sizeAfter) {
      EXPECT_EQ(*figure, *sizeAfter);
    } else {
      EXPECT_GE(*figure, std::min(*sizeBefore, *sizeAfter));
      EXPECT_LE(*figure, std::max(*sizeBefore, *sizeAfter));
    }
  }
  EXPECT_GT(*run.diskPercent, 0) << "a guest's disk holds something";
}

}  // namespace
}  // namespace kvmd::stats
