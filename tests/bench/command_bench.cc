// What a run costs the daemon's memory when its program prints without end:
// the runner against `yes` and against 1 GiB of zeros, through the default
// output limit. Run alone in a fresh process (scripts/bench.sh does), the
// process's peak RSS (VmHWM) before the first run is the floor, and its growth
// is what such runs cost at most.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "kvm-daemon/runner/process_runner.h"

namespace kvmd {
namespace {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), 0 when unreadable.
double statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void BM_RunnerEndlessOutput(benchmark::State& state) {
  ProcessRunner runner;
  const double hwmBefore = statusKiB("VmHWM");
  size_t failures = 0;
  std::string lastError;
  for (auto _ : state) {
    for (const char* snippet : {"yes", "head -c 1G /dev/zero"}) {
      for (bool bounded : {false, true}) {
        Command cmd = shellCommand(snippet);
        if (bounded) cmd.timeLimit = std::chrono::minutes(1);
        auto r = runner.run(cmd);
        if (r.has_value()) {
          ++failures;  // such an output must never be taken
        } else {
          lastError = r.error().message();
        }
      }
    }
  }
  const double hwmAfter = statusKiB("VmHWM");
  state.counters["limit_kib"] = static_cast<double>(kDefaultOutputLimit) / 1024;
  state.counters["hwm_before_kib"] = hwmBefore;
  state.counters["hwm_after_kib"] = hwmAfter;
  state.counters["hwm_growth_kib"] = hwmAfter - hwmBefore;
  state.counters["runs"] = static_cast<double>(state.iterations() * 4);
  if (failures > 0) state.counters["taken_whole"] = static_cast<double>(failures);
  state.SetLabel(lastError);
}
BENCHMARK(BM_RunnerEndlessOutput)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvmd
