#include "kvm-stats/document.h"

#include <cmath>

#include "json/json_writer.h"

namespace kvmd::stats {

Result<std::string> writeDocument(const Document& doc) {
  // About 200 bytes per entry with every figure.
  JsonWriter w(96 + doc.results.size() * 208);
  auto key = [&w](std::string_view k) {
    w.raw("\"");
    w.raw(k);
    w.raw("\":");
  };
  w.raw("{");
  key(schema::kTimestampKey);
  w.timestamp(doc.timestamp);
  w.raw(",");
  key(schema::kIntervalSecondsKey);
  w.integer(doc.intervalSeconds);
  w.raw(",");
  key(schema::kResultsKey);
  w.raw("[");
  bool firstEntry = true;
  for (const auto& e : doc.results) {
    w.raw(firstEntry ? "{" : ",{");
    firstEntry = false;
    bool firstKey = true;
    for (const schema::TextKey& t : schema::kTextKeys) {
      if (!firstKey) w.raw(",");
      firstKey = false;
      key(t.key);
      w.string(e.*t.member);
    }
    for (const schema::FigureKey& f : schema::kFigureKeys) {
      // A figure that is not a finite number is as unknown as a missing one.
      const std::optional<double>& v = e.*f.member;
      if (!v || !std::isfinite(*v)) continue;
      w.raw(",");
      key(f.key);
      w.number(*v);
    }
    w.raw("}");
  }
  w.raw("]}");
  return std::move(w).finish();
}

}  // namespace kvmd::stats
