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

#include "tests/panel/demo_view.h"
#include "tests/panel/panel_server.h"

namespace {

using kvmd::panel::RecordedRequest;
using kvmd::panel::Reply;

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

  std::mutex outMu;
  kvmd::panel::PanelServer server(
      [&](const RecordedRequest& req) {
        kvmd::panel::DemoAnswer answer = kvmd::panel::answerDemoRequest(req, key);
        printLine(answer.line);
        if (answer.status == 200 && !outPath.empty()) {
          std::lock_guard lock(outMu);
          writeFile(outPath, answer.document);
        }
        return Reply::withStatus(answer.status);
      },
      static_cast<uint16_t>(port));
  if (std::string err = server.start(); !err.empty()) {
    std::fprintf(stderr, "demo-panel: %s\n", err.c_str());
    return 1;
  }
  if (!portFile.empty()) writeFile(portFile, std::to_string(server.port()));
  printLine("demo panel listening on " + server.url() + " (heartbeats at " +
            std::string(kvmd::panel::kHeartbeatPath) + ")");

  int sig = 0;
  sigwait(&stopSignals, &sig);
  printLine("demo panel stopping");
  return 0;
}
