// The real runner's kept program: a child started with pipes on all three
// standard descriptors, in a process group of its own, in the live-children
// table for as long as it runs. Used by the thread that holds it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "kvm-daemon/runner/both_outputs.h"
#include "kvm-daemon/runner/child_process.h"
#include "kvm-daemon/runner/conversation.h"

namespace kvmd {

class ProcessConversation final : public Conversation {
 public:
  ProcessConversation(std::unique_ptr<Child> child, ChildPipes pipes,
                      std::optional<std::chrono::nanoseconds> timeLimit)
      : child_(std::move(child)), pipes_(std::move(pipes)), timeLimit_(timeLimit) {}
  // Its input goes first, then the child with its group.
  ~ProcessConversation() override { pipes_.in.reset(); }

  [[nodiscard]] StreamResult exchange(std::string_view input, OutputSink& sink) override;
  [[nodiscard]] size_t residentBytes() const override;

 private:
  // Ends the program, reaped or left behind; the conversation is over.
  void end();
  // The program has ended: reaped, and how it ended as an error.
  Error ended();

  std::unique_ptr<Child> child_;
  ChildPipes pipes_;
  std::optional<std::chrono::nanoseconds> timeLimit_;
};

}  // namespace kvmd
