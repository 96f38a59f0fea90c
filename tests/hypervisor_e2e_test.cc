// The built daemon and kvm-daemon-snapshot against a real libvirt daemon with
// QEMU guests (tests/hypervisor/setup.sh): what they report for each domain
// must be what virsh prints for it, and the inventory must survive guests that
// vanish or fail and a libvirt daemon that goes away and comes back.
// Skipped unless KVMD_HYPERVISOR_URI is set (tests/support/hypervisor.h).
//
// Guests made by these tests carry UUIDs beginning 6b766d64 ("kvmd"), like the
// three of setup.sh, so teardown.sh finds them even after a crash; each test
// undefines its own. The base guests are never changed.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_capture.h"
#include "common/text.h"
#include "kvm-daemon/kvm/collector.h"
#include "kvm-daemon/runner/process_runner.h"
#include "tests/panel/daemon_process.h"
#include "tests/panel/panel_server.h"
#include "tests/support/cycle_equivalence.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/hypervisor.h"
#include "tests/support/hypervisor_daemon.h"
#include "tests/support/virsh_view.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::findMessage;
using test::HypervisorDaemonTest;
using test::HypervisorTest;
using test::isStored;
using test::sourcePath;
using test::TempDir;
using test::writeFile;

constexpr auto kDeadline = test::kHypervisorDeadline;
constexpr char kStatsTool[] = "/usr/bin/kvm-stats";
// kvmd-run of setup.sh.
constexpr char kRunUUID[] = "6b766d64-0000-4000-8000-000000000001";

using View = test::VirshView;

bool hasLine(const std::string& log, const std::string& message) {
  for (const auto& m : panel::logMessages(log)) {
    if (m == message) return true;
  }
  return false;
}

bool isDiscarded(const std::string& m) {
  return m.starts_with("⚠️  KVM collector: incomplete collection, retaining previous data: ");
}

class HypervisorE2ETest : public HypervisorDaemonTest {
 protected:
  void SetUp() override {
    HypervisorDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto found = runner_.lookPath("virsh");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    realVirsh_ = *found;
    toolInstalled_ = std::filesystem::exists(kStatsTool);
  }

  // A virsh run on the test's connection; fails the test when virsh does.
  std::string virsh(std::vector<std::string> args) {
    std::string line = "virsh";
    for (const auto& a : args) line += " " + a;
    auto out = tryVirsh(std::move(args));
    EXPECT_TRUE(out.has_value()) << line << ": " << out.error().message();
    return out.value_or("");
  }
  Result<std::string> tryVirsh(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", uri()});
    return runner_.run(Command{realVirsh_, std::move(args), 60s});
  }

  // Every domain's UUID, in virsh's listing order.
  std::vector<std::string> uuids() {
    std::vector<std::string> out;
    const std::string listing = virsh({"list", "--all", "--uuid"});
    for (std::string_view line : splitLines(listing)) {
      if (!trim(line).empty()) out.emplace_back(trim(line));
    }
    return out;
  }

  View view(const std::string& uuid) {
    return test::virshView([this](std::vector<std::string> args) { return virsh(std::move(args)); },
                           uuid);
  }

  std::map<std::string, View> viewAll() {
    std::map<std::string, View> out;
    for (const auto& u : uuids()) out[u] = view(u);
    return out;
  }

  // Each record of `details` against virsh's view of its domain before and
  // after the run that produced it: one record per listed domain, in listing
  // order. `firstReading`: the CPU usage cache had no earlier reading.
  void expectMatchesVirsh(const json& details, const std::vector<std::string>& order,
                          std::map<std::string, View>& before, std::map<std::string, View>& after,
                          bool firstReading) {
    ASSERT_TRUE(details.is_array()) << details.dump();
    ASSERT_EQ(details.size(), order.size()) << details.dump();
    for (size_t i = 0; i < order.size(); ++i) {
      const json& vm = details[i];
      const std::string uuid = vm.value("uuid", "");
      SCOPED_TRACE("record " + std::to_string(i) + " " + vm.value("name", "?") + " " + uuid);
      EXPECT_EQ(uuid, order[i]);
      ASSERT_TRUE(before.contains(uuid) && after.contains(uuid));
      const View& b = before[uuid];
      const View& a = after[uuid];
      ASSERT_EQ(b.state, a.state) << "the domain changed state during the run";
      EXPECT_EQ(vm["name"], a.name);
      EXPECT_EQ(vm["state"], a.state);
      EXPECT_EQ(vm.value("libvirt_xml", ""), a.xml);
      EXPECT_EQ(vm["max_memory_kb"], a.maxMemory);
      EXPECT_EQ(vm["vcpus"], a.vcpus);
      const uint64_t cpuTime = vm["cpu_time"];
      EXPECT_LE(b.cpuTime, cpuTime);
      EXPECT_LE(cpuTime, a.cpuTime);
      const double cpuUsage = vm["cpu_usage"];
      EXPECT_GE(cpuUsage, 0.0);
      EXPECT_LE(cpuUsage, 100.0);
      if (toolInstalled_) continue;  // the tool's figures, not libvirt's counters

      // The libvirt fallback: counters as virsh prints them.
      EXPECT_EQ(vm["disk_usage"], 0.0);
      EXPECT_EQ(vm["net_rx_mbps"], 0.0);
      EXPECT_EQ(vm["net_tx_mbps"], 0.0);
      if (firstReading || a.state != "running") {
        EXPECT_EQ(cpuUsage, 0.0);
      }
      if (a.state == "running") {
        EXPECT_EQ(vm["memory_kb"], a.memory);
        EXPECT_DOUBLE_EQ(vm["memory_usage"].get<double>(),
                         static_cast<double>(a.memory) / static_cast<double>(a.maxMemory) * 100);
        const uint64_t rd = vm["disk_read_bytes"], wr = vm["disk_write_bytes"];
        const uint64_t rx = vm["net_rx_bytes"], tx = vm["net_tx_bytes"];
        EXPECT_LE(b.rd, rd);
        EXPECT_LE(rd, a.rd);
        EXPECT_LE(b.wr, wr);
        EXPECT_LE(wr, a.wr);
        EXPECT_LE(b.rx, rx);
        EXPECT_LE(rx, a.rx);
        EXPECT_LE(b.tx, tx);
        EXPECT_LE(tx, a.tx);
      } else {
        for (const char* key :
             {"memory_kb", "disk_read_bytes", "disk_write_bytes", "net_rx_bytes", "net_tx_bytes"}) {
          EXPECT_EQ(vm[key], 0u) << key;
        }
        EXPECT_EQ(vm["memory_usage"], 0.0);
      }
    }
  }

  // kvm-daemon-snapshot's document on the test's connection; its log goes into
  // `log` for failure messages.
  std::optional<json> snapshot(std::string& log) {
    panel::ChildProcess child(KVMD_SNAPSHOT_BINARY, {"--compact"},
                              {"PATH=" + test::currentPath(), "HOME=" + home_.path().string(),
                               "LIBVIRT_DEFAULT_URI=" + uri()});
    EXPECT_EQ(child.error(), "");
    auto status = child.waitExit(300s);
    log = child.stderrText();
    EXPECT_EQ(status, 0) << log;
    json doc = json::parse(child.stdoutText(), nullptr, false);
    if (status != 0 || doc.is_discarded()) return std::nullopt;
    return doc;
  }

  size_t messageCount(panel::ChildProcess& daemon) {
    return panel::logMessages(daemon.stderrText()).size();
  }

  // kvm_details of the first heartbeat from request `from` on, waiting for it.
  static std::optional<json> inventoryAt(const panel::PanelServer& server, size_t from) {
    if (!server.waitForRequests(from + 1, kDeadline)) return std::nullopt;
    json body = json::parse(server.requests().at(from).body, nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    return body["metrics"]["kvm_details"];
  }

  // A domain defined by the test, shut off, undefined at the end.
  void defineGuest(const std::string& name, const std::string& uuid) {
    const std::string file = (home_.path() / ("guest-" + uuid + ".xml")).string();
    writeFile(file, "<domain type='qemu'>\n  <name>" + name + "</name>\n  <uuid>" + uuid +
                        "</uuid>\n  <memory unit='MiB'>32</memory>\n  <vcpu>1</vcpu>\n"
                        "  <os><type arch='x86_64' machine='pc'>hvm</type></os>\n"
                        "  <devices><emulator>/usr/bin/qemu-system-x86_64</emulator></devices>\n"
                        "</domain>\n");
    guests_.push_back(uuid);
    virsh({"define", file});
  }

  void TearDown() override {
    for (const auto& uuid : guests_) {
      (void)tryVirsh({"destroy", uuid});
      (void)tryVirsh({"undefine", uuid});
    }
  }

  // A stand-in virsh that passes every call to the real one, except the calls
  // naming `name` or `uuid` while the file `marker` exists (and a session,
  // which it refuses):
  //   fail    those calls fail as virsh does for a domain it cannot read;
  //   vanish  at the domain's first dominfo call the domain is destroyed and
  //           undefined (the marker removed), then the call goes on and fails.
  std::string standInVirsh(const std::string& mode, const std::string& name,
                           const std::string& uuid, const std::string& marker) {
    std::filesystem::path dir = home_.path() / "bin";
    std::filesystem::create_directories(dir);
    // A batch (one argument of subcommands) names the domain's UUID inside
    // it. One that names it fails whole, as one virsh refused outright,
    // so its subcommands are asked again one run each; a guest vanishes
    // before a batch naming it runs, as before a dominfo run.
    // The daemon's read-only option comes first; it goes on to the real virsh.
    // It sees no call of an interactive session, so it takes none: the
    // daemon's session fails at once and every cycle goes to fresh processes.
    std::string script = "#!/bin/sh\nreal='" + realVirsh_ + "'\nro=\n" +
                         "if [ \"$1\" = --readonly ]; then ro=$1; shift; fi\n" +
                         "[ $# = 0 ] && { echo 'error: no session here' >&2; exit 1; }\n" +
                         "hit=0\nfor a in \"$@\"; do\n" + "  if [ \"$a\" = '" + name +
                         "' ] || [ \"$a\" = '" + uuid + "' ]; then hit=1; fi\n  case $a in *'" +
                         uuid + "'*) hit=1 ;; esac\ndone\n" + "if [ $hit = 1 ] && [ -e '" + marker +
                         "' ]; then\n";
    if (mode == "fail") {
      script += "  echo 'error: failed to get domain' >&2\n  exit 1\n";
    } else {
      script += "  if [ \"$1\" = dominfo ] || [ $# = 1 ]; then\n    rm -f '" + marker +
                "'\n    \"$real\" destroy '" + uuid +
                "' >/dev/null 2>&1\n    \"$real\" undefine '" + uuid + "' >/dev/null 2>&1\n  fi\n";
    }
    script += "fi\nexec \"$real\" $ro \"$@\"\n";
    writeFile(dir / "virsh", script);
    ::chmod((dir / "virsh").c_str(), 0755);
    return dir.string();
  }

  ProcessRunner runner_;
  std::string realVirsh_;
  bool toolInstalled_ = false;
  std::vector<std::string> guests_;
};

TEST_F(HypervisorE2ETest, SnapshotReportsEachDomainAsVirshPrintsIt) {
  std::vector<std::string> order = uuids();
  ASSERT_GE(order.size(), 3u);
  auto before = viewAll();
  std::string log;
  auto got = snapshot(log);
  auto after = viewAll();
  ASSERT_TRUE(got.has_value()) << log;
  json doc = *got;
  expectMatchesVirsh(doc["metrics"]["kvm_details"], order, before, after, true);
  if (HasFailure()) ADD_FAILURE() << log;
  EXPECT_EQ(doc["metrics"]["kvm_instances"], order.size());

  // The three guests of setup.sh, one of each state; the running one's disks
  // and NIC counted.
  std::map<std::string, std::string> states;
  for (const auto& vm : doc["metrics"]["kvm_details"]) states[vm["name"]] = vm["state"];
  EXPECT_EQ(states["kvmd-run"], "running");
  EXPECT_EQ(states["kvmd-paused"], "paused");
  EXPECT_EQ(states["kvmd-off"], "shut off");
  if (!toolInstalled_) {
    for (const auto& vm : doc["metrics"]["kvm_details"]) {
      if (vm["name"] != "kvmd-run") continue;
      EXPECT_GT(vm["disk_read_bytes"].get<uint64_t>(), 0u);
      EXPECT_GT(vm["disk_write_bytes"].get<uint64_t>(), 0u);
      EXPECT_GT(vm["net_tx_bytes"].get<uint64_t>(), 0u);
      EXPECT_GT(vm["cpu_time"].get<uint64_t>(), 0u);
    }
  }
}

TEST_F(HypervisorE2ETest, DaemonHeartbeatsReportEachDomainAsVirshPrintsIt) {
  panel::PanelServer server;
  ASSERT_EQ(server.start(), "");
  std::vector<std::string> order = uuids();
  auto before = viewAll();
  auto daemon = startDaemon(server);
  auto firstStored = awaitMessage(*daemon, 0, isStored);
  ASSERT_TRUE(firstStored.has_value()) << daemon->stderrText();
  // The first heartbeat sent after the first stored cycle carries it, or a
  // later one: virsh's view after that heartbeat bounds both.
  const size_t sent = server.requests().size();
  auto first = inventoryAt(server, sent);
  auto after = viewAll();
  ASSERT_TRUE(first.has_value()) << daemon->stderrText();
  expectMatchesVirsh(*first, order, before, after, false);

  // Several cycles on: the running guest's CPU usage stays plausible. The
  // collector sleeps 2 s between cycles, so a usage can be no more than the CPU
  // time gained since an earlier inventory over 2 s; the guest idles in hlt
  // between its disk requests, so it never reaches 100 %.
  ASSERT_TRUE(awaitStoredCycles(*daemon, 5)) << daemon->stderrText();
  // virsh shows CPU time to a tenth of a second and the guest uses a few
  // percent, so the cycles are watched until its CPU time has moved.
  const uint64_t startCPU = before[kRunUUID].cpuTime;
  for (int i = 0; i < 120 && view(kRunUUID).cpuTime < startCPU + 300'000'000; ++i) {
    std::this_thread::sleep_for(1s);
  }
  const size_t seenSoFar = test::storedCycles(daemon->stderrText());
  ASSERT_TRUE(awaitStoredCycles(*daemon, seenSoFar + 2)) << daemon->stderrText();
  // One inventory per cycle: the running guest's disk counters move every
  // second, so no two cycles store the same one.
  std::vector<json> cycles;
  for (const auto& req : server.requests()) {
    json body = json::parse(req.body, nullptr, false);
    const json& details = body["metrics"]["kvm_details"];
    if (details.is_array() && (cycles.empty() || cycles.back() != details))
      cycles.push_back(details);
  }
  EXPECT_GE(cycles.size(), 4u);
  std::optional<uint64_t> firstCPUTime, previousCPUTime;
  std::string seen;  // kvmd-run's CPU time and usage, cycle by cycle
  bool busy = false;
  for (const auto& details : cycles) {
    for (const auto& vm : details) {
      const double usage = vm["cpu_usage"];
      SCOPED_TRACE(vm.dump().substr(0, 300));
      EXPECT_GE(usage, 0.0);
      EXPECT_LE(usage, 100.0);
      if (vm["state"] != "running") {
        EXPECT_EQ(usage, 0.0);
      }
      if (vm["name"] != "kvmd-run" || toolInstalled_) continue;
      const uint64_t cpuTime = vm["cpu_time"];
      seen += " " + std::to_string(cpuTime) + "/" + std::to_string(usage);
      if (previousCPUTime) {
        ASSERT_GE(cpuTime, *previousCPUTime);
        const double bound = static_cast<double>(cpuTime - *previousCPUTime) / 2e9 * 100;
        EXPECT_LE(usage, bound + 1e-9) << seen;
        EXPECT_LT(usage, 100.0);
      }
      if (usage > 0) busy = true;
      if (!firstCPUTime) firstCPUTime = cpuTime;
      previousCPUTime = cpuTime;
    }
  }
  if (!toolInstalled_ && previousCPUTime > firstCPUTime) {
    EXPECT_TRUE(busy) << "the running guest's CPU time moved, its usage never did:" << seen;
  }
}

TEST_F(HypervisorE2ETest, HostileNamesEachReportThemselves) {
  // Names virsh would read as an option, as a domain ID (the running guest is
  // usually ID 1) or trim away.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {" lead", "6b766d64-0000-4000-8000-000000000101"},
      {"trail ", "6b766d64-0000-4000-8000-000000000102"},
      {"--help", "6b766d64-0000-4000-8000-000000000103"},
      {"1", "6b766d64-0000-4000-8000-000000000104"},
  };
  for (const auto& [name, uuid] : hostile) defineGuest(name, uuid);

  std::vector<std::string> order = uuids();
  auto before = viewAll();
  for (const auto& [name, uuid] : hostile) ASSERT_EQ(before[uuid].name, name);
  std::string log;
  auto doc = snapshot(log);
  auto after = viewAll();
  ASSERT_TRUE(doc.has_value()) << log;
  expectMatchesVirsh((*doc)["metrics"]["kvm_details"], order, before, after, true);
  if (HasFailure()) ADD_FAILURE() << log;
}

// The collector's cycle through a kept session against one run by run, the
// hostile names defined: every guest's record and every log line the same.
TEST_F(HypervisorE2ETest, SessionCycleEqualsRunByRunHostileNamesIncluded) {
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {" lead", "6b766d64-0000-4000-8000-000000000111"},
      {"--help", "6b766d64-0000-4000-8000-000000000112"},
      {"1", "6b766d64-0000-4000-8000-000000000113"},
      {"a;b'c\\d", "6b766d64-0000-4000-8000-000000000114"},
  };
  for (const auto& [name, uuid] : hostile) defineGuest(name, uuid);
  test::ScopedEnv uriEnv("LIBVIRT_DEFAULT_URI", uri());
  TempDir dir;
  const CollectorSettings settings{.kvmStatsPath = (dir.path() / "kvm-stats").string()};
  auto byRun = test::collectCycle(runner_, settings, false);
  VirshSession session(runner_);
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto kept = test::collectCycle(runner_, settings, true, &session);
    ASSERT_TRUE(kept.records.has_value()) << kept.records.error().message();
    ASSERT_GE(kept.records->size(), 3u + hostile.size());
    test::expectSameCycle(byRun, kept, false);
  }
  EXPECT_EQ(session.started(), 1u);
  EXPECT_FALSE(session.broken());
}

TEST_F(HypervisorE2ETest, GuestVanishingMidCycleLeavesTheInventory) {
  const std::string name = "kvmd-vanish";
  const std::string uuid = "6b766d64-0000-4000-8000-000000000201";
  const size_t base = uuids().size();
  defineGuest(name, uuid);
  virsh({"start", uuid});
  const std::string marker = (home_.path() / "vanish").string();
  const std::string bin = standInVirsh("vanish", name, uuid, marker);

  panel::PanelServer server;
  ASSERT_EQ(server.start(), "");
  auto daemon = startDaemon(server, bin);
  ASSERT_TRUE(awaitStored(*daemon, 0, base + 1).has_value()) << daemon->stderrText();

  // Destroyed and undefined between its listing and its dominfo run. That
  // cycle is the last one whose listing holds it; its outcome must be the
  // others stored, so a host where guests come and go keeps its inventory
  // fresh.
  writeFile(marker, "");
  const std::string listedWithIt = "📋 Found " + std::to_string(base + 1) + " VMs from virsh list";
  std::optional<size_t> listed, outcome;
  ASSERT_TRUE(daemon->waitForStderr(
      [&](const std::string& log) {
        if (std::filesystem::exists(marker)) return false;
        auto m = panel::logMessages(log);
        listed.reset();
        for (size_t i = 0; i < m.size(); ++i) {
          if (m[i] == listedWithIt) listed = i;
        }
        outcome =
            listed ? findMessage(m, *listed,
                                 [](const std::string& x) { return isStored(x) || isDiscarded(x); })
                   : std::nullopt;
        return outcome.has_value();
      },
      kDeadline))
      << daemon->stderrText();
  auto messages = panel::logMessages(daemon->stderrText());
  EXPECT_EQ(messages[*outcome], test::storedMessage(base)) << daemon->stderrText();
  EXPECT_FALSE(findMessage(messages, *listed, [](const std::string& m) {
                 return m.starts_with("❌ PARTIAL DATA");
               }).has_value());

  auto details = inventoryAt(server, server.requests().size());
  ASSERT_TRUE(details.has_value());
  ASSERT_TRUE(details->is_array());
  EXPECT_EQ(details->size(), base);
  for (const auto& vm : *details) EXPECT_NE(vm["uuid"], uuid);
}

TEST_F(HypervisorE2ETest, GuestWhoseRunsFailKeepsThePreviousInventory) {
  // libvirt answers domstate and dominfo from its own records, so no real
  // fault of an existing domain makes them fail: a stand-in virsh fails the
  // runs naming it while libvirt still lists it.
  const std::string name = "kvmd-failing";
  const std::string uuid = "6b766d64-0000-4000-8000-000000000202";
  const size_t base = uuids().size();
  defineGuest(name, uuid);
  const std::string marker = (home_.path() / "fail").string();
  const std::string bin = standInVirsh("fail", name, uuid, marker);

  panel::PanelServer server;
  ASSERT_EQ(server.start(), "");
  auto daemon = startDaemon(server, bin);
  ASSERT_TRUE(awaitStored(*daemon, 0, base + 1).has_value()) << daemon->stderrText();

  writeFile(marker, "");
  const size_t mark = messageCount(*daemon);
  auto discarded = awaitMessage(*daemon, mark, isDiscarded);
  ASSERT_TRUE(discarded.has_value()) << daemon->stderrText();
  std::string log = daemon->stderrText();
  EXPECT_TRUE(hasLine(log,
                      "⚠️  KVM collector: incomplete collection, retaining previous data: "
                      "incomplete VM collection: got " +
                          std::to_string(base) + "/" + std::to_string(base + 1) +
                          ", failed VMs: [" + name + "]"))
      << log;

  // Heartbeats from then on carry one and the same inventory, the failing
  // guest included: the last complete one.
  std::vector<json> carried;
  const size_t from = server.requests().size();
  for (size_t n = 0; n < 3; ++n) {
    auto d = inventoryAt(server, from + n);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->is_array());
    ASSERT_EQ(d->size(), base + 1);
    carried.push_back(*d);
  }
  EXPECT_EQ(carried[0], carried[1]);
  EXPECT_EQ(carried[1], carried[2]);
  bool listed = false;
  for (const auto& vm : carried[0]) listed = listed || vm["uuid"] == uuid;
  EXPECT_TRUE(listed);
  auto messages = panel::logMessages(daemon->stderrText());
  EXPECT_FALSE(findMessage(messages, *discarded, isStored).has_value());
}

// libvirtd's PID from its pid file, when it runs.
std::optional<pid_t> libvirtdPid() {
  std::string text = test::readFile("/run/libvirtd.pid");
  if (text.empty()) return std::nullopt;
  pid_t pid = static_cast<pid_t>(std::stol(text));
  if (::kill(pid, 0) != 0) return std::nullopt;
  return pid;
}

class HypervisorLibvirtdTest : public HypervisorE2ETest {
 protected:
  // libvirtd is started again whatever happened, as setup.sh starts it.
  void TearDown() override {
    if (!uri().empty() && !libvirtdPid()) {
      (void)runner_.run(
          Command{"bash", {sourcePath("tests/hypervisor/setup.sh"), "--daemons"}, 120s});
    }
    HypervisorE2ETest::TearDown();
  }
};

