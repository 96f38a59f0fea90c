// The built tool, run as the daemon runs it, on libvirt's test driver: no
// libvirt daemon is needed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "kvm-daemon/kvm/kvm_stats.h"
#include "kvm-daemon/runner/process_runner.h"

namespace kvmd::stats {
namespace {

struct ToolRun {
  Result<std::string> out;  // standard output, or the run's error (exit status N)
  std::string err;          // standard error
};

// Runs the tool with `env` (NAME=value words) added to the environment.
// Standard error goes to a file so that it can be compared whole.
ToolRun runTool(const std::vector<std::string>& env, const std::vector<std::string>& args = {},
                const std::string& binary = KVM_STATS_BINARY) {
  static int serial = 0;
  const std::string errFile = ::testing::TempDir() + "kvm-stats-" + std::to_string(getpid()) + "-" +
                              std::to_string(serial++) + ".err";
  Command cmd{"env", {}, std::nullopt};
  cmd.args = env;
  cmd.args.push_back("sh");
  cmd.args.push_back("-c");
  cmd.args.push_back(R"(err=$1; shift; exec "$@" 2>"$err")");
  cmd.args.push_back("sh");
  cmd.args.push_back(errFile);
  cmd.args.push_back(binary);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  ProcessRunner runner;
  ToolRun r{runner.run(cmd), {}};
  std::ifstream f(errFile);
  r.err.assign(std::istreambuf_iterator<char>(f), {});
  std::filesystem::remove(errFile);
  return r;
}

std::string writeHost(const std::string& name, const std::string& xml) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << xml;
  return path;
}

std::string domainXML(const std::string& name, int runstate, const std::string& devices) {
  return "<domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>"
         "<name>" +
         name +
         "</name><memory unit='KiB'>1048576</memory><vcpu>2</vcpu>"
         "<os><type arch='x86_64'>hvm</type></os><devices>" +
         devices + "</devices><test:runstate>" + std::to_string(runstate) +
         "</test:runstate></domain>\n";
}

TEST(KVMStatsToolTest, DefaultTestHostIsReadByTheDaemon) {
  ToolRun r = runTool({"LIBVIRT_DEFAULT_URI=test:///default"});
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message() << ": " << r.err;
  EXPECT_EQ(r.err, "");
  auto doc = parseKVMStatsDocument(*r.out);
  ASSERT_TRUE(doc.has_value()) << doc.error().message() << "\n" << *r.out;
  EXPECT_TRUE(
      std::regex_match(doc->timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << doc->timestamp;
  EXPECT_EQ(doc->intervalSeconds, 1);
  ASSERT_EQ(doc->results.size(), 1u);
  const schema::StatsEntry& t = doc->results[0];
  EXPECT_EQ(t.vm, "test");
  EXPECT_EQ(t.status, "OK");
  // The test driver's figures come from its per-domain calls: its CPU time is
  // the wall clock (one vCPU's worth over two), its guest reports 2 GiB
  // available and 1 GiB unused of 8 GiB, its one disk is "allocated" beyond
  // its capacity and its interface counters grow with the clock.
  ASSERT_TRUE(t.cpuPercent.has_value());
  EXPECT_NEAR(*t.cpuPercent, 50, 5);
  EXPECT_EQ(t.ramPercent, 12.5);
  EXPECT_EQ(t.diskPercent, 100.0);
  ASSERT_TRUE(t.rxBps.has_value());
  ASSERT_TRUE(t.txBps.has_value());
  EXPECT_GT(*t.rxBps, 0);
  EXPECT_GT(*t.txBps, 0);
}

TEST(KVMStatsToolTest, MixedHostWithAwkwardNames) {
  const std::string disk =
      "<disk type='file' device='disk'><source file='/guest/a.img'/>"
      "<target dev='vda' bus='virtio'/></disk>";
  const std::string nic =
      "<interface type='network'><mac address='52:54:00:00:00:01'/><source network='default'/>"
      "</interface>";
  const std::string awkward = "we\"b\\1 caf\xc3\xa9 \xe6\x97\xa5";
  const std::string host =
      writeHost("kvm-stats-mixed.xml",
                "<node>\n" + domainXML("we&quot;b\\1 caf\xc3\xa9 \xe6\x97\xa5", 1, disk + nic) +
                    domainXML("paused", 3, disk) + domainXML("off", 5, disk + nic) +
                    domainXML("bare", 1, "") + "</node>\n");
  ToolRun r = runTool({"LIBVIRT_DEFAULT_URI=test://" + host, "KVM_STATS_INTERVAL_SECONDS=1"});
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message() << ": " << r.err;
  auto doc = parseKVMStatsDocument(*r.out);
  ASSERT_TRUE(doc.has_value()) << doc.error().message() << "\n" << *r.out;

  std::vector<std::string> got;
  for (const auto& e : doc->results) {
    std::string s = e.vm + " [" + e.status + "]";
    if (e.cpuPercent) s += " cpu";
    if (e.ramPercent) s += " ram";
    if (e.diskPercent) s += " disk";
    if (e.rxBps) s += " rx";
    if (e.txBps) s += " tx";
    got.push_back(s);
  }
  // The test driver lists its domains in no fixed order.
  std::sort(got.begin(), got.end());
  // The shut-off domain's CPU time and balloon are never turned into figures;
  // a domain without devices moves no bytes (0, not unknown) and has no disk
  // to be full.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "bare [OK] cpu ram rx tx",
                     "off [not running]",
                     "paused [not running] cpu ram disk rx tx",
                     awkward + " [OK] cpu ram disk rx tx",
                 }))
      << *r.out;
}

TEST(KVMStatsToolTest, FailuresEndWithOneLineAndAStatus) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string status;
    std::string errPattern;
  };
  const Case kCases[] = {
      {{"LIBVIRT_DEFAULT_URI=test:///no/such/host.xml"},
       {},
       "exit status 1",
       "kvm-stats: failed to connect to libvirt: .*/no/such/host.xml.*\n"},
      {{"LIBVIRT_DEFAULT_URI=nosuchdriver:///system"},
       {},
       "exit status 1",
       "kvm-stats: failed to connect to libvirt: .+\n"},
      {{"LIBVIRT_DEFAULT_URI=test:///default", "KVM_STATS_INTERVAL_SECONDS=0"},
       {},
       "exit status 2",
       "kvm-stats: KVM_STATS_INTERVAL_SECONDS=\"0\": want a whole number of seconds from 1 to "
       "30\n"},
      // An interval whose run would not end well inside the daemon's minute.
      {{"LIBVIRT_DEFAULT_URI=test:///default", "KVM_STATS_INTERVAL_SECONDS=40"},
       {},
       "exit status 2",
       "kvm-stats: KVM_STATS_INTERVAL_SECONDS=\"40\": want a whole number of seconds from 1 to "
       "30\n"},
      {{"LIBVIRT_DEFAULT_URI=test:///default"},
       {"--all"},
       "exit status 2",
       "kvm-stats: unexpected argument \"--all\" \\(the settings come from the environment; see "
       "--help\\)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.env.back() + " " + c.status);
    ToolRun r = runTool(c.env, c.args);
    ASSERT_FALSE(r.out.has_value());
    EXPECT_EQ(r.out.error().message(), c.status);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.errPattern))) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A libvirt daemon that takes the connection and never answers: the run ends
// at its time limit (the interval plus 20 s) with its own status and line,
// long before the daemon's one-minute limit.
TEST(KVMStatsToolTest, SilentLibvirtEndsAtTheTimeLimit) {
  const std::string path = ::testing::TempDir() + "kvm-stats-silent-" + std::to_string(getpid());
  std::filesystem::remove(path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);  // connections complete in the kernel; none is ever read

  // The tests' copy of the tool: libvirt's allowance is a second, not twenty
  // (the shipped one's limit is pinned in ParseSettingsTest).
  ToolRun r = runTool({"LIBVIRT_DEFAULT_URI=qemu+unix:///system?socket=" + path}, {},
                      KVM_STATS_SHORT_LIMIT_BINARY);
  close(fd);
  std::filesystem::remove(path);
  ASSERT_FALSE(r.out.has_value());
  EXPECT_EQ(r.out.error().message(), "exit status 3");
  EXPECT_EQ(r.err, "kvm-stats: libvirt did not answer within 2s\n");
}

// Started with standard descriptors closed (as a careless init script may),
// the tool must not let libvirt's event pipe or socket take descriptor 1 and
// then write its document into it: the run still succeeds, and says nothing.
TEST(KVMStatsToolTest, ClosedStandardDescriptors) {
  const std::string errFile = ::testing::TempDir() + "kvm-stats-closed-" + std::to_string(getpid());
  struct Case {
    std::string closing;  // redirections that close descriptors
    bool errKept;         // standard error still goes to errFile
  };
  const Case kCases[] = {{">&-", true}, {"<&- >&-", true}, {"<&- >&- 2>&-", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.closing);
    std::filesystem::remove(errFile);
    Command cmd{"env",
                {"LIBVIRT_DEFAULT_URI=test:///default", "sh", "-c",
                 std::string(R"(err=$1; shift; exec "$@" 2>"$err" )") + c.closing, "sh", errFile,
                 KVM_STATS_BINARY},
                std::nullopt};
    ProcessRunner runner;
    auto out = runner.run(cmd);
    std::ifstream f(errFile);
    const std::string err(std::istreambuf_iterator<char>(f), {});
    EXPECT_TRUE(out.has_value()) << out.error().message() << ": " << err;
    if (c.errKept) {
      EXPECT_EQ(err, "");
    }
  }
  std::filesystem::remove(errFile);
}

TEST(KVMStatsToolTest, VersionAndHelp) {
  ToolRun v = runTool({}, {"--version"});
  ASSERT_TRUE(v.out.has_value()) << v.out.error().message();
  const std::string head = "kvm-stats " KVMD_PROJECT_VERSION " (commit: ";
  EXPECT_TRUE(v.out->starts_with(head) &&
              std::regex_match(v.out->substr(head.size()), std::regex("[0-9a-f]{7}\\)\n")))
      << *v.out;
  // Help works whatever the environment holds.
  ToolRun h = runTool({"KVM_STATS_INTERVAL_SECONDS=junk"}, {"--help"});
  ASSERT_TRUE(h.out.has_value()) << h.out.error().message();
  EXPECT_NE(h.out->find("KVM_STATS_INTERVAL_SECONDS"), std::string::npos);
}

}  // namespace
}  // namespace kvmd::stats
