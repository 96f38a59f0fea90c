// The soak: the built daemon, one heartbeat a second, against a panel that
// answers 200, 500, slowly, not at all (port closed) and by hanging up, in
// turn, and a host of 50 domains whose virsh now and then fails, dies, dawdles,
// prints garbage or floods its standard error. Watched from outside through
// /proc: descriptors, threads, children and memory must stay flat after the
// warm-up, and every heartbeat must be accounted for, received by the panel or
// logged as failed.
//
// The measured run after the warm-up lasts until the panel has gone through
// every phase and two more inventories have come through, or, when
// SOAK_SECONDS is set, that many seconds: scripts/soak.sh runs it for hours.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/panel/daemon_process.h"
#include "tests/support/files.h"
#include "tests/support/hidden_stats_tool.h"
#include "tests/support/soak/flaky_panel.h"
#include "tests/support/soak/heartbeat_ledger.h"
#include "tests/support/soak/proc_watch.h"

namespace kvmd::soak {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kDomains = 50;
// Each of the panel's phases lasts two heartbeats.
constexpr auto kPhase = 2000ms;
// One whole round of the panel's phases, the least the warm-up and the
// measured run each last: the peaks taken during the warm-up have seen every
// kind of answer, and so has the run measured against them.
constexpr double kRound =
    std::size(FlakyPanel::kRound) * std::chrono::duration<double>(kPhase).count();
// Beyond these the machine is too slow for the soak to mean anything; CTest
// gives the whole test 300 s.
constexpr double kLongestWarmUp = 120;
constexpr double kLongestMeasuredRun = 60;
// Under a sanitizer the allocator holds freed memory back on purpose (ASan's
// quarantine), so memory says nothing there; everything else still counts.
// GCC tells through __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang
// through __has_feature.
#if defined(__has_feature)
#define KVMD_SOAK_HAS_FEATURE(x) __has_feature(x)
#else
#define KVMD_SOAK_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    KVMD_SOAK_HAS_FEATURE(address_sanitizer) || KVMD_SOAK_HAS_FEATURE(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// How far memory may rise above its warm-up peak: the allocator settling, not
// a leak. A leak of one heartbeat body per failure crosses it within minutes.
constexpr int64_t kRssAnonAllowanceKiB = 512;
constexpr int64_t kRssAllowanceKiB = 1024;
// Two children at most, one per thread: here the collector never runs two at
// once (the statistics tool is not installed, and 50 domains fit one batch).
// Each holds the daemon's ends of two pipes, and both pipes' write ends too
// while the child is being started. Pipes the daemon inherited from whoever
// started the test come on top.
constexpr int kMostPipes = 8;
// curl's wake-up pair, the panel connection, and one more while curl
// replaces a connection the panel closed.
constexpr int kMostSockets = 4;

double envSeconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  return (end != v && *end == '\0' && d > 0) ? d : fallback;
}

std::string tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at);
}

std::string joined(const std::vector<std::string>& items, size_t most = 40) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < most; ++i) out += "\n  " + items[i];
  if (items.size() > most) out += "\n  ... and " + std::to_string(items.size() - most) + " more";
  return out;
}

std::string describe(const ProcSample& s) {
  return "t=" + std::to_string(static_cast<int>(s.seconds)) + "s fds=" + std::to_string(s.fds) +
         " (pipes " + std::to_string(s.pipes) + ", sockets " + std::to_string(s.sockets) +
         ", other " + std::to_string(s.otherFds) + ") threads=" + std::to_string(s.threads) +
         " children=" + std::to_string(s.children) + " VmRSS=" + std::to_string(s.rssKiB) +
         " KiB RssAnon=" + std::to_string(s.rssAnonKiB) + " KiB";
}

size_t countLines(const std::vector<std::string>& log, std::string_view prefix) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& m) {
    return std::string_view(m).starts_with(prefix);
  }));
}

// The sample with the largest value of f among those taken from `from` to `to`
// seconds (both included).
template <class F>
const ProcSample* peak(const std::vector<ProcSample>& samples, double from, double to, F f) {
  const ProcSample* best = nullptr;
  for (const ProcSample& s : samples) {
    if (!s.alive || s.seconds < from || s.seconds > to) continue;
    if (best == nullptr || f(s) > f(*best)) best = &s;
  }
  return best;
}

TEST(SoakTest, DaemonStaysFlatAndAccountsForEveryHeartbeat) {
  // 0: until every phase and two more inventories were seen.
  const double seconds = envSeconds("SOAK_SECONDS", 0);

  const test::TempDir tmpDir("kvmd-soak");
  const std::string tmp = tmpDir.path().string();

  // Definitions of a realistic size: about 2 KB each.
  {
    std::ofstream pad(tmp + "/xml-pad");
    for (int i = 0; i < 24; ++i) {
      pad << "  <disk type='file' device='disk'><source file='/var/lib/libvirt/images/d" << i
          << ".qcow2'/><target dev='vd" << char('a' + i) << "'/></disk>\n";
    }
  }
  const std::string flakyFlag = tmp + "/virsh-flaky";
  std::ofstream(flakyFlag).put('\n');
  const std::string keySeen = tmp + "/key-seen";

  std::set<std::string> names;
  for (int i = 1; i <= kDomains; ++i) names.insert("vm" + std::to_string(i));
  FlakyPanel panel(names, kPhase, 1500ms);
  ASSERT_EQ(panel.start(), "");

  const std::string key = "soak-key-" + std::to_string(::getpid()) + "-do-not-log";
  const std::string fakes = std::string(KVMD_SOURCE_DIR) + "/tests/support/soak/bin";
  // The daemon's children are counted: no statistics tool among them.
  const test::HiddenStatsTool noTool;
  if (!noTool.skip().empty()) GTEST_SKIP() << noTool.skip();
  const std::vector<std::string> command = noTool.wrap(KVMD_DAEMON_BINARY, {});
  panel::ChildProcess daemon(
      command[0], {command.begin() + 1, command.end()},
      {"PATH=" + fakes + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
       "PANEL_URL=" + panel.url(), "REPORTING_KEY=" + key, "HEARTBEAT_INTERVAL_SECONDS=1",
       "SOAK_VIRSH_DOMAINS=" + std::to_string(kDomains), "SOAK_VIRSH_XML_PAD=" + tmp + "/xml-pad",
       "SOAK_VIRSH_FLAKY=" + flakyFlag, "SOAK_VIRSH_KEY_SEEN=" + keySeen, "LC_ALL=C"});
  ASSERT_EQ(daemon.error(), "");

  pid_t pid = -1;
  for (int i = 0; i < 200 && pid < 0; ++i) {
    pid = findChildRunning(KVMD_DAEMON_BINARY);
    if (pid < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0) << "the daemon did not start:\n" << daemon.stderrText();

  // Sampling: twice a second for the whole run, a progress line every minute.
  // The warm-up lasts one round of the panel's phases at least, and until two
  // inventories have come through: then the collector has built a list while
  // another was stored and heartbeats were encoding it, the most memory the
  // daemon needs. The measured run follows.
  std::vector<ProcSample> samples;
  std::map<pid_t, int> zombieSightings;  // consecutive samples a zombie was seen in
  std::set<pid_t> lingeringZombies;
  const auto began = SteadyClock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(SteadyClock::now() - began).count(); };
  double warmUp = -1;          // when the warm-up ended
  size_t warmInventories = 0;  // inventories by then
  double firstInventory = -1;  // when the first complete inventory arrived
  double nextReport = 60;
  for (;;) {
    ProcSample s = sampleProcess(pid);
    s.seconds = elapsed();
    std::map<pid_t, int> still;
    for (pid_t z : s.zombies) {
      still[z] = zombieSightings[z] + 1;
      if (still[z] >= 2) lingeringZombies.insert(z);
    }
    zombieSightings = std::move(still);
    const bool alive = s.alive;
    // Failure messages list the descriptors open at the end only.
    s.fdTargets = {};
    samples.push_back(std::move(s));
    const ProcSample& now = samples.back();
    if (!alive) break;

    const size_t inventories = panel.inventories();
    if (firstInventory < 0 && inventories >= 1) firstInventory = now.seconds;
    if (warmUp < 0) {
      if (now.seconds >= kRound && inventories >= 2) {
        warmUp = now.seconds;
        warmInventories = inventories;
        std::cout << "[soak] warm-up over after " << static_cast<int>(warmUp) << " s; "
                  << describe(now) << std::endl;
      } else if (now.seconds >= kLongestWarmUp) {
        break;
      }
    } else if (seconds > 0 ? now.seconds >= warmUp + seconds
                           : now.seconds >= warmUp + kRound && inventories >= warmInventories + 2) {
      break;
    } else if (seconds == 0 && now.seconds >= warmUp + kLongestMeasuredRun) {
      break;  // judged below: too few inventories
    }
    if (now.seconds >= nextReport) {
      nextReport += 60;
      std::cout << "[soak] " << describe(now) << ", " << panel.received().size()
                << " heartbeats received, " << inventories << " inventories" << std::endl;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(samples.back().alive)
      << "the daemon ended during the soak, after " << samples.back().seconds
      << " s:" << tail(daemon.stderrText(), 30);
  ASSERT_GE(warmUp, 0) << "in " << kLongestWarmUp << " s the panel received " << panel.inventories()
                       << " complete inventories, not two:" << tail(daemon.stderrText(), 30);
  ASSERT_GE(panel.inventories(), warmInventories + (seconds > 0 ? 0 : 2))
      << "in " << kLongestMeasuredRun << " s after the warm-up the panel received "
      << panel.inventories() - warmInventories
      << " more complete inventories, not two:" << tail(daemon.stderrText(), 30);

  // Healthy again: the panel answers 200 and virsh behaves, so a complete
  // inventory must come through. Deadlines only guard against a hang.
  const auto before = panel.received();
  uint64_t maxSeqAtSettle = 0;
  for (const auto& r : before) maxSeqAtSettle = std::max(maxSeqAtSettle, r.seq);
  panel.settle();
  std::filesystem::remove(flakyFlag);
  uint64_t lastSeq = 0;
  bool fullInventory = false;
  for (auto until = SteadyClock::now() + 90s; SteadyClock::now() < until;) {
    for (const auto& r : panel.received()) {
      lastSeq = std::max(lastSeq, r.seq);
      if (r.seq > maxSeqAtSettle && r.domains == kDomains) fullInventory = true;
    }
    if (fullInventory && lastSeq >= maxSeqAtSettle + 3) break;
    std::this_thread::sleep_for(200ms);
  }
  const ProcSample atEnd = sampleProcess(pid);
  daemon.kill();
  EXPECT_TRUE(fullInventory) << "no heartbeat carried all " << kDomains
                             << " domains once virsh behaved again:"
                             << tail(daemon.stderrText(), 30);

  // Every heartbeat up to the one before the last received has its outcome in
  // the log: the daemon logs it before it sends the next.
  const std::string stderrText = daemon.stderrText();
  const auto log = panel::logMessages(stderrText);
  const auto received = panel.received();
  ASSERT_GE(lastSeq, 2u) << "the panel received almost nothing:" << tail(stderrText, 30);
  const uint64_t upTo = lastSeq - 1;
  HeartbeatLog ledger = readHeartbeatLog(log);
  std::vector<std::string> faults = accountFor(ledger, received, upTo);
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " heartbeats not accounted for:" << joined(faults);
  EXPECT_TRUE(panel.problems().empty())
      << "bodies the panel did not expect:" << joined(panel.problems());
  EXPECT_TRUE(panel.serverErrors().empty()) << joined(panel.serverErrors());

  // The key stays with the daemon: not in its log, not in its children.
  EXPECT_EQ(stderrText.find(key), std::string::npos) << "the reporting key appears in the log";
  EXPECT_FALSE(std::filesystem::exists(keySeen)) << "REPORTING_KEY reached virsh's environment";
  EXPECT_EQ(daemon.stdoutText(), "");

  // Resources after the warm-up against their peak during it.
  const double end = samples.back().seconds + 1;
  // Pipes come and go with the children, sockets with the panel connection
  // (curl's wake-up pair plus at most one connection, closed whenever the
  // panel hangs up); both are bounded below. The other descriptors are
  // compared by their floor, not their peak: a sample can catch one opened
  // for an instant, while a leak raises the floor itself. The floor at the
  // end of the warm-up against the floor of the last ten seconds.
  auto nonPipe = [](const ProcSample& s) { return s.fds - s.pipes - s.sockets; };
  auto lowestNonPipe = [&](const ProcSample& s) { return -nonPipe(s); };
  const ProcSample* fdsWarm = peak(samples, std::max(0.0, warmUp - 10), warmUp, lowestNonPipe);
  const ProcSample* fdsLate = peak(samples, std::max(warmUp, end - 11), end, lowestNonPipe);
  const ProcSample* pipesAll = peak(samples, 0, end, [](const ProcSample& s) { return s.pipes; });
  // Threads likewise: a cycle starts one for a while (the statistics tool's
  // run, or the batch read ahead on a large host, never both at once), which a
  // sample may or may not catch. A leaked thread raises the floor; the peak
  // may exceed the floor by that one thread only.
  auto lowestThreads = [](const ProcSample& s) { return -s.threads; };
  const ProcSample* threadsWarm = peak(samples, std::max(0.0, warmUp - 10), warmUp, lowestThreads);
  const ProcSample* threadsLate = peak(samples, std::max(warmUp, end - 11), end, lowestThreads);
  const ProcSample* threadsAll =
      peak(samples, 0, end, [](const ProcSample& s) { return s.threads; });
  const ProcSample* childrenAll =
      peak(samples, 0, end, [](const ProcSample& s) { return s.children; });
  auto anon = [](const ProcSample& s) { return s.rssAnonKiB; };
  auto rss = [](const ProcSample& s) { return s.rssKiB; };
  const ProcSample* anonWarm = peak(samples, firstInventory, warmUp, anon);
  const ProcSample* anonLate = peak(samples, warmUp, end, anon);
  const ProcSample* rssWarm = peak(samples, firstInventory, warmUp, rss);
  const ProcSample* rssLate = peak(samples, warmUp, end, rss);
  ASSERT_TRUE(fdsWarm && fdsLate && pipesAll && threadsWarm && threadsLate && threadsAll &&
              childrenAll && anonWarm && anonLate && rssWarm && rssLate)
      << "too few samples: " << samples.size();
  // Inherited pipes: those open while no child runs.
  int inheritedPipes = pipesAll->pipes;
  for (const ProcSample& s : samples) {
    if (s.alive && s.children == 0) inheritedPipes = std::min(inheritedPipes, s.pipes);
  }

  const std::string fdList = joined(atEnd.fdTargets);
  EXPECT_LE(nonPipe(*fdsLate), nonPipe(*fdsWarm))
      << "open descriptors other than pipes and sockets grew after the warm-up:\n  floor at the "
         "end of the warm-up: "
      << describe(*fdsWarm) << "\n  floor of the last ten seconds: " << describe(*fdsLate)
      << "\n  descriptors at the end:" << fdList;
  const ProcSample* socketsAll =
      peak(samples, 0, end, [](const ProcSample& s) { return s.sockets; });
  EXPECT_LE(socketsAll->sockets, kMostSockets)
      << "more sockets than curl's wake-up pair and one panel connection: " << describe(*socketsAll)
      << "\n  descriptors at the end:" << fdList;
  EXPECT_LE(pipesAll->pipes, inheritedPipes + kMostPipes)
      << "more pipes open than two running children explain (" << inheritedPipes
      << " inherited): " << describe(*pipesAll) << "\n  descriptors at the end:" << fdList;
  EXPECT_LE(threadsLate->threads, threadsWarm->threads)
      << "threads grew after the warm-up:\n  floor at the end of the warm-up: "
      << describe(*threadsWarm) << "\n  floor of the last ten seconds: " << describe(*threadsLate);
  EXPECT_LE(threadsAll->threads, threadsWarm->threads + 1)
      << "more threads at once than the long-lived ones and a cycle's helper:\n  floor at the end "
         "of the warm-up: "
      << describe(*threadsWarm) << "\n  peak: " << describe(*threadsAll);
  EXPECT_LE(childrenAll->children, 2)
      << "more children at once than the two threads run: " << describe(*childrenAll);
  std::vector<std::string> zombies;
  for (pid_t z : lingeringZombies) {
    char st = 0;
    pid_t pp = 0;
    std::string comm = readSmallFile("/proc/" + std::to_string(z) + "/comm");
    zombies.push_back(std::to_string(z) + (statOf(z, st, pp) ? " " + comm : " (gone by now)"));
  }
  EXPECT_TRUE(zombies.empty()) << "children left unreaped for at least one sampling interval:"
                               << joined(zombies);
  if (kSanitized) {
    std::cout << "[soak] sanitizer build: memory not judged" << std::endl;
  } else {
    EXPECT_LE(anonLate->rssAnonKiB, anonWarm->rssAnonKiB + kRssAnonAllowanceKiB)
        << "private memory (RssAnon) grew after the warm-up by more than " << kRssAnonAllowanceKiB
        << " KiB:\n  peak in the warm-up once an inventory was stored: " << describe(*anonWarm)
        << "\n  peak after: " << describe(*anonLate);
    EXPECT_LE(rssLate->rssKiB, rssWarm->rssKiB + kRssAllowanceKiB)
        << "resident memory (VmRSS) grew after the warm-up by more than " << kRssAllowanceKiB
        << " KiB:\n  peak in the warm-up once an inventory was stored: " << describe(*rssWarm)
        << "\n  peak after: " << describe(*rssLate);
  }

  // What the run went through, for the record.
  std::map<std::string, size_t> modes;
  for (const auto& r : received) ++modes[modeName(r.mode)];
  size_t failedLogged = 0;
  for (const auto& [seq, o] : ledger.outcomes) failedLogged += o.failed && seq <= upTo;
  std::cout << "[soak] warm-up " << warmUp << " s, then " << end - 1 - warmUp << " s measured; "
            << samples.size() << " samples, " << panel.rounds() << " panel rounds\n"
            << "[soak] heartbeats: " << upTo << " accounted for, " << failedLogged
            << " logged failed; panel saw";
  for (const auto& [m, n] : modes) std::cout << " " << m << "=" << n;
  std::cout << "\n[soak] collector: " << countLines(log, "📦 KVM collector: stored")
            << " inventories stored, " << countLines(log, "⚠️  KVM collector: incomplete collection")
            << " cycles discarded\n"
            << "[soak] peaks: warm-up " << describe(*anonWarm) << "\n[soak]        after   "
            << describe(*anonLate) << std::endl;
}

}  // namespace
}  // namespace kvmd::soak