TEST_F(HypervisorLibvirtdTest, StoppedLibvirtdKeepsTheInventoryAndItsReturnRestoresIt) {
  auto pid = libvirtdPid();
  ASSERT_TRUE(pid.has_value()) << "libvirtd is not running from /run/libvirtd.pid";
  const size_t base = uuids().size();

  panel::PanelServer server;
  ASSERT_EQ(server.start(), "");
  auto daemon = startDaemon(server);
  ASSERT_TRUE(awaitStored(*daemon, 0, base).has_value()) << daemon->stderrText();

  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  for (int i = 0; i < 1200 && ::kill(*pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_NE(::kill(*pid, 0), 0) << "libvirtd did not end";
  const size_t stopped = messageCount(*daemon);

  // The listing fails with the usual line; the cycle stores nothing.
  auto listFailed = awaitMessage(*daemon, stopped, [](const std::string& m) {
    return m.starts_with("❌ Failed to run 'virsh list --all") && m.ends_with("': exit status 1");
  });
  ASSERT_TRUE(listFailed.has_value()) << daemon->stderrText();
  auto discarded = awaitMessage(*daemon, *listFailed, isDiscarded);
  ASSERT_TRUE(discarded.has_value()) << daemon->stderrText();
  auto messages = panel::logMessages(daemon->stderrText());
  EXPECT_EQ(messages[*discarded],
            "⚠️  KVM collector: incomplete collection, retaining previous data: exit status 1");

  // Heartbeats go on, carrying the last inventory.
  const size_t from = server.requests().size();
  auto during1 = inventoryAt(server, from);
  auto during2 = inventoryAt(server, from + 1);
  ASSERT_TRUE(during1 && during2);
  ASSERT_TRUE(during1->is_array());
  EXPECT_EQ(during1->size(), base);
  EXPECT_EQ(*during1, *during2);

  // libvirtd back: the next cycles store fresh inventories, no restart of the
  // daemon needed.
  auto restarted =
      runner_.run(Command{"bash", {sourcePath("tests/hypervisor/setup.sh"), "--daemons"}, 120s});
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  const size_t back = messageCount(*daemon);
  auto storedAgain = awaitStored(*daemon, back, base);
  ASSERT_TRUE(storedAgain.has_value()) << daemon->stderrText();
  auto fresh = inventoryAt(server, server.requests().size());
  ASSERT_TRUE(fresh.has_value() && fresh->is_array());
  ASSERT_EQ(fresh->size(), base);
  for (size_t i = 0; i < base; ++i) {
    const json& vm = (*fresh)[i];
    SCOPED_TRACE(vm.value("name", "?"));
    EXPECT_EQ(vm["uuid"], (*during1)[i]["uuid"]);
    EXPECT_EQ(vm["state"], (*during1)[i]["state"]);
    if (vm["name"] == "kvmd-run" && !toolInstalled_) {
      // Its boot sector writes a sector a second: the counters moved on.
      EXPECT_GT(vm["disk_write_bytes"].get<uint64_t>(),
                (*during1)[i]["disk_write_bytes"].get<uint64_t>());
    }
  }
}

// libvirtd restarted under a kept session while cycles run, as the CI's set-up
// restarts it: at most one cycle is partial, none is wrong, and the first
// cycle after it is back is complete again, through a new session.
TEST_F(HypervisorLibvirtdTest, RestartUnderTheSessionLeavesAtMostOnePartialCycle) {
  auto pid = libvirtdPid();
  ASSERT_TRUE(pid.has_value()) << "libvirtd is not running from /run/libvirtd.pid";
  const std::vector<std::string> order = uuids();
  test::ScopedEnv uriEnv("LIBVIRT_DEFAULT_URI", uri());
  TempDir dir;
  const CollectorSettings settings{.kvmStatsPath = (dir.path() / "kvm-stats").string()};
  VirshSession session(runner_);
  MetricsCache cache;
  auto cycle = [&] { return getKVMInstances(runner_, cache, settings, &session); };
  auto first = cycle();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), order.size());

  std::atomic<bool> back{false};
  std::thread restart([&] {
    ::kill(*pid, SIGTERM);
    for (int i = 0; i < 1200 && ::kill(*pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    (void)runner_.run(
        Command{"bash", {sourcePath("tests/hypervisor/setup.sh"), "--daemons"}, 120s});
    back = true;
  });
  // Cycles while it goes and comes back: those that find it away fail at
  // their listing; at most the one it went away under is partial (listed,
  // then a domain failed); none stores anything wrong.
  size_t partial = 0;
  while (!back) {
    auto got = cycle();
    // Paced as the collector's loop paces its cycles.
    std::this_thread::sleep_for(200ms);
    if (!got) {
      partial += got.error().message().starts_with("incomplete VM collection") ? 1 : 0;
      continue;
    }
    ASSERT_EQ(got->size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ((*got)[i].uuid, order[i]);
  }
  EXPECT_LE(partial, 1u);
  restart.join();
  ASSERT_TRUE(libvirtdPid().has_value()) << "libvirtd did not come back";
  auto after = cycle();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  ASSERT_EQ(after->size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ((*after)[i].uuid, order[i]);
    EXPECT_EQ((*after)[i].name, (*first)[i].name);
    EXPECT_EQ((*after)[i].state, (*first)[i].state);
    EXPECT_EQ((*after)[i].libvirtXML.empty(), (*first)[i].libvirtXML.empty());
  }
  EXPECT_GE(session.started(), 2u) << "the session that lost libvirtd was replaced";
}

// The collector in this process on the real guests: one cycle in batches
// against one run by run, and one under a German locale against one under C.
class HypervisorBatchTest : public HypervisorTest {
 protected:
  void SetUp() override {
    HypervisorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    uriEnv_.emplace("LIBVIRT_DEFAULT_URI", uri());
  }
  void TearDown() override { uriEnv_.reset(); }

  // Whatever the machine's environment says about the locale, unset.
  struct NoLocale {
    test::ScopedEnv all{"LC_ALL", nullptr};
    test::ScopedEnv messages{"LC_MESSAGES", nullptr};
    test::ScopedEnv numeric{"LC_NUMERIC", nullptr};
    test::ScopedEnv language{"LANGUAGE", nullptr};
  };

  ProcessRunner runner_;
  TempDir dir_;
  const std::string noTool_ = (dir_.path() / "kvm-stats").string();

 private:
  std::optional<test::ScopedEnv> uriEnv_;
};

TEST_F(HypervisorBatchTest, BatchedCycleEqualsRunByRun) {
  test::ScopedEnv interval("KVM_STATS_INTERVAL_SECONDS", "1");
  struct Case {
    const char* what;
    std::string tool;
  };
  const Case cases[] = {
      {"libvirt fallback", noTool_},
      {"statistics tool", KVMD_STATS_BINARY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CollectorSettings settings{.kvmStatsPath = c.tool};
    auto byRun = test::collectCycle(runner_, settings, false);
    auto batched = test::collectCycle(runner_, settings, true);
    ASSERT_TRUE(batched.records.has_value()) << batched.records.error().message();
    ASSERT_GE(batched.records->size(), 3u);  // setup.sh's guests, and any other
    test::expectSameCycle(byRun, batched, c.tool == KVMD_STATS_BINARY);
    EXPECT_EQ(batched.log.back(), "✅ Collected details for all " +
                                      std::to_string(batched.records->size()) + " KVM instances");
    VirshSession session(runner_);
    for (int cycle = 0; cycle < 2; ++cycle) {
      auto kept = test::collectCycle(runner_, settings, true, &session);
      test::expectSameCycle(byRun, kept, c.tool == KVMD_STATS_BINARY);
    }
    EXPECT_EQ(session.started(), 1u);
  }
}

// A kept session's memory after many cycles: an interactive virsh keeps no
// history here and holds what it held after its first cycles, within 4 MiB,
// far below the bound at which the daemon replaces it.
TEST_F(HypervisorBatchTest, SessionMemoryStaysFlatOverManyCycles) {
  const CollectorSettings settings{.kvmStatsPath = noTool_};
  VirshSession session(runner_);
  MetricsCache cache;
  size_t warm = 0;
  for (int cycle = 0; cycle < 150; ++cycle) {
    ScopedLogCapture quiet;
    auto got = getKVMInstances(runner_, cache, settings, &session);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (cycle == 9) warm = session.residentBytes();
  }
  const size_t last = session.residentBytes();
  ASSERT_GT(warm, 0u);
  EXPECT_EQ(session.started(), 1u);
  EXPECT_LE(last, warm + (size_t{4} << 20)) << "after warm-up " << warm << ", at the end " << last;
  EXPECT_LT(last, VirshSessionSettings{}.mostResidentBytes);
  std::printf("session memory: %zu KiB after 10 cycles, %zu KiB after 150\n", warm >> 10,
              last >> 10);
}

// A host whose system locale is German: virsh translates what it prints
// (states, dominfo's labels, decimal commas), which the daemon must never see.
TEST_F(HypervisorBatchTest, GermanLocaleGivesTheSameRecords) {
  NoLocale clean;
  {
    test::ScopedEnv lang("LANG", "de_DE.UTF-8");
    auto locales = runner_.run(Command{"locale", {"-a"}, 30s});
    ASSERT_TRUE(locales.has_value()) << locales.error().message();
    if (locales->find("de_DE.utf8") == std::string::npos) {
      GTEST_SKIP() << "de_DE.UTF-8 is not generated (locale-gen; scripts/test.sh does it)";
    }
    // Asked through env: the daemon's runner may set a locale of its own.
    auto state = runner_.run(
        Command{"env",
                {"-u", "LC_ALL", "LANG=de_DE.UTF-8", "LANGUAGE=de", "virsh", "domstate", kRunUUID},
                60s});
    ASSERT_TRUE(state.has_value()) << state.error().message();
    if (state->starts_with("running")) {
      GTEST_SKIP() << "virsh does not translate here: libvirt-l10n is not installed";
    }
  }
  const CollectorSettings settings{.kvmStatsPath = noTool_};
  test::CycleResult english = [&] {
    test::ScopedEnv lang("LANG", "C");
    return test::collectCycle(runner_, settings, true);
  }();
  test::CycleResult german = [&] {
    test::ScopedEnv lang("LANG", "de_DE.UTF-8");
    test::ScopedEnv language("LANGUAGE", "de");
    return test::collectCycle(runner_, settings, true);
  }();
  test::expectSameCycle(english, german, false);
  ASSERT_TRUE(german.records.has_value());
  std::map<std::string, std::string> states;
  for (const KVMInstance& vm : *german.records) states[vm.name] = vm.state;
  EXPECT_EQ(states["kvmd-run"], "running");
  EXPECT_EQ(states["kvmd-paused"], "paused");
  EXPECT_EQ(states["kvmd-off"], "shut off");
}

}  // namespace
}  // namespace kvmd
