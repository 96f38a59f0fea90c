#include "kvm-daemon/runner/process_conversation.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>

#include "common/retry_interrupted.h"
#include "kvm-daemon/runner/system_text.h"

namespace kvmd {

void ProcessConversation::end() {
  if (child_) child_->end();
  child_.reset();
  pipes_ = ChildPipes{};
}

Error ProcessConversation::ended() {
  // A kept program's whole group ends with it, whether or not what it left
  // holds a pipe: a session ends rarely, and a detached leftover would
  // otherwise outlive it.
  child_->kill();
  const int status = child_->wait(true);
  child_.reset();
  pipes_ = ChildPipes{};
  if (status < 0) return Error("wait: " + errnoText(errno));
  return statusError(status);
}

Status ProcessConversation::exchange(std::string_view input, OutputSink& sink) {
  if (!child_) return std::unexpected(Error("the program has ended"));
  // Between exchanges nothing may have come on standard error, and the
  // program must still run: either tells it is not what it was.
  std::array<pollfd, 2> idle{pollfd{pipes_.err.get(), POLLIN, 0},
                             pollfd{child_->pidfd(), POLLIN, 0}};
  (void)retryInterrupted([&] { return ::poll(idle.data(), idle.size(), 0); });
  if (idle[1].revents != 0) return std::unexpected(ended());
  if (idle[0].revents != 0) {
    end();
    return std::unexpected(Error("printed on standard error while not asked"));
  }

  Deadline deadline(timeLimit_, overallTimeLimit_);
  auto pumped = pumpChild(pipes_, *child_, input, deadline, sink, PumpEnd::kOutputCloses);
  if (!pumped) {
    end();
    return std::unexpected(std::move(pumped.error()));
  }
  if (pumped->stopped && !pumped->exited) return {};
  if (pumped->exited) return std::unexpected(ended());
  if (pumped->closed) {
    // A program closes its output as it ends, a moment before its end shows:
    // then how it ended is told, as when it is seen to end; a program our
    // kill ended had closed its output and gone on.
    const int status = child_->end();
    child_.reset();
    pipes_ = ChildPipes{};
    if (status >= 0 && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      return std::unexpected(statusError(status));
    }
    return std::unexpected(Error("closed its standard output"));
  }
  end();
  return std::unexpected(deadline.passedError());
}

size_t ProcessConversation::residentBytes() const {
  if (!child_) return 0;
  std::ifstream statm("/proc/" + std::to_string(child_->pid()) + "/statm");
  size_t pages = 0;
  size_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace kvmd
