// demo-panel: a stand-in management panel for trying the daemon out on one
// machine. Accepts heartbeats carrying the right bearer key, prints one line
// per heartbeat and keeps the last one, pretty-printed, in a file.
//
//   demo-panel --port N --key K [--out last.json] [--port-file F]
//
// --port 0 picks a free port; --port-file then tells which (written once the
// panel listens). Ends cleanly on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/panel/panel_server.h"

namespace {

using kvmd::panel::RecordedRequest;
using kvmd::panel::Reply;
// Keeps the keys in the order the daemon sent them.
using json = nlohmann::ordered_json;

constexpr std::string_view kHeartbeatPath = "/api/v1/daemon/heartbeat";

std::string fixed(const json& v, int decimals, const char* suffix = "") {
  if (!v.is_number()) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f%s", decimals, v.get<double>(), suffix);
  return buf;
}

std::string text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "?";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// "#3 kvm01 | cpu 7.3% mem 41.2% disk 12.0% load 1.52 | web1 running cpu 3.2% mem 1024 MiB, ..."
std::string summary(const json& doc) {
  static const json kNull;
  const json& m = doc.contains("metrics") ? doc["metrics"] : kNull;
  auto field = [&](const char* k) -> const json& { return m.is_object() && m.contains(k) ? m[k] : kNull; };
  std::string line = "#" + text(doc, "heartbeat_seq") + " " + text(doc, "hostname") + " | cpu " +
                     fixed(field("cpu_usage"), 1, "%") + " mem " + fixed(field("memory_usage"), 1, "%") +
                     " disk " + fixed(field("disk_usage"), 1, "%") + " load " +
                     fixed(field("load_average"), 2) + " | ";
  const json& domains = field("kvm_details");
  if (!domains.is_array()) return line + "domains: not collected yet";
  if (domains.empty()) return line + "domains: none";
  bool first = true;
  for (const json& d : domains) {
    if (!first) line += ", ";
    first = false;
    double mib = d.value("memory_kb", 0.0) / 1024.0;
    line += text(d, "name") + " " + text(d, "state") + " cpu " +
            fixed(d.contains("cpu_usage") ? d["cpu_usage"] : kNull, 1, "%") + " mem " +
            fixed(json(mib), 0, " MiB");
  }
  return line;
}

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void writeFile(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << content << "\n";
    if (!out) return;
  }
  std::rename(tmp.c_str(), path.c_str());
}

int usage() {
  std::fputs("usage: demo-panel --port N --key K [--out last.json] [--port-file F]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = -1;
  std::string key, outPath, portFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage();
    } else if (arg == "--key") {
      key = value;
    } else if (arg == "--out") {
      outPath = value;
    } else if (arg == "--port-file") {
      portFile = value;
    } else {
      return usage();
    }
  }
  if (port < 0 || key.empty()) return usage();

  // Taken by sigwait below; blocked before the server thread exists so it
  // inherits the mask and never receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string expected = "Bearer " + key;
  std::mutex outMu;
  kvmd::panel::PanelServer server(
      [&](const RecordedRequest& req) {
        if (req.target != kHeartbeatPath) {
          printLine("(" + req.method + " " + req.target + ": not the heartbeat path, 404)");
          return Reply::withStatus(404);
        }
        if (req.header("Authorization") != expected) {
          printLine("(heartbeat without the right bearer key, 401)");
          return Reply::withStatus(401);
        }
        json doc = json::parse(req.body, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
          printLine("(heartbeat body is not a JSON object, 400)");
          return Reply::withStatus(400);
        }
        printLine(summary(doc));
        if (!outPath.empty()) {
          std::lock_guard lock(outMu);
          writeFile(outPath, doc.dump(2));
        }
        return Reply::withStatus(200);
      },
      static_cast<uint16_t>(port));
  if (std::string err = server.start(); !err.empty()) {
    std::fprintf(stderr, "demo-panel: %s\n", err.c_str());
    return 1;
  }
  if (!portFile.empty()) writeFile(portFile, std::to_string(server.port()));
  printLine("demo panel listening on " + server.url() + " (heartbeats at " +
            std::string(kHeartbeatPath) + ")");

  int sig = 0;
  sigwait(&stopSignals, &sig);
  printLine("demo panel stopping");
  return 0;
}
