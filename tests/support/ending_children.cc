// kvmd-ending-children: the moments at which a process ends the programs it
// runs, each staged in a process of its own, since the ending ends the
// process too. The children's numbers go to FILE, for the test to check that
// they ended. Modes:
//   signal-at-start FILE  SIGTERM comes while a child is started: after
//                         posix_spawn has returned and before the child is
//                         recorded, the signal's handler already running in
//                         the main thread. Dies by SIGTERM.
//   give-up FILE          gives up on a thread whose bounded run hangs with a
//                         background child in its group, as the snapshot
//                         command gives up on its cycle. Exits with status 1.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "kvm-daemon/runner/child_kernel.h"
#include "kvm-daemon/runner/command.h"
#include "kvm-daemon/runner/live_children.h"
#include "kvm-daemon/runner/process_runner.h"
#include "kvm-daemon/runner/spawn.h"

namespace {

using namespace std::chrono_literals;

const char* g_file = nullptr;

// A kernel whose terminating signal comes in the spawning thread, between
// posix_spawn and the child's record.
class SignalAtStart final : public kvmd::ChildKernel {
 public:
  void started(pid_t pid) override {
    const std::string line = std::to_string(pid) + "\n";
    int fd = ::open(g_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
    ::kill(::getpid(), SIGTERM);
    // The handler runs in a thread that takes the signal, never in this one.
    while (!kvmd::liveChildrenEnding()) ::sched_yield();
  }
};

void runHung(kvmd::Command cmd, kvmd::ChildKernel& kernel = kvmd::ChildKernel::real()) {
  std::thread([cmd = std::move(cmd), &kernel] {
    kvmd::ProcessRunner runner(kernel);
    (void)runner.run(cmd);
  }).detach();
}

bool hasLine(const char* file) {
  std::ifstream in(file);
  std::string line;
  return std::getline(in, line) && in.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  g_file = argv[2];
  if (!kvmd::endChildrenOnTerminationSignals()) return 2;
  if (std::strcmp(argv[1], "signal-at-start") == 0) {
    static SignalAtStart kernel;
    runHung(kvmd::Command{"sleep", {"300"}, 1min}, kernel);
    // The main thread takes the signal.
    for (;;) ::pause();
  }
  if (std::strcmp(argv[1], "give-up") == 0) {
    kvmd::Command cmd =
        kvmd::shellCommand("sleep 300 & echo $$ $! > " + std::string(g_file) + "; wait");
    cmd.timeLimit = 1min;
    runHung(cmd);
    while (!hasLine(g_file)) std::this_thread::sleep_for(10ms);
    kvmd::endLiveChildrenAndExit(1);
  }
  return 2;
}
