// Test support for the KVM collector: the fake virsh program of tests/fakes
// answering from fixture files, and an in-memory runner for pure line rules.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kvm-daemon/common/command.h"
#include "kvm-daemon/kvm/virsh.h"

namespace kvmd::testing {

inline std::string sourcePath(const std::string& rel) {
  return std::string(KVMD_SOURCE_DIR) + "/" + rel;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh directory, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvmd-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

// Puts tests/fakes first on PATH so "virsh" is the fake, answering from the
// given fixture directories (the first holding a call wins), and logs its
// calls to a file of its own.
class FakeVirsh {
 public:
  explicit FakeVirsh(const std::vector<std::string>& dirs)
      : path_("PATH", sourcePath("tests/fakes") + ":" + currentPath()),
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

 private:
  static std::string currentPath() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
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

// Answers runs from a script kept in memory: each command line (program and
// arguments joined by spaces) takes its answers in order, the last one
// repeating; an unknown command fails with "exit status 1".
class ScriptedRunner final : public CommandRunner {
 public:
  void answer(const std::string& line, std::string out) {
    script_[line].push_back(Result<std::string>(std::move(out)));
  }
  void fail(const std::string& line, const std::string& message = "exit status 1") {
    script_[line].push_back(std::unexpected(Error(message)));
  }

  Result<std::string> run(const Command& cmd) override {
    std::string line = cmd.program;
    for (const auto& a : cmd.args) line += " " + a;
    calls.push_back(line);
    commands.push_back(cmd);
    auto it = script_.find(line);
    if (it == script_.end() || it->second.empty()) return std::unexpected(Error("exit status 1"));
    Result<std::string> r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
  Result<std::string> lookPath(std::string_view name) override {
    if (!lookPathResult) {
      return std::unexpected(
          Error("exec: \"" + std::string(name) + "\": executable file not found in $PATH"));
    }
    return *lookPathResult;
  }

  std::optional<std::string> lookPathResult = "/usr/bin/virsh";
  std::vector<std::string> calls;
  std::vector<Command> commands;

 private:
  std::map<std::string, std::deque<Result<std::string>>> script_;
};

}  // namespace kvmd::testing
