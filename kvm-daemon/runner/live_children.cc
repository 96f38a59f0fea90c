// The live-children table and the handler of the terminating signals. The
// handler only loads atomics and calls kill, sigaction and raise, all safe in
// a signal handler.
#include "kvm-daemon/runner/live_children.h"

#include <signal.h>

#include <array>
#include <atomic>

namespace kvmd {
namespace {

static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The heartbeat thread runs one child at a time and the collector two at most
// (the statistics tool beside virsh, or two virsh batches on a large host);
// the rest is room for children left behind after their kill (at most
// kMostLeftBehind, see child_reaper.h).
constexpr size_t kSlots = 64;

std::array<std::atomic<pid_t>, kSlots> g_live{};
// Set by the handler before it reads the table: a child recorded after that
// read is killed by whoever records it.
std::atomic<bool> g_ending{false};

constexpr std::array<int, 3> kEndingSignals{SIGTERM, SIGINT, SIGHUP};

void endChildrenAndDie(int sig) {
  g_ending.store(true);
  for (std::atomic<pid_t>& slot : g_live) {
    pid_t target = slot.load();
    if (target != 0) ::kill(target, SIGKILL);
  }
  // The signal is blocked while its handler runs: raised now, it is taken
  // with the default action (the end of the process) as soon as this returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

void addLiveChild(pid_t target) {
  for (std::atomic<pid_t>& slot : g_live) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, target)) break;
  }
  if (g_ending.load()) ::kill(target, SIGKILL);
}

void removeLiveChild(pid_t target) {
  for (std::atomic<pid_t>& slot : g_live) {
    pid_t expected = target;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

int liveChildCount() {
  int n = 0;
  for (const std::atomic<pid_t>& slot : g_live) n += slot.load() != 0 ? 1 : 0;
  return n;
}

bool endChildrenOnTerminationSignals() {
  struct sigaction handler {};
  handler.sa_handler = endChildrenAndDie;
  // One ending at a time: the other terminating signals wait for this one.
  ::sigemptyset(&handler.sa_mask);
  for (int sig : kEndingSignals) ::sigaddset(&handler.sa_mask, sig);
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) return false;
    if (old.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &handler, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace kvmd
