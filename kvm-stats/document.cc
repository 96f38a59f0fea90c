#include "kvm-stats/document.h"

#include <cmath>

#include "json/json_writer.h"

namespace kvmd::stats {

Result<std::string> writeDocument(const Document& doc) {
  // About 150 bytes per entry with every figure.
  JsonWriter w(96 + doc.results.size() * 160);
  w.raw("{\"timestamp\":");
  w.timestamp(doc.timestamp);
  w.raw(",\"interval_seconds\":");
  w.integer(doc.intervalSeconds);
  w.raw(",\"results\":[");
  bool firstEntry = true;
  for (const auto& e : doc.results) {
    w.raw(firstEntry ? "{\"vm\":" : ",{\"vm\":");
    firstEntry = false;
    w.string(e.vm);
    w.raw(",\"status\":");
    w.string(e.status);
    auto figure = [&w](std::string_view key, const std::optional<double>& v) {
      // A figure that is not a finite number is as unknown as a missing one.
      if (!v || !std::isfinite(*v)) return;
      w.raw(key);
      w.number(*v);
    };
    figure(",\"cpu_percent\":", e.figures.cpuPercent);
    figure(",\"ram_percent\":", e.figures.ramPercent);
    figure(",\"disk_percent\":", e.figures.diskPercent);
    figure(",\"rx_bps\":", e.figures.rxBps);
    figure(",\"tx_bps\":", e.figures.txBps);
    w.raw("}");
  }
  w.raw("]}");
  return std::move(w).finish();
}

}  // namespace kvmd::stats
