/*
 * Compares, by kind, the figures each domain went without in this cycle with those of the last one
 * and logs only the differences, then keeps this cycle's set as the next baseline.
 */
#include "kvm-daemon/kvm/left_out_notes.h"

#include <algorithm>
#include <utility>

#include "common/log.h"

namespace kvmd {
namespace {

std::string_view nameOf(Figure f) {
  switch (f) {
    case Figure::kDefinition: return "definition";
    case Figure::kDiskCounters: return "disk counters";
    case Figure::kNetworkCounters: return "network counters";
  }
  return "figures";
}

}  // namespace

void LeftOutNotes::update(const std::vector<LeftOutFigures>& cycle) {
  std::map<std::string, std::vector<Figure>> now;
  for (const LeftOutFigures& d : cycle) {
    const auto before = leftOut_.find(d.uuid);
    // Stands in for a domain with no entry, so all its kinds count as new; declared first because
    // `was` may refer to it.
    const std::vector<Figure> none;
    const std::vector<Figure>& was = before == leftOut_.end() ? none : before->second;
    std::vector<Figure>& is = now[d.uuid];
    for (const auto& [figure, error] : d.figures) {
      is.push_back(figure);
      // Only the kind is compared: a changed error text logs nothing.
      if (std::find(was.begin(), was.end(), figure) != was.end()) continue;
      logLine(marked(kMarkWarn, "VM ") + d.name + ": " + std::string(nameOf(figure)) +
              " left out: " + error.message());
    }
    for (Figure figure : was) {
      if (d.figures.contains(figure)) continue;
      logLine(marked(kMarkOk, "VM ") + d.name + ": " + std::string(nameOf(figure)) + " back");
    }
    if (is.empty()) now.erase(d.uuid);
  }
  // Replaced last, since `was` refers into the old map; domains absent from `cycle` drop out here.
  leftOut_ = std::move(now);
}

}  // namespace kvmd
