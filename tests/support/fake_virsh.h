// The fake virsh for the KVM collector's tests: puts the program
// tests/support/bin/virsh first on PATH, answering from fixture files. It is a
// program on PATH, not the in-memory ScriptedRunner, because these tests run
// virsh as the daemon does: found on PATH, spawned, bounded by a time limit,
// killed when it hangs, and also passed on to a real virsh.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kvm-daemon/virsh/virsh.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace kvmd::test {

// The domains of tests/fixtures/kvm/virsh, whose files are keyed by UUID as
// virsh is called: web1 runs, db2 is paused, off3 shut off, noinfo's dominfo
// fails, bare answers only domstate and dominfo, slow's domstate takes 30 s,
// and gone has no file at all (removed).
namespace fixture {
inline const ListedDomain kWeb1{"6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f01", "web1"};
inline const ListedDomain kDb2{"6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f02", "db2"};
inline const ListedDomain kOff3{"6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f03", "off3"};
inline const ListedDomain kNoInfo{"6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f05", "noinfo"};
inline const ListedDomain kBare{"6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f06", "bare"};
inline const ListedDomain kSlow{"6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f07", "slow"};
inline const ListedDomain kGone{"6a1f3e0c-8d2b-4c57-9e3a-0b1c2d3e4f09", "gone"};

// A listing as virsh prints it: "UUID name" lines, then a blank line.
inline std::string listing(const std::vector<ListedDomain>& domains) {
  std::string out;
  for (const auto& d : domains) out += d.uuid + " " + d.name + "\n";
  return out + "\n";
}
}  // namespace fixture

// Puts tests/support/bin first on PATH so "virsh" is the fake, answering from the
// given fixture directories (the first holding a call wins), and logs its
// calls to a file of its own.
class FakeVirsh {
 public:
  explicit FakeVirsh(const std::vector<std::string>& dirs)
      : path_("PATH", binDir() + ":" + currentPath()),
        dir_("FAKE_VIRSH_DIR", join(dirs)),
        log_("FAKE_VIRSH_LOG", (tmp_.path() / "calls.log").string()) {}

  // Every call so far, its arguments joined by single spaces.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(tmp_.path() / "calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clearCalls() { writeFile(tmp_.path() / "calls.log", ""); }

  static std::string fixtures() { return sourcePath("tests/fixtures/kvm/virsh"); }
  // The folder holding the fake program.
  static std::string binDir() { return sourcePath("tests/support/bin"); }

 private:
  static std::string join(const std::vector<std::string>& dirs) {
    std::string out;
    for (const auto& d : dirs) out += (out.empty() ? "" : ":") + d;
    return out;
  }

  TempDir tmp_;
  ScopedEnv path_;
  ScopedEnv dir_;
  ScopedEnv log_;
};

}  // namespace kvmd::test
