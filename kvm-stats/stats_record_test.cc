/*
 * Tests the record reader and the XML scan on hand-made input, without a libvirt connection. The
 * builder collects typed parameters in the array form that readStatsRecord takes, and the tests
 * check both the returned group flags and the sample's fields, because the two can differ: a group
 * may be present while its values are unset. The XML test feeds one description that mixes
 * ordinary devices with near misses.
 */
#include "kvm-stats/stats_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kvmd::stats {
namespace {

// Typed parameters as libvirt hands them over; strings point into `texts`.
class Params {
 public:
  Params& ull(const char* key, unsigned long long v) {
    add(key, VIR_TYPED_PARAM_ULLONG).value.ul = v;
    return *this;
  }
  Params& ui(const char* key, unsigned v) {
    add(key, VIR_TYPED_PARAM_UINT).value.ui = v;
    return *this;
  }
  Params& i(const char* key, int v) {
    add(key, VIR_TYPED_PARAM_INT).value.i = v;
    return *this;
  }
  // Only the pointer is kept, so the string must outlive the parameters; literals do. The cast is
  // needed because libvirt's member is a plain char*, though the reader never writes through it.
  Params& str(const char* key, const char* v) {
    add(key, VIR_TYPED_PARAM_STRING).value.s = const_cast<char*>(v);
    return *this;
  }
  const virTypedParameter* data() const { return params_.data(); }
  int size() const { return static_cast<int>(params_.size()); }

