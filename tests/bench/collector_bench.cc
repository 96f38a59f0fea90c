// The KVM collector against whatever libvirt connection the environment
// names. BM_CollectorCycle: one cycle, its virsh calls in batches, with
// KVMD_BENCH_RUN_BY_RUN=1 one run each, with KVMD_BENCH_SESSION=1 through a
// kept session (started by that cycle). BM_CollectorMinute: cycles at the
// daemon's pace (each followed by its 2 s pause) for KVMD_BENCH_SECONDS
// (default 60), through a kept session or, with KVMD_BENCH_SESSION=0, fresh
// batches every cycle; it reports the CPU of this process and of the children
// it reaped (every virsh, the session included), and how many virsh
// processes it started. scripts/bench_collector.sh, scripts/bench_hypervisor.sh
// and scripts/bench_session.sh print them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kvm-daemon/runner/process_runner.h"
#include "kvm-daemon/kvm/collector.h"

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
  settings.batched = !envIs("KVMD_BENCH_RUN_BY_RUN", "1");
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
  size_t cycles = 0;
  size_t failed = 0;
  const double selfBefore = cpuSeconds(RUSAGE_SELF);
  const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    std::optional<VirshSession> session;
    if (kept) session.emplace(runner);
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      auto got = getKVMInstances(runner, cache, settings, session ? &*session : nullptr);
      ++cycles;
      if (!got) ++failed;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    // The session ends (and is reaped) here, so its CPU is among the children's.
  }
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["virsh"] = static_cast<double>(runner.virsh.load());
  state.counters["self_cpu_s"] = cpuSeconds(RUSAGE_SELF) - selfBefore;
  state.counters["children_cpu_s"] = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
}
BENCHMARK(BM_CollectorMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvmd
