/*
 * Pins the encoder's output byte for byte. The text tests start from samplePayload(), change the
 * inventory, and expect kHead, the inventory part and kTail joined together, so those three
 * definitions have to change in step. The failure test calls encodePayload() directly, since
 * encoded() expects success.
 */
#include "kvm-daemon/wire/payload_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace kvmd {
namespace {

WallTime at(int64_t ns) { return WallTime(std::chrono::nanoseconds(ns)); }

HeartbeatPayload samplePayload() {
  HeartbeatPayload p;
  // The fraction of 123450000 ns comes out as ".12345", without trailing zeros; the whole second
  // in the metrics below has no fraction at all.
  p.timestamp = at(1797311365'123450000);
  p.hostname = "kvm-host-01";
  p.version = "3.0.0";
  // The largest 64-bit value, which a detour through a signed integer or a double would change.
  p.heartbeatSeq = 18446744073709551615u;
  SystemMetrics& m = p.metrics;
  m.timestamp = at(1797311365'000000000);
  m.hostname = "kvm-host-01";
  m.cpuCores = 32;
  // An empty model is still written, as "", unlike an empty domain definition, whose key
  // disappears.
  m.cpuModel = "";
  m.totalMemory = 128000;
  m.totalDisk = 0;
  m.cpuUsage = 50;
  m.memoryUsage = 33.3;
  // Small enough to be written with an exponent, as 1e-7.
  m.diskUsage = 0.0000001;
  m.networkRX = 9007199254740993u;  // beyond what a double holds exactly
  m.networkTX = 0;
  m.loadAverage = 1.25;
  m.uptime = 86400;
  m.kvmInstances = 0;
  return p;
}

// Stops before "kvm_instances", because the count and the list are what the tests vary.
const std::string kHead =
    "{\"timestamp\":\"2026-12-15T05:09:25.12345Z\",\"hostname\":\"kvm-host-01\",\"version\":\"3.0."
    "0\","
    "\"metrics\":{\"timestamp\":\"2026-12-15T05:09:25Z\",\"hostname\":\"kvm-host-01\",\"cpu_"
    "cores\":32,"
    "\"cpu_model\":\"\",\"total_memory\":128000,\"total_disk\":0,\"cpu_usage\":50,\"memory_usage\":"
    "33.3,"
    "\"disk_usage\":1e-7,\"network_rx_bytes\":9007199254740993,\"network_tx_bytes\":0,"
    "\"load_average\":1.25,\"uptime_seconds\":86400,";
// Begins by closing "metrics"; the list's own closing bracket belongs to each test's middle part.
const std::string kTail = "},\"heartbeat_seq\":18446744073709551615}";

// If encoding fails, the empty fallback is not valid JSON either, so the parse check fails too and
// the test carries on to its comparison.
std::string encoded(const HeartbeatPayload& p) {
  Result<std::string> out = encodePayload(p);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  std::string text = out.value_or("");
  // Whatever the bytes, the panel must be able to parse them.
  EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  return text;
}

TEST(PayloadJsonTest, NoInventoryYetIsNull) {
  HeartbeatPayload p = samplePayload();
  EXPECT_EQ(encoded(p), kHead + "\"kvm_instances\":0,\"kvm_details\":null" + kTail);
}

TEST(PayloadJsonTest, EmptyInventoryIsAnEmptyList) {
  HeartbeatPayload p = samplePayload();
  // A non-null pointer to an empty vector; the default null pointer would give the case above.
  p.metrics.kvmDetails = std::make_shared<const std::vector<KVMInstance>>();
  EXPECT_EQ(encoded(p), kHead + "\"kvm_instances\":0,\"kvm_details\":[]" + kTail);
}

TEST(PayloadJsonTest, DomainsWithAndWithoutDefinition) {
  const std::string xml = "<domain type='kvm'>\n  <name>web&db</name>\n</domain>\n";
  KVMInstance a;
  a.name = "web<1>";
  a.uuid = "4dea22b3-1d52-d8f3-2516-782e98ab3fa0";
  a.state = "running";
  a.cpuTime = 123456789012;
  a.cpuUsage = 12.5;
  a.memory = 1048576;
  a.maxMemory = 2097152;
  a.memoryUsage = 50;
  a.vcpus = 2;
  a.diskUsage = 0;
  a.diskRead = 1;
  a.diskWrite = 2;
  // This stays in plain decimals, while 1e21 on the next line switches to an exponent with an
  // explicit sign, 1e+21.
  a.netRXMbps = 0.0079992;
  a.netTXMbps = 1e21;
  a.netRX = 3;
  a.netTX = 4;
  a.libvirtXML = xml;
  KVMInstance b;  // unreadable: no UUID, no definition
  b.name = "db";
  b.state = "shut off";
  HeartbeatPayload p = samplePayload();
  // Set by hand, because the encoder writes this field as it stands and does not derive it from
  // the list.
  p.metrics.kvmInstances = 2;
  p.metrics.kvmDetails = std::make_shared<const std::vector<KVMInstance>>(std::vector{a, b});

  const std::string text = encoded(p);
  EXPECT_EQ(
      text,
      kHead +
          "\"kvm_instances\":2,\"kvm_details\":["
          "{\"name\":\"web\\u003c1\\u003e\",\"uuid\":\"4dea22b3-1d52-d8f3-2516-782e98ab3fa0\","
          "\"state\":\"running\",\"cpu_time\":123456789012,\"cpu_usage\":12.5,"
          "\"memory_kb\":1048576,\"max_memory_kb\":2097152,\"memory_usage\":50,\"vcpus\":2,"
          "\"disk_usage\":0,\"disk_read_bytes\":1,\"disk_write_bytes\":2,"
          "\"net_rx_mbps\":0.0079992,\"net_tx_mbps\":1e+21,\"net_rx_bytes\":3,\"net_tx_bytes\":4,"
          "\"libvirt_xml\":\"\\u003cdomain type='kvm'\\u003e\\n  \\u003cname\\u003eweb\\u0026db"
          "\\u003c/name\\u003e\\n\\u003c/domain\\u003e\\n\"},"
          "{\"name\":\"db\",\"uuid\":\"\",\"state\":\"shut off\",\"cpu_time\":0,\"cpu_usage\":0,"
          "\"memory_kb\":0,\"max_memory_kb\":0,\"memory_usage\":0,\"vcpus\":0,\"disk_usage\":0,"
          "\"disk_read_bytes\":0,\"disk_write_bytes\":0,\"net_rx_mbps\":0,\"net_tx_mbps\":0,"
          "\"net_rx_bytes\":0,\"net_tx_bytes\":0}]" +
          kTail);

  // Read back by a general parser, the values are the ones encoded.
  const nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["heartbeat_seq"].get<uint64_t>(), 18446744073709551615u);
  // Read as an integer on purpose: as a double, 9007199254740993 would round to 9007199254740992
  // and the loss would not show.
  EXPECT_EQ(doc["metrics"]["network_rx_bytes"].get<uint64_t>(), 9007199254740993u);
  EXPECT_EQ(doc["metrics"]["disk_usage"].get<double>(), 0.0000001);
  const nlohmann::json& details = doc["metrics"]["kvm_details"];
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0]["name"], "web<1>");
  // Parsing undoes the escapes, so the receiver gets the original XML back.
  EXPECT_EQ(details[0]["libvirt_xml"], xml);
  EXPECT_EQ(details[0]["net_tx_mbps"].get<double>(), 1e21);
  EXPECT_FALSE(details[1].contains("libvirt_xml"));
}

// Covers a bad number in the head and then one in a domain, as each is written by a different
// helper.
TEST(PayloadJsonTest, NonFiniteValueFailsTheWholeDocument) {
  HeartbeatPayload p = samplePayload();
  p.metrics.loadAverage = std::nan("");
  Result<std::string> out = encodePayload(p);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "json: unsupported value: NaN");

  // Starts afresh so that the NaN is gone and the second failure can come only from the domain.
  p = samplePayload();
  KVMInstance d;
  d.name = "web";
  d.cpuUsage = -std::numeric_limits<double>::infinity();
  p.metrics.kvmDetails = std::make_shared<const std::vector<KVMInstance>>(std::vector{d});
  out = encodePayload(p);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace kvmd