 private:
  virTypedParameter& add(const char* key, int type) {
    virTypedParameter p{};
    // The struct starts zeroed and at most LENGTH - 1 bytes are copied, so the field always ends
    // in a NUL, which the reader's string_view relies on.
    std::strncpy(p.field, key, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
    p.type = type;
    params_.push_back(p);
    // Valid only until the next push_back may move the array; the setters write the value at once.
    return params_.back();
  }
  std::vector<virTypedParameter> params_;
};

TEST(ReadStatsRecordTest, AFullQemuRecord) {
  Params p;
  // Signed, unsigned and 64-bit values are mixed to take different branches of the reader's type
  // switch. state.reason, cpu.user and vcpu.maximum are keys it does not look up, and they must do
  // no harm.
  p.i("state.state", 1)
      .i("state.reason", 1)
      .ull("cpu.time", 123456789)
      .ull("cpu.user", 1)
      .ull("balloon.current", 1048576)
      .ull("balloon.maximum", 2097152)
      .ull("balloon.available", 1000000)
      .ull("balloon.unused", 600000)
      .ull("balloon.usable", 700000)
      .ui("vcpu.current", 2)
      .ui("vcpu.maximum", 4)
      .ui("net.count", 2)
      .str("net.0.name", "vnet0")
      .ull("net.0.rx.bytes", 100)
      .ull("net.0.tx.bytes", 200)
      .str("net.1.name", "vnet1")
      .ull("net.1.rx.bytes", 300)  // no tx counter for this one
      .ui("block.count", 2)
      .str("block.0.name", "vda")
      .ull("block.0.allocation", 5)
      .ull("block.0.capacity", 10)
      .str("block.1.name", "hdc");  // an empty CD-ROM drive
  DomainSample s;
  const RecordGroups g = readStatsRecord(p.data(), p.size(), s);
  EXPECT_TRUE(g.state && g.cpu && g.balloon && g.vcpu && g.net && g.block);
  EXPECT_EQ(s.state, DomainState::kRunning);
  EXPECT_EQ(s.cpuTimeNs, 123456789u);
  EXPECT_EQ(s.balloonCurrentKiB, 1048576u);
  EXPECT_EQ(s.maxMemoryKiB, 2097152u);
  EXPECT_EQ(s.availableKiB, 1000000u);
  EXPECT_EQ(s.unusedKiB, 600000u);
  EXPECT_EQ(s.usableKiB, 700000u);
  EXPECT_EQ(s.vcpus, 2u);
  ASSERT_TRUE(s.interfaces.has_value());
  ASSERT_EQ(s.interfaces->size(), 2u);
  EXPECT_EQ((*s.interfaces)[0].name, "vnet0");
  EXPECT_EQ((*s.interfaces)[0].rxBytes, 100u);
  EXPECT_EQ((*s.interfaces)[0].txBytes, 200u);
  EXPECT_EQ((*s.interfaces)[1].rxBytes, 300u);
  // The missing counter stays unset instead of turning into 0, and the interface keeps the rx
  // figure it has.
  EXPECT_FALSE((*s.interfaces)[1].txBytes.has_value());
  ASSERT_TRUE(s.disks.has_value());
  ASSERT_EQ(s.disks->size(), 2u);
  EXPECT_EQ((*s.disks)[0].allocation, 5u);
  EXPECT_EQ((*s.disks)[0].capacity, 10u);
  EXPECT_EQ((*s.disks)[1].name, "hdc");
  // A disk with a name but no sizes is still listed, so the count of 2 holds.
  EXPECT_FALSE((*s.disks)[1].allocation.has_value());
  EXPECT_FALSE((*s.disks)[1].capacity.has_value());
}

TEST(ReadStatsRecordTest, MissingGroupsAndOddValues) {
  // The test driver's record: the state alone.
  Params p;
  // The last two are odd on purpose: -1 is refused as a counter, and 100000 lies above the
  // reader's limit of 4096 devices.
  p.i("state.state", 5).i("state.reason", 0).i("cpu.time", -1).ui("net.count", 100000);
  DomainSample s;
  const RecordGroups g = readStatsRecord(p.data(), p.size(), s);
  EXPECT_TRUE(g.state);
  EXPECT_FALSE(g.cpu) << "a negative counter is no counter";
  EXPECT_FALSE(g.balloon || g.vcpu || g.block);
  EXPECT_EQ(s.state, DomainState::kShutOff);
  // The flag is set although the list is not, which keeps the sampler from querying the interfaces
  // one by one.
  EXPECT_TRUE(g.net);
  EXPECT_FALSE(s.interfaces.has_value()) << "an absurd device count is not walked";

  // No interface is a known zero, not a missing group.
  Params none;
  none.ui("net.count", 0).ui("block.count", 0);
  DomainSample t;
  const RecordGroups h = readStatsRecord(none.data(), none.size(), t);
  EXPECT_TRUE(h.net && h.block);
  ASSERT_TRUE(t.interfaces.has_value());
  EXPECT_TRUE(t.interfaces->empty());
}

TEST(ParseDomainDevicesTest, DisksAndInterfaces) {
  // The cases are both kinds of quotes, dev before and after bus, a <source> with its own dev
  // ahead of the target, an escaped ampersand, and a tag that merely begins with "disk". The
  // second interface has only a MAC address and the third has neither name nor address.
  const char* xml = R"(<domain type='kvm' id='3'>
  <name>web1</name>
  <devices>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='/var/lib/libvirt/images/web1.qcow2'/>
      <backingStore/>
      <target dev='vda' bus='virtio'/>
    </disk>
    <disk type="file" device="cdrom">
      <target bus="sata" dev="sda"/>
      <readonly/>
    </disk>
    <disk type='block' device='disk'><source dev='/dev/sdz'/><target dev='a&amp;b' bus='scsi'/></disk>
    <disks-are-not-disks/>
    <interface type='network'>
      <mac address='52:54:00:12:34:56'/>
      <source network='default'/>
      <target dev='vnet0'/>
    </interface>
    <interface type='network'>
      <mac address='52:54:00:ab:cd:ef'/>
    </interface>
    <interface type='user'/>
  </devices>
</domain>)";
  const DomainDevices d = parseDomainDevices(xml);
  EXPECT_EQ(d.disks, (std::vector<std::string>{"vda", "sda", "a&b"}));
  // The second interface falls back to its MAC address; the self-closing one yields nothing and is
  // left out. The order is that of the XML.
  EXPECT_EQ(d.interfaces, (std::vector<std::string>{"vnet0", "52:54:00:ab:cd:ef"}));
}

}  // namespace
}  // namespace kvmd::stats
