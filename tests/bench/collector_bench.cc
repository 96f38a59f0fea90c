// One KVM collection cycle against whatever libvirt connection the environment
// names, its virsh calls in batches or, with KVMD_BENCH_RUN_BY_RUN=1, one run
// each. scripts/bench_collector.sh (libvirt's test driver) and
// scripts/bench_hypervisor.sh (the real hypervisor) compare the two.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kvm-daemon/runner/process_runner.h"
#include "kvm-daemon/kvm/collector.h"

namespace kvmd {
namespace {

void BM_CollectorCycle(benchmark::State& state) {
  if (std::getenv("LIBVIRT_DEFAULT_URI") == nullptr) {
    state.SkipWithError("needs LIBVIRT_DEFAULT_URI; run scripts/bench_collector.sh");
    return;
  }
  const char* expected = std::getenv("KVMD_BENCH_DOMAINS");
  ProcessRunner runner;
  MetricsCache cache;
  // No statistics tool: every running domain takes the libvirt fallback.
  CollectorSettings settings{.statsToolPath = "/nonexistent/kvm-stats"};
  const char* byRun = std::getenv("KVMD_BENCH_RUN_BY_RUN");
  settings.batched = byRun == nullptr || std::string(byRun) != "1";
  for (auto _ : state) {
    auto got = getKVMInstances(runner, cache, settings);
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

}  // namespace
}  // namespace kvmd
