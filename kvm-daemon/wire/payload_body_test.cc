#include "kvm-daemon/wire/payload_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvmd {
namespace {

HeartbeatPayload payloadWith(std::optional<std::vector<KVMInstance>> domains) {
  HeartbeatPayload p;
  p.timestamp = WallTime(std::chrono::nanoseconds(1797311365'123450000));
  p.hostname = "kvm-host-01";
  p.version = "3.0.0";
  p.heartbeatSeq = 42;
  p.metrics.hostname = "kvm-host-01";
  p.metrics.loadAverage = 0.25;
  if (domains) {
    p.metrics.kvmInstances = static_cast<int64_t>(domains->size());
    p.metrics.kvmDetails = std::make_shared<const std::vector<KVMInstance>>(std::move(*domains));
  }
  return p;
}

std::vector<KVMInstance> someDomains() {
  std::vector<KVMInstance> domains(3);
  domains[0].name = "web<1>";
  domains[0].cpuUsage = 12.5;
  // Longer than any piece the reader asks for, and mostly escaped.
  for (int i = 0; i < 4000; ++i)
    domains[0].libvirtXML += "<disk dev='vd&" + std::to_string(i) + "'/>\n";
  domains[1].name = "db";  // no definition
  domains[2].name = "mail";
  domains[2].libvirtXML = "<domain/>";
  return domains;
}

// Everything the body yields, asking for n bytes at a time.
std::string readAll(PayloadBody& body, size_t n) {
  std::string out, chunk(n, '\0');
  for (;;) {
    std::optional<size_t> got = body.read(chunk.data(), n);
    if (!got) {
      ADD_FAILURE() << "the body gave up";
      return out;
    }
    if (*got == 0) return out;
    EXPECT_LE(*got, n);
    out.append(chunk.data(), *got);
  }
}

// Sent piece by piece, the document is the one encodePayload writes, and its
// declared length is its length, however curl sizes its reads.
TEST(PayloadBodyTest, SendsExactlyTheEncodedDocument) {
  struct Case {
    const char* name;
    std::optional<std::vector<KVMInstance>> domains;
  };
  const Case kCases[] = {
      {"no inventory yet", std::nullopt},
      {"no domains", std::vector<KVMInstance>{}},
      {"three domains", someDomains()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HeartbeatPayload p = payloadWith(c.domains);
    Result<std::string> whole = encodePayload(p);
    ASSERT_TRUE(whole.has_value());
    auto body = PayloadBody::create(p);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ((*body)->size(), whole->size());
    for (size_t n : {size_t{1}, size_t{7}, size_t{16384}, size_t{1} << 20}) {
      SCOPED_TRACE(n);
      (*body)->rewind();
      EXPECT_EQ(readAll(**body, n), *whole);
    }
  }
}

// A 307 or 308 sends the body again from its first byte, wherever it stopped.
TEST(PayloadBodyTest, RewindStartsOverMidway) {
  const HeartbeatPayload p = payloadWith(someDomains());
  auto body = PayloadBody::create(p);
  ASSERT_TRUE(body.has_value());
  std::string part(5000, '\0');
  ASSERT_EQ((*body)->read(part.data(), part.size()), 5000u);
  (*body)->rewind();
  EXPECT_EQ(readAll(**body, 4096), encodePayload(p).value());
}

// A number JSON cannot hold fails before anything is sent, as encodePayload does.
TEST(PayloadBodyTest, NonFiniteNumberFailsAtCreation) {
  HeartbeatPayload head = payloadWith(someDomains());
  head.metrics.cpuUsage = std::nan("");
  std::vector<KVMInstance> domains = someDomains();
  domains[2].netTXMbps = std::numeric_limits<double>::infinity();
  const HeartbeatPayload entry = payloadWith(domains);
  for (const HeartbeatPayload* p : {&std::as_const(head), &entry}) {
    auto body = PayloadBody::create(*p);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message(), encodePayload(*p).error().message());
  }
  EXPECT_EQ(PayloadBody::create(head).error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace kvmd
