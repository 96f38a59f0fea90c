// Accounts for every heartbeat of a run: what the daemon's log says about each
// sequence number against what the panel received and answered. A heartbeat
// the panel answered 200 is a success, which the daemon logs only when it ends
// a run of failures; every other one must be logged as failed, with the error
// that matches what the panel did.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/soak/flaky_panel.h"

namespace kvmd::soak {

struct LoggedOutcome {
  bool failed = false;
  int64_t count = 0;  // the failure count the line prints (K of "K/3"), or recovered after K
  std::string error;  // the failure's message
};

struct HeartbeatLog {
  std::map<uint64_t, LoggedOutcome> outcomes;
  std::vector<std::string> problems;  // lines about heartbeats that make no sense
};

inline bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Reads the heartbeat loop's lines from the log messages (date prefix removed).
inline HeartbeatLog readHeartbeatLog(const std::vector<std::string>& messages) {
  static constexpr std::string_view kInitialOk = "✅ Initial heartbeat sent successfully";
  static constexpr std::string_view kInitialFail = "⚠️  Initial heartbeat failed: ";
  static constexpr std::string_view kFail = "❌ Heartbeat #";
  static constexpr std::string_view kOk = "✅ Heartbeat #";
  HeartbeatLog log;
  uint64_t last = 0;
  auto add = [&](uint64_t seq, LoggedOutcome o, const std::string& line) {
    if (seq <= last) log.problems.push_back("out of order or repeated: " + line);
    last = seq;
    log.outcomes[seq] = std::move(o);
  };
  for (const std::string& m : messages) {
    std::string_view v(m);
    if (v == kInitialOk) {
      add(1, LoggedOutcome{false, 0, {}}, m);
    } else if (v.starts_with(kInitialFail)) {
      add(1, LoggedOutcome{true, 1, std::string(v.substr(kInitialFail.size()))}, m);
    } else if (v.starts_with(kFail) || v.starts_with(kOk)) {
      const bool failed = v.starts_with(kFail);
      v.remove_prefix(failed ? kFail.size() : kOk.size());
      size_t sp = v.find(' ');
      uint64_t seq = 0;
      if (sp == std::string_view::npos || !parseNumber(v.substr(0, sp), seq)) {
        log.problems.push_back("unreadable: " + m);
        continue;
      }
      v.remove_prefix(sp);
      LoggedOutcome o;
      o.failed = failed;
      uint64_t count = 0;
      if (failed) {
        // " failed (K/3): error"
        size_t slash = v.find("/3): ");
        if (!v.starts_with(" failed (") || slash == std::string_view::npos ||
            !parseNumber(v.substr(9, slash - 9), count)) {
          log.problems.push_back("unreadable: " + m);
          continue;
        }
        o.error = std::string(v.substr(slash + 5));
      } else {
        // " sent successfully (recovered after K failures)"
        constexpr std::string_view kHead = " sent successfully (recovered after ";
        size_t end = v.find(" failures)");
        if (!v.starts_with(kHead) || end == std::string_view::npos ||
            !parseNumber(v.substr(kHead.size(), end - kHead.size()), count)) {
          log.problems.push_back("unreadable: " + m);
          continue;
        }
      }
      o.count = static_cast<int64_t>(count);
      add(seq, std::move(o), m);
    }
  }
  return log;
}

// Every heartbeat from 1 to upTo accounted for; one message per fault.
inline std::vector<std::string> accountFor(const HeartbeatLog& log,
                                           const std::vector<Received>& received, uint64_t upTo) {
  std::vector<std::string> faults = log.problems;
  std::map<uint64_t, std::vector<const Received*>> bySeq;
  for (const Received& r : received) bySeq[r.seq].push_back(&r);

  const std::string kSendFailure = "failed to send request: ";
  int64_t failuresInARow = 0;
  for (uint64_t seq = 1; seq <= upTo; ++seq) {
    const std::string name = "heartbeat #" + std::to_string(seq) + ": ";
    auto logged = log.outcomes.find(seq);
    const LoggedOutcome* out = logged == log.outcomes.end() ? nullptr : &logged->second;
    auto got = bySeq.find(seq);
    const std::vector<const Received*>* seen = got == bySeq.end() ? nullptr : &got->second;

    if (seen != nullptr && seen->size() > 1) {
      std::string modes;
      for (const Received* r : *seen) {
        modes += std::string(modes.empty() ? "" : ", ") + modeName(r->mode) + " on connection " +
                 std::to_string(r->connection);
      }
      faults.push_back(name + "the panel received it " + std::to_string(seen->size()) + " times (" +
                       modes + "); a heartbeat must never be resent");
    }
    // What the panel finally did with it (the last copy decides).
    const Received* last = seen == nullptr ? nullptr : seen->back();
    const bool answered200 =
        last != nullptr && (last->mode == PanelMode::kOk || last->mode == PanelMode::kSlow);

    if (answered200) {
      if (out != nullptr && out->failed) {
        faults.push_back(name +
                         "the panel answered 200 but the daemon logged it failed: " + out->error);
      } else if (out != nullptr && out->count != failuresInARow) {
        faults.push_back(name + "logged as recovered after " + std::to_string(out->count) +
                         " failures, but " + std::to_string(failuresInARow) + " came before it");
      } else if (out == nullptr && failuresInARow > 0) {
        faults.push_back(name + "succeeded after " + std::to_string(failuresInARow) +
                         " failures without the recovery line");
      }
      failuresInARow = 0;
      continue;
    }

    if (out == nullptr || !out->failed) {
      const std::string what = last == nullptr
                                   ? "never reached the panel"
                                   : std::string("the panel answered ") + modeName(last->mode);
      faults.push_back(name + what + ", yet the log " +
                       (out == nullptr ? "says nothing of it" : "calls it a success"));
      continue;
    }
    ++failuresInARow;
    if (out->count != failuresInARow) {
      faults.push_back(name + "logged as failure " + std::to_string(out->count) +
                       " in a row, but it is failure " + std::to_string(failuresInARow));
    }
    if (last == nullptr || last->mode == PanelMode::kHangUp) {
      if (!out->error.starts_with(kSendFailure)) {
        faults.push_back(name + "the panel " +
                         (last == nullptr ? std::string("never saw it") : "hung up") +
                         ", yet the logged error is not a send failure: " + out->error);
      }
    } else if (last->mode == PanelMode::kError && out->error != "server returned status 500") {
      faults.push_back(name + "the panel answered 500, yet the log says: " + out->error);
    }
  }
  for (const auto& [seq, o] : log.outcomes) {
    if (seq > upTo + 1) {
      faults.push_back("heartbeat #" + std::to_string(seq) + " logged beyond the last one sent (#" +
                       std::to_string(upTo + 1) + ")");
    }
  }
  return faults;
}

}  // namespace kvmd::soak
