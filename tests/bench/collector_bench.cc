// The KVM collector against whatever libvirt connection the environment
// names. BM_CollectorCycle: one cycle, its virsh calls in batches, with
// KVMD_BENCH_RUN_BY_RUN=1 one run each, with KVMD_BENCH_SESSION=1 through a
// kept session (started by that cycle). BM_CollectorMinute: cycles at the
// daemon's pace (each followed by its 2 s pause) for KVMD_BENCH_SECONDS
// (default 60), through a kept session or, with KVMD_BENCH_SESSION=0, fresh
// batches every cycle; it reports the CPU of this process and of the children
// it reaped (every virsh, the session included), and how many virsh
// processes it started. Its cycles store into an inventory slot that a
// stand-in for the heartbeats takes every KVMD_BENCH_INTERVAL seconds
// (default 5): the cycles are paced to it as the daemon's loop paces them,
// or with KVMD_BENCH_PACE=0 each followed by 2 s as before; it reports how
// many stored inventories a heartbeat carried and how old they were when
// taken. scripts/bench_collector.sh, scripts/bench_hypervisor.sh
// and scripts/bench_session.sh print them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/kvm/collector_pace.h"
#include "kvm-daemon/kvm/inventory_slot.h"
#include "kvm-daemon/runner/process_runner.h"

namespace kvmd {
namespace {

bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == value;
}

// The real runner, counting the virsh processes it starts.
class CountingRunner final : public CommandRunner {
 public:
  Result<std::string> run(const Command& cmd) override {
    count(cmd);
    return real_.run(cmd);
  }
  Status stream(const Command& cmd, OutputSink& sink) override {
    count(cmd);
    return real_.stream(cmd, sink);
  }
  Result<std::unique_ptr<Conversation>> converse(const Command& cmd) override {
    count(cmd);
    return real_.converse(cmd);
  }
  Result<std::string> lookPath(std::string_view name) override { return real_.lookPath(name); }

  std::atomic<size_t> virsh{0};

 private:
  void count(const Command& cmd) {
    if (cmd.program == kVirshProgram) ++virsh;
  }
  ProcessRunner real_;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// No statistics tool: every running domain takes the libvirt fallback.
CollectorSettings benchSettings() {
  CollectorSettings settings{.kvmStatsPath = "/nonexistent/kvm-stats"};
  if (envIs("KVMD_BENCH_RUN_BY_RUN", "1")) settings.batching = VirshBatching::kRunByRun;
  return settings;
}

void BM_CollectorCycle(benchmark::State& state) {
  if (std::getenv("LIBVIRT_DEFAULT_URI") == nullptr) {
    state.SkipWithError("needs LIBVIRT_DEFAULT_URI; run scripts/bench_collector.sh");
    return;
  }
  const char* expected = std::getenv("KVMD_BENCH_DOMAINS");
  ProcessRunner runner;
  MetricsCache cache;
  const CollectorSettings settings = benchSettings();
  std::optional<VirshSession> session;
  if (envIs("KVMD_BENCH_SESSION", "1")) session.emplace(runner);
  for (auto _ : state) {
    auto got = getKVMInstances(runner, cache, settings, session ? &*session : nullptr);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    if (expected != nullptr && got->size() != std::stoul(expected)) {
      state.SkipWithError("the cycle did not list every domain");
      return;
    }
    state.counters["domains"] = static_cast<double>(got->size());
  }
}
BENCHMARK(BM_CollectorCycle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CollectorMinute(benchmark::State& state) {
  if (std::getenv("LIBVIRT_DEFAULT_URI") == nullptr) {
    state.SkipWithError("needs LIBVIRT_DEFAULT_URI; run scripts/bench_session.sh");
    return;
  }
  const char* secondsText = std::getenv("KVMD_BENCH_SECONDS");
  const auto length = std::chrono::seconds(secondsText != nullptr ? std::stoi(secondsText) : 60);
  const bool kept = !envIs("KVMD_BENCH_SESSION", "0");
  CountingRunner runner;
  MetricsCache cache;
  const CollectorSettings settings = benchSettings();
  const char* intervalText = std::getenv("KVMD_BENCH_INTERVAL");
  const auto interval = std::chrono::seconds(intervalText != nullptr ? std::stoi(intervalText) : 5);
  const bool paced = !envIs("KVMD_BENCH_PACE", "0");
  size_t cycles = 0;
  size_t failed = 0;
  size_t carried = 0;
  size_t taken = 0;
  double ageSum = 0;
  double ageMax = 0;
  const double selfBefore = cpuSeconds(RUSAGE_SELF);
  const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    std::optional<VirshSession> session;
    if (kept) session.emplace(runner);
    InventorySlot slot;
    CollectorPace pace(interval);
    // The heartbeats: each takes the slot, as one does once its probes are done.
    std::jthread heartbeats([&](std::stop_token stop) {
      KVMInventory last;
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_until(next += interval);
        const InventorySlot::Stamp stamp = slot.stamp();
        KVMInventory now = slot.get();
        if (!stamp.stored) continue;
        const double age =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stamp.storedAt)
                .count();
        ++taken;
        ageSum += age;
        ageMax = std::max(ageMax, age);
        if (now != last) ++carried;
        last = std::move(now);
      }
    });
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      const auto start = std::chrono::steady_clock::now();
      auto got = getKVMInstances(runner, cache, settings, session ? &*session : nullptr);
      ++cycles;
      if (got) {
        slot.set(std::move(*got));
      } else {
        ++failed;
      }
      const auto ended = std::chrono::steady_clock::now();
      std::this_thread::sleep_until(paced ? pace.nextStart(start, ended, slot.lastTaken())
                                          : ended + kCollectorPause);
    }
    heartbeats.request_stop();
    // The session ends (and is reaped) here, so its CPU is among the children's.
  }
  state.counters["carried"] = static_cast<double>(carried);
  state.counters["mean_age_s"] = taken > 0 ? ageSum / static_cast<double>(taken) : 0;
  state.counters["max_age_s"] = ageMax;
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["virsh"] = static_cast<double>(runner.virsh.load());
  state.counters["self_cpu_s"] = cpuSeconds(RUSAGE_SELF) - selfBefore;
  state.counters["children_cpu_s"] = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
}
BENCHMARK(BM_CollectorMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvmd
