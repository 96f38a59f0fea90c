// A panel that misbehaves in turn: it answers 200, then 500, then slowly (well
// within the daemon's 10 s request limit), then refuses connections (its port
// closed for a while), then hangs up without an answer, with healthy phases in
// between. It keeps a ledger of every heartbeat it received and what it did
// with it, and checks each body as it arrives.
//
// The loopback PanelServer does the HTTP; closing the port means destroying
// the server and opening a new one on the same port later, which also drops
// the bodies it recorded, so the panel's memory stays bounded in long runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/panel/panel_server.h"

namespace kvmd::soak {

enum class PanelMode { kOk, kError, kSlow, kHangUp, kRefused };

inline const char* modeName(PanelMode m) {
  switch (m) {
    case PanelMode::kOk: return "200";
    case PanelMode::kError: return "500";
    case PanelMode::kSlow: return "slow 200";
    case PanelMode::kHangUp: return "hang-up";
    case PanelMode::kRefused: return "refused";
  }
  return "?";
}

// What the panel did with one request.
struct Received {
  uint64_t seq = 0;
  PanelMode mode = PanelMode::kOk;  // kOk or kSlow: answered 200
  uint64_t connection = 0;
  // Domains in "kvm_details": -1 when null (no inventory stored yet).
  int64_t domains = -1;
  // The CPU time summed over the inventory: tells one collection from the next.
  uint64_t cpuTimeSum = 0;
};

class FlakyPanel {
 public:
  // The phases follow each other in this order, each lasting phaseLength.
  static constexpr PanelMode kRound[] = {PanelMode::kOk,   PanelMode::kError, PanelMode::kOk,
                                         PanelMode::kSlow, PanelMode::kOk,    PanelMode::kRefused,
                                         PanelMode::kOk,   PanelMode::kHangUp};

  FlakyPanel(std::set<std::string> domainNames, std::chrono::milliseconds phaseLength,
             std::chrono::milliseconds slowAnswer)
      : names_(std::move(domainNames)), phaseLength_(phaseLength), slowAnswer_(slowAnswer) {}

  ~FlakyPanel() {
    stopRotation();
    std::lock_guard lock(serverMu_);
    server_.reset();
  }

  // Empty on success.
  std::string start() {
    auto err = open(0);
    if (!err.empty()) return err;
    rotation_ = std::thread([this] { rotate(); });
    return {};
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Ends the misbehaviour: the port open again and every request answered 200.
  void settle() {
    stopRotation();
    mode_ = PanelMode::kOk;
    std::lock_guard lock(serverMu_);
    if (!server_) reopen();
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Bodies that were not what the panel expects, with the reason.
  std::vector<std::string> problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }
  std::vector<std::string> serverErrors() const {
    std::lock_guard lock(mu_);
    return serverErrors_;
  }
  uint64_t rounds() const { return rounds_; }
  // How many different complete inventories have arrived so far.
  size_t inventories() const {
    std::lock_guard lock(mu_);
    return inventories_.size();
  }

 private:
  std::string open(uint16_t port) {
    auto s = std::make_unique<panel::PanelServer>(
        [this](const panel::RecordedRequest& r) { return handle(r); }, port);
    std::string err = s->start();
    if (!err.empty()) return err;
    port_ = s->port();
    server_ = std::move(s);
    return {};
  }

  // Caller holds serverMu_. Another program may have taken the port meanwhile;
  // that is reported and retried rather than silently moving elsewhere.
  void reopen() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string err = open(port_);
      if (err.empty()) return;
      if (attempt == 99) {
        std::lock_guard lock(mu_);
        serverErrors_.push_back("reopening the panel: " + err);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void stopRotation() {
    {
      std::lock_guard lock(stopMu_);
      stop_ = true;
    }
    stopCv_.notify_all();
    if (rotation_.joinable()) rotation_.join();
  }

  // Sleeps for d unless stopped first; false when stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMu_);
    return !stopCv_.wait_for(lock, d, [&] { return stop_; });
  }

  void rotate() {
    for (;;) {
      for (PanelMode m : kRound) {
        if (m == PanelMode::kRefused) {
          std::lock_guard lock(serverMu_);
          server_.reset();  // closes the port and every connection
        }
        mode_ = m;
        bool go_on = pause(phaseLength_);
        if (m == PanelMode::kRefused) {
          std::lock_guard lock(serverMu_);
          if (!server_) reopen();
        }
        if (!go_on) return;
      }
      ++rounds_;
    }
  }

  panel::Reply handle(const panel::RecordedRequest& r) {
    PanelMode m = mode_;
    Received got;
    got.mode = m;
    got.connection = r.connection;
    std::string problem;
    auto seqHeader = r.header("X-Heartbeat-Seq");
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!seqHeader) {
      problem = "no X-Heartbeat-Seq header";
    } else if (doc.is_discarded()) {
      problem = "body is not JSON";
    } else {
      got.seq = std::strtoull(seqHeader->c_str(), nullptr, 10);
      problem = checkBody(doc, got);
    }
    {
      std::lock_guard lock(mu_);
      received_.push_back(got);
      if (problem.empty() && got.domains == static_cast<int64_t>(names_.size())) {
        inventories_.insert(got.cpuTimeSum);
      }
      if (!problem.empty()) {
        problems_.push_back("heartbeat #" + std::to_string(got.seq) + ": " + problem);
      }
    }
    switch (m) {
      case PanelMode::kError: return panel::Reply::withStatus(500);
      case PanelMode::kHangUp: return panel::Reply::hangUp();
      case PanelMode::kSlow:
        std::this_thread::sleep_for(slowAnswer_);
        return panel::Reply::withStatus(200);
      default: return panel::Reply::withStatus(200);
    }
  }

