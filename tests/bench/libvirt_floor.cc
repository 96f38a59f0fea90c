// The floor under the collector's cost: a program on libvirt's C API asking
// what the daemon asks virsh (the listing; each domain's state, definition
// and info; for a running one its disks' and interfaces' counters, read from
// its definition, and its memory statistics), on one read-only connection,
// each cycle followed by the pause given second (default 2 s, the pace of a
// collector that knows nothing of the heartbeats; the heartbeat interval for
// one inventory per heartbeat), for the seconds given first (default 60).
// Prints "cycles CPU_SECONDS". scripts/bench_session.sh prints
// it beside the collector's figures. Not part of the daemon.
#include <libvirt/libvirt.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The values of dev='...' of every <target> inside each <tag> element.
std::vector<std::string> targets(std::string_view xml, std::string_view tag) {
  std::vector<std::string> out;
  // Appended, not "<" + tag: GCC 12 at -O3 takes the insert at the front
  // that operator+ does for a possible overlap (-Wrestrict).
  const std::string open = std::string("<").append(tag).append(" ");
  const std::string close = std::string("</").append(tag).append(">");
  for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const size_t end = xml.find(close, at);
    if (end == std::string_view::npos) break;
    const std::string_view element = xml.substr(at, end - at);
    const size_t t = element.find("<target dev='");
    if (t == std::string_view::npos) continue;
    const size_t from = t + 13;
    out.emplace_back(element.substr(from, element.find('\'', from) - from));
  }
  return out;
}

void cycle(virConnectPtr conn) {
  virDomainPtr* domains = nullptr;
  const int n = virConnectListAllDomains(conn, &domains, 0);
  for (int i = 0; i < n; ++i) {
    virDomainPtr d = domains[i];
    int state = 0, reason = 0;
    virDomainGetState(d, &state, &reason, 0);
    char* xml = virDomainGetXMLDesc(d, 0);
    virDomainInfo info{};
    virDomainGetInfo(d, &info);
    if (state == VIR_DOMAIN_RUNNING && xml != nullptr) {
      // As virsh's listings fetch the definition again.
      char* again = virDomainGetXMLDesc(d, 0);
      for (const std::string& disk : targets(again != nullptr ? again : "", "disk")) {
        virDomainBlockStatsStruct s{};
        virDomainBlockStats(d, disk.c_str(), &s, sizeof s);
      }
      virDomainMemoryStatStruct mem[VIR_DOMAIN_MEMORY_STAT_NR];
      virDomainMemoryStats(d, mem, VIR_DOMAIN_MEMORY_STAT_NR, 0);
      for (const std::string& nic : targets(again != nullptr ? again : "", "interface")) {
        virDomainInterfaceStatsStruct s{};
        virDomainInterfaceStats(d, nic.c_str(), &s, sizeof s);
      }
      free(again);
    }
    free(xml);
    virDomainFree(d);
  }
  free(domains);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int pause = argc > 2 ? std::atoi(argv[2]) : 2;
  virConnectPtr conn = virConnectOpenReadOnly(nullptr);
  if (conn == nullptr) return 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int cycles = 0;
  while (std::chrono::steady_clock::now() < end) {
    cycle(conn);
    ++cycles;
    std::this_thread::sleep_for(std::chrono::seconds(pause));
  }
  virConnectClose(conn);
  std::printf("%d %.3f\n", cycles, cpuSeconds());
  return 0;
}
