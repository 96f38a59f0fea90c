// A runner that shows why a program failed: each run through it goes to the
// runner it wraps with standard error read, and a failed run's error ends with
// the first lines the program wrote there. For the operator's diagnostic
// command only: the daemon's own log never holds a program's standard error.
// Used by one thread at a time, as the runner it wraps allows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "kvm-daemon/runner/command_runner.h"

namespace kvmd {

// The most a failed run's error shows of its standard error.
inline constexpr size_t kErrorHeadLines = 5;
inline constexpr size_t kErrorHeadBytes = 1024;

class ErrorHeadRunner final : public CommandRunner {
 public:
  explicit ErrorHeadRunner(CommandRunner& inner) : inner_(inner) {}

  // As the wrapped runner's run(), but through its stream() with standard
  // error read: output and limits as run() has them, and a failure that reads
  // "exit status 1; standard error: error: first line\nerror: second line"
  // (the lines as written, their last line break dropped) when the program
  // wrote anything there.
  [[nodiscard]] Result<std::string> run(const Command& cmd) override;
  [[nodiscard]] Status stream(const Command& cmd, OutputSink& sink) override {
    return inner_.stream(cmd, sink);
  }
  [[nodiscard]] Result<std::unique_ptr<Conversation>> converse(const Command& cmd) override {
    return inner_.converse(cmd);
  }
  [[nodiscard]] Result<std::string> lookPath(std::string_view name) override {
    return inner_.lookPath(name);
  }
  [[nodiscard]] bool exists(std::string_view path) override { return inner_.exists(path); }

 private:
  CommandRunner& inner_;
};

}  // namespace kvmd
