// What a virsh call is and what comes back: the words every part of the
// transport and the domains' steps share. Values only; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kvmd {

// One domain as the listing names it: the UUID that every later run is given,
// and the name exactly as libvirt holds it (spaces and all), which only log
// lines, the wire and the statistics tool's entries use.
struct ListedDomain {
  std::string uuid;
  std::string name;
  bool operator==(const ListedDomain&) const = default;
};

// One subcommand: the arguments after "virsh".
using VirshCall = std::vector<std::string>;

// Answers one call: its index and its result, the whole standard output of a
// run that exited 0 or that run's error.
using VirshAnswer = std::function<void(size_t index, Result<std::string> out)>;

// Whether a call not answered by its batch is still worth a run of its own
// (the answers so far may have made it moot). Asked just before such a run;
// an unwanted call is never answered.
using VirshWanted = std::function<bool(size_t index)>;

// A round gives up on batches after this many of them failed in one cycle
// (see BatchTrouble).
inline constexpr size_t kMaxFailedBatches = 8;

// How a cycle's batches fared, kept across its rounds: a batch that ends before
// answering every call (killed, out of memory, unable to start) leaves the
// rest to fresh batches: of the same size when it answered any call, of half
// its size when it answered none, down to runs of their own. Once
// kMaxFailedBatches have failed in the cycle, the calls left are not asked
// at all and get no answer (only a run of its own may fail a call): the
// cycle counts them and is incomplete, and a broken virsh costs a bounded
// number of processes, never one per call. A batch stuck past its time limit
// counts as failed. A virsh that refuses the marker commands (its echo takes
// no --err) can answer no batch: said once, and from then on each call of
// the cycle is a run of its own.
//
// A run of its own that our time limit ended gave no answer: libvirt stopped
// answering, and what the call would have said is unknown, which is never a
// failed call. It ends the cycle at once, incomplete (`stalled`): no later
// call is started or waited for, so a libvirt that stopped answering costs a
// cycle one session or batch time limit and one run's, however many domains
// it holds.
struct BatchTrouble {
  size_t failedBatches = 0;
  std::string lastError;  // the last failed batch's error
  size_t unasked = 0;     // calls given up without being asked, left unanswered
  bool markersRefused = false;
  std::optional<Error> stalled;  // the run of its own that got no answer, and why

  // Nothing more of the cycle is asked once a call went unanswered.
  [[nodiscard]] bool incomplete() const { return unasked > 0 || stalled.has_value(); }
};

// The per-domain subcommands as calls. Each names the domain by its UUID,
// never by its name: virsh reads a bare argument as an ID first, then a UUID,
// then a name, and as an option when it starts with "-", and libvirt accepts
// names such as "1", "--help", " lead" or another domain's UUID. A UUID can
// only be read as that domain.
[[nodiscard]] inline VirshCall domStateCall(const std::string& uuid) { return {"domstate", uuid}; }
[[nodiscard]] inline VirshCall dumpXMLCall(const std::string& uuid) { return {"dumpxml", uuid}; }
[[nodiscard]] inline VirshCall domInfoCall(const std::string& uuid) { return {"dominfo", uuid}; }
[[nodiscard]] inline VirshCall domMemStatCall(const std::string& uuid) {
  return {"dommemstat", uuid};
}
[[nodiscard]] inline VirshCall domBlkListCall(const std::string& uuid) {
  return {"domblklist", uuid, "--details"};
}
[[nodiscard]] inline VirshCall domBlkStatCall(const std::string& uuid, const std::string& target) {
  return {"domblkstat", uuid, target};
}
[[nodiscard]] inline VirshCall domIfListCall(const std::string& uuid) {
  return {"domiflist", uuid};
}
[[nodiscard]] inline VirshCall domIfStatCall(const std::string& uuid, const std::string& iface) {
  return {"domifstat", uuid, iface};
}

}  // namespace kvmd
