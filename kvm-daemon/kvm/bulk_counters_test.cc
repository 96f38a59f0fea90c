#include "kvm-daemon/kvm/bulk_counters.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"

namespace kvmd {
namespace {

// The counters as libvirt's daemon printed them for a running guest with two
// disks and one interface.
TEST(BulkCountersTest, ReadsARealRecord) {
  const auto got = parseDomainCounters(
      test::readFile(test::sourcePath("tests/fixtures/kvm/real/domstats_kvmd-run.out")));
  ASSERT_EQ(got.size(), 1u);
  const DomainCounters& run = got.at("kvmd-run");
  ASSERT_EQ(run.disks.size(), 2u);
  EXPECT_EQ(run.disks[0].name, "vda");
  EXPECT_EQ(run.disks[0].first, 400896u);
  EXPECT_EQ(run.disks[0].second, 400384u);
  EXPECT_EQ(run.disks[1].name, "vdb");
  EXPECT_EQ(run.disks[1].second, 0u);
  ASSERT_EQ(run.interfaces.size(), 1u);
  EXPECT_EQ(run.interfaces[0].name, "vnet0");
  EXPECT_EQ(run.interfaces[0].first, 1156u);
  EXPECT_EQ(run.interfaces[0].second, 2188u);
}

// Text from outside (a disk's path holding a line break) cannot add counters:
// a record that gives a field twice, or a name whose record comes twice, is
// not read at all. Devices come in libvirt's order, whatever order their
// fields came in; unreadable values are no figure.
TEST(BulkCountersTest, RecordsThatRepeatAreNotRead) {
  const auto got = parseDomainCounters(
      "Domain: 'a'\n  block.0.name=vda\n  block.0.path=/x\n  block.0.rd.bytes=5\n"
      "  block.0.rd.bytes=7\n\n"
      "Domain: 'b'\n  block.1.name=vdb\n  block.1.rd.bytes=x\n  block.0.name=vda\n"
      "  block.0.rd.bytes=1\n  net.0.tx.bytes=3\n\n"
      "Domain: 'c'\n  block.0.rd.bytes=1\n\nDomain: 'c'\n  block.0.rd.bytes=2\n\n"
      "Domain: 'it''s'\n  net.0.rx.bytes=9\n\n"
      "  block.0.rd.bytes=4\nDomain: \n");
  EXPECT_FALSE(got.contains("a"));
  EXPECT_FALSE(got.contains("c"));
  ASSERT_TRUE(got.contains("b"));
  const DomainCounters& b = got.at("b");
  ASSERT_EQ(b.disks.size(), 2u);
  EXPECT_EQ(b.disks[0].name, "vda");
  EXPECT_EQ(b.disks[0].first, 1u);
  EXPECT_EQ(b.disks[1].name, "vdb");
  EXPECT_EQ(b.disks[1].first, std::nullopt);
  ASSERT_EQ(b.interfaces.size(), 1u);
  EXPECT_EQ(b.interfaces[0].second, 3u);
  ASSERT_TRUE(got.contains("it''s"));
  EXPECT_EQ(got.at("it''s").interfaces.at(0).first, 9u);
  EXPECT_EQ(got.size(), 2u);
}

TEST(BulkCountersTest, TablePrintedEscaped) {
  EXPECT_EQ(tablePrintedEscaped("vda"), std::nullopt);
  EXPECT_EQ(tablePrintedEscaped("b\\xffs"), std::nullopt);  // a backslash is a name's own
  EXPECT_EQ(tablePrintedEscaped("vd\xc3\xa9"), "vd\\xff\\xff");
  EXPECT_EQ(tablePrintedEscaped("a\\b\x01"), "a\\x5cb\\xff");
}

}  // namespace
}  // namespace kvmd
