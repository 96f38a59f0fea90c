// The real runner's kept program: a child started with pipes on all three
// standard descriptors, in a process group of its own, in the live-children
// table for as long as it runs. Used by the thread that holds it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "kvm-daemon/runner/child_pipes.h"
#include "kvm-daemon/runner/child_process.h"
#include "kvm-daemon/runner/conversation.h"

namespace kvmd {

class ProcessConversation final : public Conversation {
 public:
  // Each exchange is bounded by `timeLimit` on the wait for progress and by
  // `overallTimeLimit` as a whole.
  ProcessConversation(std::unique_ptr<Child> child, ChildPipes pipes,
                      std::optional<std::chrono::nanoseconds> timeLimit,
                      std::optional<std::chrono::nanoseconds> overallTimeLimit)
      : child_(std::move(child)),
        pipes_(std::move(pipes)),
        timeLimit_(timeLimit),
        overallTimeLimit_(overallTimeLimit) {}
  // Its input goes first, then the child with its group.
  ~ProcessConversation() override { pipes_.in.reset(); }

  [[nodiscard]] Status exchange(std::string_view input, OutputSink& sink) override;
  [[nodiscard]] size_t residentBytes() const override;

 private:
  // Ends the program, reaped or left behind; the conversation is over.
  void end();
  // The program has ended: what it left goes as a run's does, it is reaped,
  // and how it ended is the error.
  Error ended();

  std::unique_ptr<Child> child_;
  ChildPipes pipes_;
  std::optional<std::chrono::nanoseconds> timeLimit_;
  std::optional<std::chrono::nanoseconds> overallTimeLimit_;
};

}  // namespace kvmd
