// The live-children table and the handler of the terminating signals. The
// handler only loads and stores atomics and calls clock_gettime, kill,
// sigaction and raise, all safe in a signal handler, and sched_yield, a bare
// system call.
#include "kvm-daemon/runner/live_children.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace kvmd {
namespace {

static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// The heartbeat thread runs one child at a time and the collector two at most
// (the statistics tool beside virsh, or two virsh batches on a large host);
// the rest is room for children left behind after their kill (at most
// kMostLeftBehind, see child_reaper.h).
constexpr size_t kSlots = 64;

std::array<std::atomic<pid_t>, kSlots> g_live{};
// Set before the table is read for the kill: no child starts from then on,
// and one recorded after that read is killed by whoever records it.
std::atomic<bool> g_ending{false};
// How many threads are inside a ChildStart bracket.
std::atomic<int> g_starting{0};

constexpr std::array<int, 3> kEndingSignals{SIGTERM, SIGINT, SIGHUP};

sigset_t endingSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : kEndingSignals) ::sigaddset(&set, sig);
  return set;
}

// How long the ending waits for starts under way. A start takes no lock and
// the threads making one block the signals (so this never runs in one of
// them): it ends within a moment, unless the kernel holds the new child in
// its exec (a program on a hung mount), which must not hold up the ending.
constexpr long kStartWaitNs = 1'000'000'000;

long long monotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Every child started before the ending began is in the table once the last
// bracket has closed.
void killLiveChildren() {
  g_ending.store(true);
  const long long until = monotonicNs() + kStartWaitNs;
  while (g_starting.load() != 0 && monotonicNs() < until) ::sched_yield();
  for (std::atomic<pid_t>& slot : g_live) {
    pid_t target = slot.load();
    if (target != 0) ::kill(target, SIGKILL);
  }
}

void endChildrenAndDie(int sig) {
  killLiveChildren();
  // The signal is blocked while its handler runs: raised now, it is taken
  // with the default action (the end of the process) as soon as this returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

ChildStart::ChildStart() {
  const sigset_t ending = endingSignals();
  ::pthread_sigmask(SIG_BLOCK, &ending, &oldMask_);
  g_starting.fetch_add(1);
  allowed_ = !g_ending.load();
}

ChildStart::~ChildStart() {
  g_starting.fetch_sub(1);
  // A signal that came meanwhile is taken here, in this thread or another.
  ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

void ChildStart::record(pid_t target) {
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

bool liveChildrenEnding() { return g_ending.load(); }

bool endChildrenOnTerminationSignals() {
  struct sigaction handler {};
  handler.sa_handler = endChildrenAndDie;
  // One ending at a time: the other terminating signals wait for this one.
  handler.sa_mask = endingSignals();
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) return false;
    if (old.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &handler, nullptr) != 0) return false;
  }
  return true;
}

void endLiveChildrenAndExit(int status) {
  // A terminating signal now would end the children alike, then the process
  // by the signal; either way none outlives it.
  killLiveChildren();
  ::_exit(status);
}

}  // namespace kvmd
