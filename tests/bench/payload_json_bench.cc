// Encoding a large heartbeat: 1000 domains, each with an 8 KB XML definition.
// Figures are bytes of output per second; memcpy of as many bytes is the
// floor, nlohmann::json::dump a common alternative (which is not HTML-safe and
// so writes fewer bytes for the same document).
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvm-daemon/wire/payload_body.h"
#include "kvm-daemon/wire/payload_json.h"

namespace kvmd {
namespace {

// Keep this at 9000 or below: bigPayload ends each uuid with 1000 + i, which must stay at four
// digits for a last group of 12.
constexpr int kDomains = 1000;
// Bytes of one definition before the encoder escapes anything. 1000 of them hold 8,192,000 bytes,
// so the XML is the bulk of the document.
constexpr size_t kXmlSize = 8192;

// A libvirt definition of the usual shape, padded with further disks to the
// wanted size.
std::string domainXML(int i) {
  // The index goes into the name, the uuid, the interface and the disk paths, so the definitions
  // differ from one another. In the uuid it is padded to 12 digits: 7 becomes eleven zeros and a
  // 7.
  const std::string n = std::to_string(i);
  std::string xml =
      "<domain type='kvm' id='" + n +
      "'>\n"
      "  <name>vm-" +
      n +
      "</name>\n"
      "  <uuid>6a1f3c2e-0000-4000-8000-" +
      std::string(12 - n.size(), '0') + n +
      "</uuid>\n"
      "  <description>web &amp; db tier, owner: ops &lt;ops@example.net&gt;</description>\n"
      "  <metadata>\n"
      "    <panel:instance xmlns:panel='https://panel.example.net/xmlns/instance/1.0'>\n"
      "      <panel:plan>standard-4</panel:plan>\n"
      "      <panel:tags>prod&amp;eu-west</panel:tags>\n"
      "    </panel:instance>\n"
      "  </metadata>\n"
      "  <memory unit='KiB'>4194304</memory>\n"
      "  <currentMemory unit='KiB'>4194304</currentMemory>\n"
      "  <vcpu placement='static'>4</vcpu>\n"
      "  <resource>\n    <partition>/machine</partition>\n  </resource>\n"
      "  <os>\n    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>\n    <boot dev='hd'/>\n  "
      "</os>\n"
      "  <features>\n    <acpi/>\n    <apic/>\n    <vmport state='off'/>\n  </features>\n"
      "  <cpu mode='host-passthrough' check='none' migratable='on'>\n"
      "    <topology sockets='1' dies='1' cores='4' threads='1'/>\n  </cpu>\n"
      "  <clock offset='utc'>\n    <timer name='rtc' tickpolicy='catchup'/>\n"
      "    <timer name='pit' tickpolicy='delay'/>\n    <timer name='hpet' present='no'/>\n  "
      "</clock>\n"
      "  <on_poweroff>destroy</on_poweroff>\n  <on_reboot>restart</on_reboot>\n"
      "  <on_crash>destroy</on_crash>\n"
      "  <devices>\n    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n";
  // Built before the disks, so that its length counts toward the wanted size while they are added.
  const std::string tail =
      "    <interface type='bridge'>\n      <mac address='52:54:00:12:34:56'/>\n"
      "      <source bridge='br0'/>\n      <target dev='vnet" +
      n +
      "'/>\n"
      "      <model type='virtio'/>\n      <alias name='net0'/>\n"
      "      <address type='pci' domain='0x0000' bus='0x01' slot='0x00' function='0x0'/>\n"
      "    </interface>\n"
      "    <graphics type='vnc' port='5900' autoport='yes' listen='127.0.0.1'>\n"
      "      <listen type='address' address='127.0.0.1'/>\n    </graphics>\n"
      "  </devices>\n"
      "  <seclabel type='dynamic' model='apparmor' relabel='yes'>\n"
      "    <label>libvirt-6a1f3c2e</label>\n  </seclabel>\n"
      "</domain>\n";
  // Stops once head, disks and tail together reach kXmlSize, so the last disk may overshoot it.
  // The resize below therefore only cuts; it never pads the text with null bytes.
  for (int disk = 0; xml.size() + tail.size() < kXmlSize; ++disk) {
    // The device letter starts over after 26 disks (disk 26 is vda again), while the file name and
    // the alias keep the full number.
    const std::string d = std::to_string(disk);
    xml +=
        "    <disk type='file' device='disk'>\n"
        "      <driver name='qemu' type='qcow2' cache='none' io='native'/>\n"
        "      <source file='/var/lib/libvirt/images/vm-" +
        n + "-disk" + d + ".qcow2' index='" + d +
        "'/>\n"
        "      <backingStore/>\n"
        "      <target dev='vd" +
        std::string(1, static_cast<char>('a' + disk % 26)) +
        "' bus='virtio'/>\n"
        "      <alias name='virtio-disk" +
        d +
        "'/>\n"
        "      <address type='pci' domain='0x0000' bus='0x04' slot='0x00' function='0x0'/>\n"
        "    </disk>\n";
  }
  xml += tail;
  xml.resize(kXmlSize);  // cut mid-element; the encoder does not care
  return xml;
}

// Values are constants or follow from the index, with no clock or random source, so each run
// encodes the same document and its figures can be compared.
HeartbeatPayload bigPayload() {
  std::vector<KVMInstance> domains;
  for (int i = 0; i < kDomains; ++i) {
    KVMInstance d;
    d.name = "vm-" + std::to_string(i);
    d.uuid = "6a1f3c2e-0000-4000-8000-00000000" + std::to_string(1000 + i);
    // One domain in five is shut off (0, 5, 10 and so on, 200 of 1000). It still gets a full set
    // of figures and a definition, so entries stay close in size.
    d.state = i % 5 == 0 ? "shut off" : "running";
    d.cpuTime = 123456789012u + static_cast<uint64_t>(i);
    // Only a multiple of 7 gives a short decimal here (7 gives 13.5); the others, such as
    // 12.642857... for 1, make the encoder write a double at full length.
    d.cpuUsage = 12.5 + i / 7.0;
    d.memory = 4194304;
    d.maxMemory = 4194304;
    d.memoryUsage = 100;
    d.vcpus = 4;
    d.diskUsage = 37.25;
    // Widened before multiplying: in 32 bits the product would wrap from i = 5 on, where it is
    // 4938271605. The write counter below would wrap from i = 35 on.
    d.diskRead = 987654321u * static_cast<uint64_t>(i);
    d.diskWrite = 123456789u * static_cast<uint64_t>(i);
    d.netRXMbps = 0.0079992 * i;
    d.netTXMbps = 1.5;
    d.netRX = 1u << 30;
    d.netTX = 1u << 29;
    d.libvirtXML = domainXML(i);
    domains.push_back(std::move(d));
  }
  HeartbeatPayload p;
  // Nanoseconds, that is 1797311365.12345 s. asJson holds the same instant as text, so change the
  // two together.
  p.timestamp = WallTime(std::chrono::nanoseconds(1797311365'123450000));
  p.hostname = "kvm-host-01";
  p.version = "3.0.0";
  p.heartbeatSeq = 42;
  p.metrics.timestamp = p.timestamp;
  p.metrics.hostname = p.hostname;
  p.metrics.cpuCores = 64;
  p.metrics.cpuModel = "Generic 64-Core Processor";
  p.metrics.totalMemory = 515000;
  p.metrics.totalDisk = 3600;
  p.metrics.cpuUsage = 41.3;
  p.metrics.memoryUsage = 77.7;
  p.metrics.diskUsage = 12;
  p.metrics.loadAverage = 17.02;
  p.metrics.uptime = 8640000;
  p.metrics.kvmInstances = kDomains;
  // Moved, so the 8 MB of definitions are not copied again. The vector is empty afterwards, and
  // nothing below may read it.
  p.metrics.kvmDetails = std::make_shared<const std::vector<KVMInstance>>(std::move(domains));
  return p;
}

// Built on the first call and shared by the benchmarks, which call it ahead of their timed loops,
// so building it is not measured.
const HeartbeatPayload& payload() {
  static const HeartbeatPayload p = bigPayload();
  return p;
}

// The length of encodePayload's output, found by encoding once, so that the memcpy floor moves
// exactly as many bytes as the encoder writes.
size_t encodedSize() {
  static const size_t n = encodePayload(payload())->size();
  return n;
}

void BM_EncodePayload(benchmark::State& state) {
  const HeartbeatPayload& p = payload();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string each time, so allocating the output is part of the measured cost.
    Result<std::string> out = encodePayload(p);
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_EncodePayload)->Unit(benchmark::kMillisecond);

// The way the daemon sends it: a first pass learns the length, then the body is
// encoded again one domain at a time as curl reads it, 16 KiB per read.
void BM_StreamPayloadBody(benchmark::State& state) {
  const HeartbeatPayload& p = payload();
  std::string buf(16384, '\0');
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Created anew in each iteration: a body is read to its end only once, and the pass that
    // learns the length belongs to the cost of sending.
    auto body = PayloadBody::create(p);
    bytes = (*body)->size();
    // A result of 0 or an error ends the loop. The bytes reported come from size(), so the
    // document counts once although it is encoded twice.
    while ((*body)->read(buf.data(), buf.size()).value_or(0) > 0)
      benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StreamPayloadBody)->Unit(benchmark::kMillisecond);

void BM_MemcpySameSize(benchmark::State& state) {
  const size_t n = encodedSize();
  // Both strings are filled before the loop, so their memory is already touched and first-use page
  // faults stay out of the timing.
  std::string from(n, 'x'), to(n, ' ');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler assume that the copied bytes are read, or it could drop copies that the
    // next iteration overwrites.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpySameSize)->Unit(benchmark::kMillisecond);

// Copies the payload into a JSON tree under hand-written keys. They have to follow the encoder's
// own keys for the two outputs to be the same document; a field added there needs a line here.
nlohmann::json asJson(const HeartbeatPayload& p) {
  const std::string ts = "2026-12-15T05:09:25.12345Z";
  // Made an array explicitly, since a default json value is null and would be dumped as null when
  // there are no domains.
  nlohmann::json details = nlohmann::json::array();
  for (const KVMInstance& d : *p.metrics.kvmDetails) {
    // A braced list whose items are all pairs starting with a string becomes an object. The
    // library's default object sorts its keys, so the dump's order differs from the order written
    // here.
    details.push_back({{"name", d.name},
                       {"uuid", d.uuid},
                       {"state", d.state},
                       {"cpu_time", d.cpuTime},
                       {"cpu_usage", d.cpuUsage},
                       {"memory_kb", d.memory},
                       {"max_memory_kb", d.maxMemory},
                       {"memory_usage", d.memoryUsage},
                       {"vcpus", d.vcpus},
                       {"disk_usage", d.diskUsage},
                       {"disk_read_bytes", d.diskRead},
                       {"disk_write_bytes", d.diskWrite},
                       {"net_rx_mbps", d.netRXMbps},
                       {"net_tx_mbps", d.netTXMbps},
                       {"net_rx_bytes", d.netRX},
                       {"net_tx_bytes", d.netTX},
                       {"libvirt_xml", d.libvirtXML}});
  }
  const SystemMetrics& m = p.metrics;
  return {{"timestamp", ts},
          {"hostname", p.hostname},
          {"version", p.version},
          {"metrics",
           {{"timestamp", ts},
            {"hostname", m.hostname},
            {"cpu_cores", m.cpuCores},
            {"cpu_model", m.cpuModel},
            {"total_memory", m.totalMemory},
            {"total_disk", m.totalDisk},
            {"cpu_usage", m.cpuUsage},
            {"memory_usage", m.memoryUsage},
            {"disk_usage", m.diskUsage},
            {"network_rx_bytes", m.networkRX},
            {"network_tx_bytes", m.networkTX},
            {"load_average", m.loadAverage},
            {"uptime_seconds", m.uptime},
            {"kvm_instances", m.kvmInstances},
            {"kvm_details", details}}},
          {"heartbeat_seq", p.heartbeatSeq}};
}

void BM_NlohmannDump(benchmark::State& state) {
  // The tree is built outside the loop, so only dump is timed. BM_EncodePayload starts from the
  // structs instead, and the cost of gathering their fields is within its figure.
  const nlohmann::json doc = asJson(payload());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvmd
