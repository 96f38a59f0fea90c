// The tests' stand-in for the process runner: answers from a script kept in
// memory and records every run with its result. A command without a script
// fails with "exit status 1", or, built with Unscripted::runReal, runs for
// real (RecordingRunner: the real runner, recorded, scripted for none or a few
// commands). Tests that need a program spawned as the daemon spawns it use the
// fake programs under tests/support/bin instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kvm-daemon/runner/process_runner.h"

namespace kvmd::test {

// A command as one line: the program and its arguments joined by spaces.
inline std::string commandLine(const Command& c) {
  std::string line = c.program;
  for (const std::string& a : c.args) line += " " + a;
  return line;
}

inline Command shell(std::string_view snippet) { return shellCommand(std::string(snippet)); }

class ScriptedRunner : public CommandRunner {
 public:
  enum class Unscripted { fail, runReal };

  struct Call {
    Command cmd;
    Result<std::string> result;
  };

  explicit ScriptedRunner(Unscripted unscripted = Unscripted::fail) : unscripted_(unscripted) {}

  // From now on the command answers `r`, whatever was scripted for it before.
  void answer(const std::string& line, Result<std::string> r) { answers(line, {std::move(r)}); }
  void answer(const Command& c, Result<std::string> r) { answer(commandLine(c), std::move(r)); }
  void fail(const std::string& line, const std::string& message = "exit status 1") {
    answer(line, std::unexpected(Error(message)));
  }
  // The command answers these in turn, the last one repeating.
  void answers(const std::string& line, std::vector<Result<std::string>> rs) {
    script_.insert_or_assign(line, Answers{std::move(rs), 0});
  }

  // The collector runs the statistics tool on a thread of its own while it
  // asks virsh, so runs may come from two threads at once.
  Result<std::string> run(const Command& cmd) override {
    if (onRun) onRun(cmd);
    std::lock_guard lock(mu_);
    Result<std::string> r = answerFor(cmd);
    calls.push_back(Call{cmd, r});
    return r;
  }

  // virsh's batch mode as the collector uses it: one argument of commands
  // separated by ";", words bare or single-quoted, after virsh's options
  // (words starting with "-"). Each command is answered as a run of its own
  // with the same options would be (and recorded as one), `echo` prints its
  // words (with --err, "error: " and its words on standard error and an
  // empty line), and a failed command prints its error on standard error and
  // virsh's empty line; every answer goes to the reader as it is made
  // (standard error to a reader that reads it). The run ends with the last
  // command's status.
  // Anything else is a plain run.
  Status stream(const Command& cmd, OutputSink& sink) override {
    const auto options = std::find_if(cmd.args.begin(), cmd.args.end(),
                                      [](const std::string& a) { return !a.starts_with("-"); });
    if (cmd.program != "virsh" || cmd.args.end() - options != 1) {
      return CommandRunner::stream(cmd, sink);
    }
    ++batches;
    bool lastOK = true;
    for (const std::vector<std::string>& words : batchCommands(*options)) {
      std::string out;
      std::string err;
      if (words.front() == "echo") {
        const bool toErr = words.size() > 1 && words[1] == "--err";
        for (size_t i = toErr ? 2 : 1; i < words.size(); ++i) {
          (toErr ? err : out) += (i > (toErr ? 2u : 1u) ? " " : "") + words[i];
        }
        if (toErr) err = "error: " + err + "\n";
        out += "\n";
        lastOK = true;
      } else {
        std::vector<std::string> args(cmd.args.begin(), options);
        args.insert(args.end(), words.begin(), words.end());
        auto r = run(Command{"virsh", std::move(args), cmd.timeLimit, cmd.outputLimit});
        lastOK = r.has_value();
        out = r ? *r : "\n";
        if (!r) err = "error: " + r.error().message() + "\n";
      }
      if (!err.empty() && sink.readsErrors() && sink.takeError(err) == StreamStep::stop) {
        return std::unexpected(Error(ErrorKind::kStopped, "stopped by its reader"));
      }
      if (sink.take(out) == StreamStep::stop) {
        return std::unexpected(Error(ErrorKind::kStopped, "stopped by its reader"));
      }
    }
    if (!lastOK) return std::unexpected(Error(ErrorKind::kExitStatus, "exit status 1"));
    return {};
  }

  // The commands of a batch, split as virsh splits them (single quotes only;
  // blanks and ";" end a word outside them).
  static std::vector<std::vector<std::string>> batchCommands(std::string_view script) {
    std::vector<std::vector<std::string>> cmds(1);
    std::string word;
    bool inWord = false;
    bool quoted = false;
    auto endWord = [&] {
      if (inWord) cmds.back().push_back(word);
      word.clear();
      inWord = false;
    };
    for (char c : script) {
      if (quoted) {
        if (c == '\'') {
          quoted = false;
        } else {
          word += c;
        }
      } else if (c == '\'') {
        quoted = inWord = true;
      } else if (c == ';') {
        endWord();
        cmds.emplace_back();
      } else if (c == ' ') {
        endWord();
      } else {
        word += c;
        inWord = true;
      }
    }
    endWord();
    std::erase_if(cmds, [](const auto& words) { return words.empty(); });
    return cmds;
  }

  // With Unscripted::runReal the real lookup; otherwise lookPathResult, or
  // "not found" when that is empty.
  Result<std::string> lookPath(std::string_view name) override {
    if (unscripted_ == Unscripted::runReal) return real_.lookPath(name);
    if (!lookPathResult) {
      return std::unexpected(
          Error("exec: \"" + std::string(name) + "\": executable file not found in $PATH"));
    }
    return *lookPathResult;
  }

  // The commands run so far, as lines and as they were given.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(commandLine(c.cmd));
    return out;
  }
  std::vector<Command> commands() const {
    std::vector<Command> out;
    for (const Call& c : calls) out.push_back(c.cmd);
    return out;
  }
  // How often the command ran.
  size_t count(const std::string& line) const {
    return static_cast<size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const Call& c) { return commandLine(c.cmd) == line; }));
  }

  // Called before each run is answered.
  std::function<void(const Command&)> onRun;
  std::optional<std::string> lookPathResult = "/usr/bin/virsh";
  std::vector<Call> calls;
  // How many batches came through stream(); two may come at once.
  std::atomic<size_t> batches = 0;

 private:
  struct Answers {
    std::vector<Result<std::string>> results;
    size_t next;
  };

  Result<std::string> answerFor(const Command& cmd) {
    auto it = script_.find(commandLine(cmd));
    if (it == script_.end() || it->second.results.empty()) {
      if (unscripted_ == Unscripted::runReal) return real_.run(cmd);
      return std::unexpected(Error("exit status 1"));
    }
    Answers& a = it->second;
    Result<std::string> r = a.results[a.next];
    if (a.next + 1 < a.results.size()) ++a.next;
    return r;
  }

  Unscripted unscripted_;
  std::mutex mu_;
  ProcessRunner real_;
  std::map<std::string, Answers> script_;
};

// The real runner, recording every run: a ScriptedRunner with nothing scripted.
class RecordingRunner final : public ScriptedRunner {
 public:
  RecordingRunner() : ScriptedRunner(Unscripted::runReal) {}
};

}  // namespace kvmd::test
