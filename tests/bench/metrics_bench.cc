// One host snapshot (collectMetrics: ten probes, each an outside program)
// against its floor: the very same ten commands run back to back by a minimal
// posix_spawn loop that only reads their output. The two alternate, one of
// each per iteration, so a change of machine load hits both alike.
//
// Counters, per snapshot: wall time of each and their ratio; the process's own
// CPU time (RUSAGE_SELF, children excluded) of each, and of the same loop with
// standard error captured on a second pipe; the children's CPU time
// (RUSAGE_CHILDREN), which is the programs' cost and the same for both.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvm-daemon/host/metrics.h"
#include "kvm-daemon/runner/process_runner.h"
#include "tests/support/runner.h"

extern char** environ;

namespace kvmd {
namespace {

// The floor: spawn, read standard output to its end, reap. Standard error goes
// to /dev/null; nothing else is done. With stderrApart, standard error gets a
// pipe of its own that is drained beside standard output, as the daemon must:
// the least any runner that keeps the two apart can spend.
bool runBare(const Command& cmd, std::string& out, bool stderrApart) {
  int fds[2];
  int errFds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  if (stderrApart && ::pipe2(errFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (stderrApart) {
    ::posix_spawn_file_actions_adddup2(&fa, errFds[1], 2);
  } else {
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv{const_cast<char*>(cmd.program.c_str())};
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (stderrApart) ::close(errFds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (stderrApart) ::close(errFds[0]);
    return false;
  }
  out.clear();
  char buf[65536];
  if (!stderrApart) {
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  } else {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    while (p[0].fd >= 0 || p[1].fd >= 0) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          p[i].fd = -1;
        } else if (i == 0) {
          out.append(buf, static_cast<size_t>(n));
        }
      }
    }
    ::close(errFds[0]);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Cost {
  double wall = 0, self = 0, children = 0;
};

template <class F>
Cost measure(F&& f) {
  const double self0 = cpuSeconds(RUSAGE_SELF), child0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return Cost{std::chrono::duration<double>(t1 - t0).count(), cpuSeconds(RUSAGE_SELF) - self0,
              cpuSeconds(RUSAGE_CHILDREN) - child0};
}

void BM_HostSnapshotVsFloor(benchmark::State& state) {
  ProcessRunner runner;
  // The commands of one snapshot, as the probes run them on this machine.
  test::RecordingRunner recorder;
  (void)collectMetrics(recorder, "bench");
  const std::vector<Command> commands = recorder.commands();

  Cost snap, floor, apart;
  std::string out;
  size_t floorFailures = 0;
  for (auto _ : state) {
    Cost s = measure([&] { benchmark::DoNotOptimize(collectMetrics(runner, "bench")); });
    Cost f = measure([&] {
      for (const Command& c : commands) floorFailures += !runBare(c, out, false);
    });
    Cost a = measure([&] {
      for (const Command& c : commands) floorFailures += !runBare(c, out, true);
    });
    snap.wall += s.wall, snap.self += s.self, snap.children += s.children;
    floor.wall += f.wall, floor.self += f.self, floor.children += f.children;
    apart.wall += a.wall, apart.self += a.self, apart.children += a.children;
    state.SetIterationTime(s.wall);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["commands"] = static_cast<double>(commands.size());
  state.counters["snapshot_ms"] = snap.wall / n * 1e3;
  state.counters["floor_ms"] = floor.wall / n * 1e3;
  state.counters["wall_ratio"] = snap.wall / floor.wall;
  state.counters["self_cpu_ms"] = snap.self / n * 1e3;
  state.counters["floor_self_cpu_ms"] = floor.self / n * 1e3;
  state.counters["apart_self_cpu_ms"] = apart.self / n * 1e3;
  state.counters["children_cpu_ms"] = snap.children / n * 1e3;
  state.counters["floor_children_cpu_ms"] = floor.children / n * 1e3;
  if (floorFailures > 0) state.counters["floor_failed_runs"] = static_cast<double>(floorFailures);
}
BENCHMARK(BM_HostSnapshotVsFloor)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvmd
