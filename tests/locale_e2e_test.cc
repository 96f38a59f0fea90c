// The snapshot command on a German host, against libvirt's test driver. The
// system's locale reaches the daemon from systemd, and virsh, free and df
// translate what they print ("laufend", "Speicher:"); the daemon reads them
// in English all the same, so the document holds what it holds under the C
// locale. Needs the de_DE.UTF-8 locale and libvirt's translations
// (scripts/test.sh installs both).
#include <locale.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/panel/daemon_process.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/hidden_stats_tool.h"

namespace kvmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kGerman = "de_DE.UTF-8";

bool localeGenerated(const char* name) {
  locale_t l = ::newlocale(LC_ALL_MASK, name, nullptr);
  if (l == nullptr) return false;
  ::freelocale(l);
  return true;
}

struct Snapshot {
  json doc;
  std::string log;
};

// The compact document and the log of one snapshot run with the locale
// variables given (and nothing else of the test's locale), without the
// statistics tool, whose figures differ from run to run.
Snapshot snapshotUnder(const test::HiddenStatsTool& noTool,
                       const std::vector<std::string>& localeVars) {
  test::TempDir home("kvmd-locale");
  std::vector<std::string> env{
      "PATH=" + test::currentPath(), "HOME=" + home.path().string(),
      "LIBVIRT_DEFAULT_URI=test://" + test::sourcePath("tests/fixtures/kvm/host.xml")};
  env.insert(env.end(), localeVars.begin(), localeVars.end());
  const std::vector<std::string> command = noTool.wrap(KVMD_SNAPSHOT_BINARY, {"--compact"});
  panel::ChildProcess p(command[0], {command.begin() + 1, command.end()}, env);
  EXPECT_EQ(p.error(), "");
  EXPECT_EQ(p.waitExit(120s), 0) << p.stderrText();
  return {json::parse(p.stdoutText(), nullptr, false), p.stderrText()};
}

// The document without what changes from run to run: the time, the host's
// live load and usage figures (kept as present or absent), and each domain's
// CPU time and traffic counters, which the test driver makes up from the
// clock (kept as non-zero or not).
json steadyPart(json doc) {
  doc.erase("timestamp");
  json& m = doc["metrics"];
  m.erase("timestamp");
  for (const char* live : {"cpu_usage", "memory_usage", "disk_usage", "network_rx_bytes",
                           "network_tx_bytes", "load_average", "uptime_seconds"}) {
    m[live] = m.contains(live) && !m[live].is_null();
  }
  if (m["kvm_details"].is_array()) {
    for (json& d : m["kvm_details"]) {
      for (const char* counter :
           {"cpu_time", "disk_read_bytes", "disk_write_bytes", "net_rx_bytes", "net_tx_bytes"}) {
        d[counter] = d[counter].is_number() && d[counter].get<double>() > 0;
      }
    }
  }
  return doc;
}

TEST(LocaleEndToEndTest, GermanHostGivesTheSameDocumentAsTheCLocale) {
  if (!localeGenerated(kGerman)) {
    GTEST_SKIP() << kGerman << " is not generated here (scripts/test.sh generates it)";
  }
  const test::HiddenStatsTool noTool;
  if (!noTool.skip().empty()) GTEST_SKIP() << noTool.skip();
  Snapshot c = snapshotUnder(noTool, {"LANG=C"});
  Snapshot german = snapshotUnder(noTool, {std::string("LANG=") + kGerman, "LANGUAGE=de"});
  ASSERT_FALSE(c.doc.is_discarded()) << c.log;
  ASSERT_FALSE(german.doc.is_discarded()) << german.log;

  const json& details = c.doc["metrics"]["kvm_details"];
  ASSERT_TRUE(details.is_array()) << c.log;
  ASSERT_EQ(details.size(), 4u) << details.dump();
  EXPECT_EQ(steadyPart(german.doc).dump(1), steadyPart(c.doc).dump(1));
  // The host's memory usage probe reads free's "Mem:" line under both.
  for (const Snapshot* s : {&c, &german}) {
    EXPECT_EQ(s->log.find("Could not get"), std::string::npos) << s->log;
    EXPECT_TRUE(s->doc["metrics"]["memory_usage"].is_number()) << s->doc.dump();
  }
}

}  // namespace
}  // namespace kvmd
