/*
 * Turns a heartbeat record into JSON text through one fixed run of writer calls, split into a
 * head, one entry per domain and a tail. encodePayload() sends all of them through one JsonWriter,
 * while PayloadPieces::write() sends just one through a writer of its own, so both must keep using
 * the same three helpers for their bytes to agree. The results of the number calls are not checked
 * on the way: an unsupported value surfaces when finish() hands over the text.
 */
#include "kvm-daemon/wire/payload_json.h"

#include "json/json_writer.h"

namespace kvmd {
namespace {

// Keys, punctuation and the longest numbers of one domain, strings aside.
constexpr size_t kInstanceFixed = 600;
constexpr size_t kPayloadFixed = 800;

// XML is mostly markup; each '<' and '>' grows to six bytes.
size_t textEstimate(const std::string& s) { return s.size() + s.size() / 2 + 2; }

// With a 1000-byte definition and the other strings empty this gives 600 + 2 + 2 + 2 + 1502 =
// 2108.
size_t instanceEstimate(const KVMInstance& d) {
  return kInstanceFixed + textEstimate(d.name) + textEstimate(d.uuid) + textEstimate(d.state) +
         textEstimate(d.libvirtXML);
}

// The host name counts twice because the document holds it at the top and again inside "metrics";
// only the outer one is measured.
size_t estimateSize(const HeartbeatPayload& p) {
  size_t n = kPayloadFixed + textEstimate(p.hostname) * 2 + textEstimate(p.version) +
             textEstimate(p.metrics.cpuModel);
  if (p.metrics.kvmDetails) {
    for (const KVMInstance& d : *p.metrics.kvmDetails) n += instanceEstimate(d);
  }
  return n;
}

void writeInstance(JsonWriter& w, const KVMInstance& d) {
  w.raw("{\"name\":");
  w.string(d.name);
  w.raw(",\"uuid\":");
  w.string(d.uuid);
  w.raw(",\"state\":");
  w.string(d.state);
  w.raw(",\"cpu_time\":");
  w.unsignedInteger(d.cpuTime);
  w.raw(",\"cpu_usage\":");
  w.number(d.cpuUsage);
  w.raw(",\"memory_kb\":");
  w.unsignedInteger(d.memory);
  w.raw(",\"max_memory_kb\":");
  w.unsignedInteger(d.maxMemory);
  w.raw(",\"memory_usage\":");
  w.number(d.memoryUsage);
  w.raw(",\"vcpus\":");
  w.integer(d.vcpus);
  w.raw(",\"disk_usage\":");
  w.number(d.diskUsage);
  w.raw(",\"disk_read_bytes\":");
  w.unsignedInteger(d.diskRead);
  w.raw(",\"disk_write_bytes\":");
  w.unsignedInteger(d.diskWrite);
  w.raw(",\"net_rx_mbps\":");
  w.number(d.netRXMbps);
  w.raw(",\"net_tx_mbps\":");
  w.number(d.netTXMbps);
  w.raw(",\"net_rx_bytes\":");
  w.unsignedInteger(d.netRX);
  w.raw(",\"net_tx_bytes\":");
  w.unsignedInteger(d.netTX);
  // A definition that could not be read is left out rather than sent empty.
  if (!d.libvirtXML.empty()) {
    // The comma leads the key, so leaving this field out still gives valid JSON.
    w.raw(",\"libvirt_xml\":");
    w.string(d.libvirtXML);
  }
  w.raw("}");
}

// The document up to where the first domain would start: everything but the
// inventory's entries and what closes the document.
void writeHead(JsonWriter& w, const HeartbeatPayload& p) {
  const SystemMetrics& m = p.metrics;
  w.raw("{\"timestamp\":");
  w.timestamp(p.timestamp);
  w.raw(",\"hostname\":");
  w.string(p.hostname);
  w.raw(",\"version\":");
  w.string(p.version);
  // The "metrics" object opened here stays open past the domains; writeTail() closes it.
  w.raw(",\"metrics\":{\"timestamp\":");
  w.timestamp(m.timestamp);
  w.raw(",\"hostname\":");
  w.string(m.hostname);
  w.raw(",\"cpu_cores\":");
  w.integer(m.cpuCores);
  w.raw(",\"cpu_model\":");
  w.string(m.cpuModel);
  w.raw(",\"total_memory\":");
  w.unsignedInteger(m.totalMemory);
  w.raw(",\"total_disk\":");
  w.unsignedInteger(m.totalDisk);
  w.raw(",\"cpu_usage\":");
  w.number(m.cpuUsage);
  w.raw(",\"memory_usage\":");
  w.number(m.memoryUsage);
  w.raw(",\"disk_usage\":");
  w.number(m.diskUsage);
  w.raw(",\"network_rx_bytes\":");
  w.unsignedInteger(m.networkRX);
  w.raw(",\"network_tx_bytes\":");
  w.unsignedInteger(m.networkTX);
  w.raw(",\"load_average\":");
  w.number(m.loadAverage);
  w.raw(",\"uptime_seconds\":");
  w.unsignedInteger(m.uptime);
  w.raw(",\"kvm_instances\":");
  w.integer(m.kvmInstances);
  // No inventory yet (null) and an inventory without domains ([]) differ.
  w.raw(",\"kvm_details\":");
  w.raw(m.kvmDetails ? "[" : "null");
}

// The i-th domain of the inventory, joined to the one before by a comma.
void writeEntry(JsonWriter& w, const HeartbeatPayload& p, size_t i) {
  // The comma depends on the index alone, not on what this writer already holds, so an entry
  // written as a separate piece still carries it.
  if (i > 0) w.raw(",");
  writeInstance(w, (*p.metrics.kvmDetails)[i]);
}

void writeTail(JsonWriter& w, const HeartbeatPayload& p) {
  // Must test the same pointer as the end of writeHead(): a null inventory opened no bracket, an
  // empty one did.
  if (p.metrics.kvmDetails) w.raw("]");
  w.raw("},\"heartbeat_seq\":");
  w.unsignedInteger(p.heartbeatSeq);
  w.raw("}");
}

size_t entryCount(const HeartbeatPayload& p) {
  return p.metrics.kvmDetails ? p.metrics.kvmDetails->size() : 0;
}

}  // namespace

Result<std::string> encodePayload(const HeartbeatPayload& payload) {
  JsonWriter w(estimateSize(payload));
  writeHead(w, payload);
  for (size_t i = 0; i < entryCount(payload); ++i) writeEntry(w, payload, i);
  writeTail(w, payload);
  return std::move(w).finish();
}

PayloadPieces::PayloadPieces(const HeartbeatPayload& payload) : payload_(payload) {}

// The two extra pieces are head and tail. Three domains give five: 0 is the head, 1 to 3 are
// domains 0 to 2, and 4 is the tail.
size_t PayloadPieces::count() const { return entryCount(payload_) + 2; }

// The caller keeps i below count(); it is not checked here, and whatever lies above the entries is
// written as the tail.
Status PayloadPieces::write(size_t i, std::string& out) const {
  const size_t entries = entryCount(payload_);
  const bool entry = i > 0 && i <= entries;
  // The buffer is handed to the writer and comes back only on success, so after a failure the
  // contents of out must not be relied on.
  JsonWriter w(std::move(out),
               entry ? instanceEstimate((*payload_.metrics.kvmDetails)[i - 1]) : kPayloadFixed);
  if (i == 0) {
    writeHead(w, payload_);
  } else if (entry) {
    writeEntry(w, payload_, i - 1);
  } else {
    writeTail(w, payload_);
  }
  auto text = std::move(w).finish();
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::move(*text);
  return {};
}

}  // namespace kvmd
