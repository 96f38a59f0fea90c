/*
 * Writes documents with writeDocument and checks them in two ways: parsed again by
 * parseKVMStatsDocument through readBack, and compared with the exact text. The first test takes
 * three entries through the round trip: one with every figure, one with a single figure and one
 * with none. The second fixes the text for an empty result list and for an entry whose figures are
 * mostly not finite, then reads that entry back too.
 */
#include "kvm-stats/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kvm-daemon/kvm/kvm_stats.h"
#include "tests/support/stats_entry.h"

namespace kvmd::stats {
namespace {

// The document as the daemon reads it: its own reader, the same code it runs.
KVMStatsDocument readBack(const Document& doc) {
  // ASSERT macros return no value, so they cannot stand in a function that returns one. A failure
  // is recorded with EXPECT and an empty document comes back, so callers must check the size
  // before they index the results.
  auto text = writeDocument(doc);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  if (!text) return {};
  auto out = parseKVMStatsDocument(*text);
  EXPECT_TRUE(out.has_value()) << out.error().message() << "\n" << *text;
  return out.value_or(KVMStatsDocument{});
}

TEST(DocumentTest, ReadBackByTheDaemon) {
  Document doc;
  doc.timestamp =
      WallTime(std::chrono::seconds(1'765'775'365) + std::chrono::microseconds(418'800));
  doc.intervalSeconds = 2;
  // Characters that JSON must escape, markup characters that need no escape, and UTF-8 sequences
  // of two, three and four bytes.
  const std::string awkward =
      "we\"b\\1 <&> caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x96\xa5\n\t";
  const std::string uuid = "6695eb01-f6a4-8304-79aa-97f2502e193f";
  doc.results.resize(3);
  doc.results[0] = test::statsEntry(awkward, "OK", uuid);
  doc.results[0].cpuPercent = 12.5;
  doc.results[0].ramPercent = 33.3;
  doc.results[0].diskPercent = 0.0;
  doc.results[0].rxBps = 1.25e12;  // 10 Tbit/s, the highest rate there is
  doc.results[0].txBps = 999.9;
  doc.results[1] = test::statsEntry("off", "not running", "u2");
  doc.results[1].diskPercent = 42.0;
  doc.results[2] = test::statsEntry(
      "gone", "no statistics: Domain not found: no domain with matching name 'gone'", "");
  const KVMStatsDocument out = readBack(doc);
  EXPECT_EQ(out.timestamp, "2025-12-15T05:09:25.4188Z");
  EXPECT_EQ(out.intervalSeconds, 2);
  ASSERT_EQ(out.results.size(), 3u);

  EXPECT_EQ(out.results[0].vm, awkward);
  EXPECT_EQ(out.results[0].uuid, uuid);
  EXPECT_EQ(out.results[0].status, "OK");
  // Exact equality, not nearness: 33.3 and 999.9 have no exact binary form, so the printed digits
  // must lead back to the same double.
  EXPECT_EQ(out.results[0].cpuPercent, 12.5);
  EXPECT_EQ(out.results[0].ramPercent, 33.3);
  EXPECT_EQ(out.results[0].diskPercent, 0.0) << "a known 0 is not an absent figure";
  EXPECT_EQ(out.results[0].rxBps, 1.25e12);
  EXPECT_EQ(out.results[0].txBps, 999.9);

  EXPECT_EQ(out.results[1].status, "not running");
  EXPECT_FALSE(out.results[1].cpuPercent.has_value());
  EXPECT_FALSE(out.results[1].ramPercent.has_value());
  EXPECT_EQ(out.results[1].diskPercent, 42.0);
  EXPECT_FALSE(out.results[1].rxBps.has_value());
  EXPECT_FALSE(out.results[1].txBps.has_value());

  EXPECT_EQ(out.results[1].uuid, "u2");
  EXPECT_EQ(out.results[2].vm, "gone");
  // Text keys are written even when empty; only figures may be left out.
  EXPECT_EQ(out.results[2].uuid, "");
  EXPECT_EQ(out.results[2].status,
            "no statistics: Domain not found: no domain with matching name 'gone'");
}

TEST(DocumentTest, EmptyHostAndNonFiniteFigures) {
  Document doc;
  doc.intervalSeconds = 1;
  auto text = writeDocument(doc);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"timestamp":"1970-01-01T00:00:00Z","interval_seconds":1,"results":[]})");

  // Figures that are no number are left out, never printed: the daemon's
  // reader rejects a whole document for one of them.
  const double inf = std::numeric_limits<double>::infinity();
  StatsEntry x = test::statsEntry("x", "OK", "u");
  x.cpuPercent = std::nan("");
  x.ramPercent = inf;
  x.diskPercent = -inf;
  x.rxBps = 5.0;
  doc.results = {x};
  text = writeDocument(doc);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The whole text is compared, which also fixes the key order and shows that a skipped figure
  // leaves no stray comma behind.
  EXPECT_EQ(*text, R"({"timestamp":"1970-01-01T00:00:00Z","interval_seconds":1,)"
                   R"("results":[{"vm":"x","status":"OK","uuid":"u","rx_bps":5}]})");
  const KVMStatsDocument out = readBack(doc);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].rxBps, 5.0);
}

}  // namespace
}  // namespace kvmd::stats
