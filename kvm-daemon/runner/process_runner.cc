// The process runner: finds the program, starts it (spawn.h), reads its output
// (output_drain.h) and reaps it (child_process.h), within the run's limits.
#include "kvm-daemon/runner/process_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/go_format.h"
#include "kvm-daemon/runner/child_process.h"
#include "kvm-daemon/runner/deadline.h"
#include "kvm-daemon/runner/descriptors.h"
#include "kvm-daemon/runner/output_drain.h"
#include "kvm-daemon/runner/search_path.h"
#include "kvm-daemon/runner/spawn.h"
#include "kvm-daemon/runner/system_text.h"

namespace kvmd {
namespace {

bool hasSlash(std::string_view s) { return s.find('/') != std::string_view::npos; }

// Reaps the child and tells how the run went: the program's own end, unless
// the time limit or the intake ended it first.
Status reap(Child& child, const Command& cmd, const Drained& d) {
  if (d.timedOut || d.stopped) {
    // Whatever the group still holds is killed; a descendant that left the
    // group may keep the pipe open, so we stop reading rather than wait.
    child.end();
    if (d.timedOut) {
      return std::unexpected(
          Error("killed after exceeding the time limit of " + formatDuration(*cmd.timeLimit)));
    }
    return std::unexpected(Error("stopped by its reader"));
  }
  // The pidfd told that the program ended.
  int status = child.wait(d.exited);
  if (status < 0) return std::unexpected(Error("wait: " + errnoText(errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(Error(statusText(status)));
}

// A started program: the child and the read end of its output.
struct Started {
  std::unique_ptr<Child> child;
  UniqueFd out;
};

Result<Started> start(const Command& cmd, ProcessRunner& runner) {
  // The usual case leaves the search to the child; otherwise the program is
  // found here first, and a failure is told as lookPath tells it.
  Program program{cmd.program, !cmd.program.empty() && !hasSlash(cmd.program) && pathSearchableByChild()};
  if (!program.childSearches && !hasSlash(cmd.program)) {
    auto found = runner.lookPath(cmd.program);
    if (!found) return std::unexpected(std::move(found.error()));
    program.path = std::move(*found);
  }
  std::vector<char*> argv = childArguments(cmd);
  std::vector<char*> envp = childEnvironment();

  auto outPipe = makePipe();
  if (!outPipe) return std::unexpected(std::move(outPipe.error()));

  const bool bounded = cmd.timeLimit.has_value();
  pid_t pid = -1;
  auto spawned = spawnChild(program, argv, envp, outPipe->write.get(), bounded, pid);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  if (*spawned != 0) {
    if (program.childSearches) {
      // Not found anywhere, or found and not startable: lookPath tells which.
      auto found = runner.lookPath(cmd.program);
      if (!found) return std::unexpected(std::move(found.error()));
      program.path = std::move(*found);
    }
    return std::unexpected(Error("fork/exec " + program.path + ": " + errnoText(*spawned)));
  }
  Started s;
  // From here on, whatever way the run ends, Child's destructor kills and reaps.
  s.child = std::make_unique<Child>(pid, bounded);
  // The child holds the write end now; ours must go for EOF to come.
  outPipe->write.reset();
  s.out = std::move(outPipe->read);

  // The program itself is watched beside its output: the run ends when the
  // program does, even when something it started still holds the pipe, and a
  // program that closes its output and then hangs is still under the limit.
  if (s.child->pidfd() < 0) {
    return std::unexpected(Error("pidfd_open: " + errnoText(s.child->pidfdErrno())));
  }
  return s;
}

// Drains a started program's output into the intake and reaps it.
StreamResult finish(Started& s, const Command& cmd, Deadline& deadline, Intake& intake) {
  auto drained = drainOutput(s.out.get(), s.child->pidfd(), deadline, intake);
  if (!drained) return {std::unexpected(std::move(drained.error()))};
  if (drained->exited && drained->outOpen && !drained->stopped) {
    takeLastWord(*s.child, deadline.bounded, s.out.get(), intake, *drained);
  }
  return {reap(*s.child, cmd, *drained), drained->timedOut};
}

}  // namespace

Result<std::string> ProcessRunner::lookPath(std::string_view name) { return findProgram(name); }

Result<std::string> ProcessRunner::run(const Command& cmd) {
  Deadline deadline(cmd.timeLimit);
  auto started = start(cmd, *this);
  if (!started) return std::unexpected(std::move(started.error()));
  OutputBuffer out(cmd.outputLimit);
  BufferIntake intake(out);
  Status done = finish(*started, cmd, deadline, intake).status;
  if (!done) {
    // The buffer stops the run only at its limit: told in the limit's words.
    if (out.exceeded()) {
      return std::unexpected(Error(outputLimitMessage(cmd.outputLimit)));
    }
    return std::unexpected(std::move(done.error()));
  }
  return out.take();
}

StreamResult ProcessRunner::stream(const Command& cmd, OutputSink& sink) {
  Deadline deadline(cmd.timeLimit);
  auto started = start(cmd, *this);
  if (!started) return {std::unexpected(std::move(started.error()))};
  SinkIntake intake(sink);
  return finish(*started, cmd, deadline, intake);
}

}  // namespace kvmd
