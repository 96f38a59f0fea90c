// The process runner: finds the program, starts it (spawn.h), reads its output
// (child_pipes.h) and reaps it (child_process.h), within the run's limits.
#include "kvm-daemon/runner/process_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "kvm-daemon/runner/child_pipes.h"
#include "kvm-daemon/runner/child_process.h"
#include "kvm-daemon/runner/deadline.h"
#include "kvm-daemon/runner/descriptors.h"
#include "kvm-daemon/runner/output_buffer.h"
#include "kvm-daemon/runner/process_conversation.h"
#include "kvm-daemon/runner/search_path.h"
#include "kvm-daemon/runner/spawn.h"
#include "kvm-daemon/runner/system_text.h"

namespace kvmd {
namespace {

bool hasSlash(std::string_view s) { return s.find('/') != std::string_view::npos; }

// Reaps the child and tells how the run went: the program's own end, unless
// the time limit or the intake ended it first.
Status reap(Child& child, const Deadline& deadline, const Pumped& p) {
  if (p.timedOut || p.stopped) {
    // Whatever the group still holds is killed; a descendant that left the
    // group may keep the pipe open, so we stop reading rather than wait.
    child.end();
    if (p.timedOut) return std::unexpected(deadline.passedError());
    return std::unexpected(Error(ErrorKind::kStopped, "stopped by its reader"));
  }
  // The pidfd told that the program ended.
  int status = child.wait(p.exited);
  if (status < 0) return std::unexpected(Error("wait: " + errnoText(errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(statusError(status));
}

// A started program: the child and the daemon's ends of its pipes.
struct Started {
  std::unique_ptr<Child> child;
  ChildPipes pipes;  // standard input and error when asked for
};

// Which pipes beside standard output a run asks for.
struct Asked {
  bool input = false;
  bool errors = false;
};

// The usual case leaves the search to the child; otherwise the program is
// found here first, and a failure is told as lookPath tells it.
Result<Program> locate(const Command& cmd, ProcessRunner& runner) {
  Program program{cmd.program,
                  !cmd.program.empty() && !hasSlash(cmd.program) && pathSearchableByChild()};
  if (!program.childSearches && !hasSlash(cmd.program)) {
    auto found = runner.lookPath(cmd.program);
    if (!found) return std::unexpected(std::move(found.error()));
    program.path = std::move(*found);
  }
  return program;
}

// The pipes of a run: standard output always, standard input and error when
// asked for (an end not made stays -1).
struct RunPipes {
  Pipe in;
  Pipe out;
  Pipe err;
};

Result<RunPipes> makeRunPipes(Asked asked) {
  RunPipes p;
  for (auto [wanted, pipe] :
       {std::pair{true, &p.out}, std::pair{asked.input, &p.in}, std::pair{asked.errors, &p.err}}) {
    if (!wanted) continue;
    auto made = makePipe();
    if (!made) return std::unexpected(std::move(made.error()));
    *pipe = std::move(*made);
  }
  return p;
}

Result<Started> start(const Command& cmd, ProcessRunner& runner, Asked asked = {}) {
  auto located = locate(cmd, runner);
  if (!located) return std::unexpected(std::move(located.error()));
  Program program = std::move(*located);
  std::vector<char*> argv = childArguments(cmd);
  std::vector<char*> envp = childEnvironment(cmd.environment);

  auto pipes = makeRunPipes(asked);
  if (!pipes) return std::unexpected(std::move(pipes.error()));
  Pipe& outPipe = pipes->out;
  Pipe& inPipe = pipes->in;
  Pipe& errPipe = pipes->err;

  const bool bounded = cmd.timeLimit.has_value();
  pid_t pid = -1;
  auto spawned = spawnChild(
      program, argv, envp,
      ChildStdio{.in = inPipe.read.get(), .out = outPipe.write.get(), .err = errPipe.write.get()},
      bounded, runner.kernel(), pid);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  if (*spawned != 0) {
    if (program.childSearches) {
      // Not found anywhere, or found and not startable: lookPath tells which.
      auto found = runner.lookPath(cmd.program);
      if (!found) return std::unexpected(std::move(found.error()));
      program.path = std::move(*found);
    }
    return std::unexpected(
        Error(ErrorKind::kNotStarted, "fork/exec " + program.path + ": " + errnoText(*spawned)));
  }
  Started s;
  // From here on, whatever way the run ends, Child's destructor kills and reaps.
  s.child = std::make_unique<Child>(pid, bounded, runner.kernel());
  // The child holds the write ends now; ours must go for EOF to come.
  outPipe.write.reset();
  s.pipes.out = std::move(outPipe.read);
  errPipe.write.reset();
  s.pipes.err = std::move(errPipe.read);
  inPipe.read.reset();
  s.pipes.in = std::move(inPipe.write);
  if (s.pipes.in.get() >= 0 && ::fcntl(s.pipes.in.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected(Error("fcntl: " + errnoText(errno)));
  }

  // The program itself is watched beside its output: the run ends when the
  // program does, even when something it started still holds the pipe, and a
  // program that closes its output and then hangs is still under the limit.
  if (s.child->pidfd() < 0) {
    return std::unexpected(Error("pidfd_open: " + errnoText(s.child->pidfdErrno())));
  }
  return s;
}

// Reads a started program's output into the intake and reaps it.
Status finish(Started& s, Deadline& deadline, OutputSink& intake) {
  auto pumped = pumpChild(s.pipes, *s.child, {}, deadline, intake);
  if (!pumped) return std::unexpected(std::move(pumped.error()));
  return reap(*s.child, deadline, *pumped);
}

}  // namespace

Result<std::string> ProcessRunner::lookPath(std::string_view name) { return findProgram(name); }

Result<std::string> ProcessRunner::run(const Command& cmd) {
  Deadline deadline(cmd.timeLimit, cmd.overallTimeLimit);
  auto started = start(cmd, *this);
  if (!started) return std::unexpected(std::move(started.error()));
  OutputBuffer out(cmd.outputLimit);
  Status done = finish(*started, deadline, out);
  // The buffer stops the run only at its limit: told in the limit's words.
  if (out.exceeded()) return std::unexpected(outputLimitError(cmd.outputLimit));
  if (!done) return std::unexpected(std::move(done.error()));
  return out.takeAll();
}

Status ProcessRunner::stream(const Command& cmd, OutputSink& sink) {
  Deadline deadline(cmd.timeLimit, cmd.overallTimeLimit);
  auto started = start(cmd, *this, Asked{.errors = sink.readsErrors()});
  if (!started) return std::unexpected(std::move(started.error()));
  return finish(*started, deadline, sink);
}

Result<std::unique_ptr<Conversation>> ProcessRunner::converse(const Command& cmd) {
  auto started = start(cmd, *this, Asked{.input = true, .errors = true});
  if (!started) return std::unexpected(std::move(started.error()));
  return std::make_unique<ProcessConversation>(std::move(started->child), std::move(started->pipes),
                                               cmd.timeLimit, cmd.overallTimeLimit);
}

}  // namespace kvmd
