// kvm-stats: samples every libvirt domain twice, the interval apart, and
// prints one JSON document with each domain's load figures for kvm-daemon.
//
// Two threads: the main thread does all the sampling; a second one runs
// libvirt's event loop so that the connection's keepalive notices a libvirt
// daemon that stopped answering. A timer bounds the whole run besides, since
// a daemon that answers keepalives can still sit on a call.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include "common/log.h"
#include "common/retry_interrupted.h"
#include "common/version.h"
#include "kvm-stats/document.h"
#include "kvm-stats/figures.h"
#include "kvm-stats/sampler.h"
#include "kvm-stats/settings.h"

namespace {

using namespace kvmd::stats;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeLimit = 3;

// Where the tool's own line goes: standard error, kept apart from what
// libvirt and libxml2 print on descriptor 2 by themselves.
int gErrorFd = STDERR_FILENO;

// Everything the tool says on standard error is one line with this prefix.
void fail(std::string_view message) {
  std::string line = "kvm-stats: ";
  line += message;
  line += '\n';
  // Nothing to do if standard error is gone.
  [[maybe_unused]] ssize_t n = ::write(gErrorFd, line.data(), line.size());
}

// libxml2 prints parse warnings of its own ("I/O warning : failed to load
// external entity") and libvirt its warnings, beside the error each call
// returns: the tool's one line must stand alone. Unless the operator asked
// libvirt for its log, descriptor 2 goes to /dev/null and the tool keeps a
// copy of the real standard error for itself.
void quietStandardError() {
  if (std::getenv("LIBVIRT_DEBUG") != nullptr || std::getenv("LIBVIRT_LOG_OUTPUTS") != nullptr) {
    return;
  }
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDERR_FILENO) < 0) {
    if (null >= 0) close(null);
    close(saved);
    return;
  }
  close(null);
  gErrorFd = saved;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = kvmd::retryInterrupted([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// libvirt's allowance beyond the interval. The tests' copy of the tool, built
// beside it and never installed, has a second in place of twenty, so that a
// test of a silent libvirt waits two seconds for the time limit, not 21.
#ifdef KVM_STATS_LIBVIRT_ALLOWANCE_SECONDS
constexpr std::chrono::seconds kAllowance{KVM_STATS_LIBVIRT_ALLOWANCE_SECONDS};
#else
constexpr std::chrono::seconds kAllowance = kLibvirtAllowance;
#endif

// The time limit's line, formatted before the timer is armed: the handler may
// only write and leave.
char gTimeLimitLine[128];
size_t gTimeLimitLen = 0;

void onTimeLimit(int) {
  [[maybe_unused]] ssize_t n = ::write(gErrorFd, gTimeLimitLine, gTimeLimitLen);
  _exit(kExitTimeLimit);
}

void armTimeLimit(std::chrono::seconds limit) {
  const std::string line =
      "kvm-stats: libvirt did not answer within " + std::to_string(limit.count()) + "s\n";
  gTimeLimitLen = std::min(line.size(), sizeof gTimeLimitLine);
  std::memcpy(gTimeLimitLine, line.data(), gTimeLimitLen);
  struct sigaction sa {};
  sa.sa_handler = onTimeLimit;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  alarm(static_cast<unsigned>(limit.count()));
}

// libvirt's own printing of every error would add lines of its own.
void quietErrors(void*, virErrorPtr) {}

// libvirt's default event loop on a thread of its own; it serves the
// keepalive of remote connections. Stopped and joined before the process ends.
class EventLoop {
 public:
  EventLoop() {
    if (virEventRegisterDefaultImpl() < 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (virEventRunDefaultImpl() < 0) break;
      }
    });
  }
  ~EventLoop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    // A timer that fires at once wakes the loop from its poll.
    const int timer = virEventAddTimeout(
        0, [](int, void*) {}, nullptr, nullptr);
    thread_.join();
    if (timer >= 0) virEventRemoveTimeout(timer);
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ConnectionClose {
  void operator()(virConnectPtr c) const { virConnectClose(c); }
};

std::chrono::nanoseconds monotonicNow() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

int run(const Settings& settings) {
  signal(SIGPIPE, SIG_IGN);
  quietStandardError();
  armTimeLimit(runLimit(settings.intervalSeconds, kAllowance));

  if (virInitialize() < 0) {
    fail("failed to initialise libvirt");
    return kExitFailure;
  }
  virSetErrorFunc(nullptr, quietErrors);
  EventLoop loop;

  // NULL: LIBVIRT_DEFAULT_URI, else libvirt's own default.
  std::unique_ptr<virConnect, ConnectionClose> conn(virConnectOpenReadOnly(nullptr));
  if (!conn) {
    fail("failed to connect to libvirt: " + lastLibvirtError());
    return kExitFailure;
  }
  // A ping every 5 s, given up after 3 unanswered: a dead connection is closed
  // and its pending call fails after about 20 s. Drivers without a remote
  // daemon have no keepalive and need none.
  if (virConnectSetKeepAlive(conn.get(), 5, 3) < 0) virResetLastError();

  Sampler sampler(conn.get(), monotonicNow);
  const auto start = std::chrono::steady_clock::now();
  auto first = sampler.take(false);
  if (!first) {
    fail(first.error().message());
    return kExitFailure;
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(settings.intervalSeconds));
  auto second = sampler.take(true);
  if (!second) {
    fail(second.error().message());
    return kExitFailure;
  }

  Document doc;
  doc.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  doc.intervalSeconds = settings.intervalSeconds;
  doc.results = makeEntries(*first, *second);
  auto text = writeDocument(doc);
  if (!text) {
    fail("failed to write the document: " + text.error().message());
    return kExitFailure;
  }
  text->push_back('\n');
  if (!writeAll(STDOUT_FILENO, *text)) {
    fail(std::string("failed to write the document: ") + std::strerror(errno));
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Started with a standard descriptor closed, the tool would see libvirt's
  // socket or event pipe take its number and write the document into it.
  if (!kvmd::openStandardDescriptors()) return kExitFailure;

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* interval = std::getenv(std::string(kIntervalVariable).c_str());
  auto settings = parseSettings(
      args, interval != nullptr ? std::optional<std::string_view>(interval) : std::nullopt);
  if (!settings) {
    fail(settings.error().message());
    return kExitUsage;
  }
  switch (settings->action) {
    case Settings::Action::kHelp: return writeAll(STDOUT_FILENO, usageText()) ? 0 : kExitFailure;
    case Settings::Action::kVersion:
      return writeAll(STDOUT_FILENO, "kvm-stats " + std::string(kvmd::kVersion) +
                                         " (commit: " + std::string(kvmd::kCommit) + ")\n")
                 ? 0
                 : kExitFailure;
    case Settings::Action::kRun: break;
  }
  return run(*settings);
}