  // The inventory is all or nothing: absent before the first complete
  // collection, then every domain of the host, each once.
  std::string checkBody(const nlohmann::json& doc, Received& got) const {
    const auto seq = doc.find("heartbeat_seq");
    if (seq == doc.end() || !seq->is_number_unsigned() || seq->get<uint64_t>() != got.seq) {
      return "heartbeat_seq in the body differs from the X-Heartbeat-Seq header";
    }
    const auto metrics = doc.find("metrics");
    if (metrics == doc.end() || !metrics->is_object()) return "no metrics object";
    const auto details = metrics->find("kvm_details");
    if (details == metrics->end()) return "no kvm_details key";
    if (details->is_null()) return {};
    if (!details->is_array()) return "kvm_details is neither null nor a list";
    got.domains = static_cast<int64_t>(details->size());
    std::set<std::string> seen;
    for (const auto& d : *details) {
      if (!d.is_object() || !d.contains("name") || !d["name"].is_string())
        return "a domain without a name";
      seen.insert(d["name"].get<std::string>());
      if (d.contains("cpu_time") && d["cpu_time"].is_number_unsigned()) {
        got.cpuTimeSum += d["cpu_time"].get<uint64_t>();
      }
    }
    if (seen != names_ || details->size() != names_.size()) {
      return "kvm_details holds " + std::to_string(details->size()) + " domains (" +
             std::to_string(seen.size()) + " distinct names), not the host's " +
             std::to_string(names_.size());
    }
    if ((*metrics)["kvm_instances"] != details->size())
      return "kvm_instances differs from kvm_details";
    return {};
  }

  const std::set<std::string> names_;
  const std::chrono::milliseconds phaseLength_;
  const std::chrono::milliseconds slowAnswer_;
  std::atomic<PanelMode> mode_{PanelMode::kOk};
  std::atomic<uint64_t> rounds_{0};
  uint16_t port_ = 0;

  std::mutex serverMu_;
  std::unique_ptr<panel::PanelServer> server_;  // guarded by serverMu_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;  // guarded by stopMu_
  std::thread rotation_;

  mutable std::mutex mu_;
  std::vector<Received> received_;         // guarded by mu_
  std::vector<std::string> problems_;      // guarded by mu_
  std::vector<std::string> serverErrors_;  // guarded by mu_
  std::set<uint64_t> inventories_;         // guarded by mu_
};

}  // namespace kvmd::soak
