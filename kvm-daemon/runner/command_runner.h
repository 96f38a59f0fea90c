// The seam between the daemon and the programs it runs: every outside program
// the daemon learns from (sh, virsh, the statistics tool) runs through a
// CommandRunner, so tests can stand in for real programs. Used by both
// threads; a runner keeps nothing between runs that the threads share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "kvm-daemon/runner/command.h"
#include "kvm-daemon/runner/conversation.h"

namespace kvmd {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs the command to its end, which is when its program ends: output still
  // in the pipe then is taken, and a descendant holding the pipe open is not
  // waited for. Success is exit status 0 and yields the whole standard output.
  // Failures read "exit status 3", "signal: killed", the limits' messages, or
  // the error met when starting the program (exec: "nproc": executable file
  // not found in $PATH), each of its kind (common/error.h). Standard error
  // never reaches the daemon.
  [[nodiscard]] virtual Result<std::string> run(const Command& cmd) = 0;

  // Runs the command as run() does, but hands its standard output to `sink`
  // as it arrives instead of collecting it: the output limit is the sink's
  // business, and the time limit bounds the wait for the next progress step
  // (from the start for the first one), not the whole run; the command's
  // overallTimeLimit bounds the whole run. Ends as run() ends (exit status 0
  // is success), or "killed after exceeding the time limit of 1m0s" (of kind
  // kTimeLimit) when no progress came in time, "killed after exceeding the
  // overall time limit of 10m0s" (kTimeLimit too) when the whole run took
  // that long, or "stopped by its reader" (kStopped) once the sink said stop; either way the
  // program's process group is killed first. The stand-in default runs the command through run()
  // and hands a successful run's whole output over in one piece. A sink that reads errors gets
  // standard error too; the stand-in default hands it none.
  [[nodiscard]] virtual Status stream(const Command& cmd, OutputSink& sink);

  // Starts the command as a program kept for one exchange after another (see
  // conversation.h), its time limit bounding each exchange's wait for
  // progress and its overall time limit each exchange as a whole. Fails as run() fails to
  // start a program; the stand-in default starts none ("not supported by
  // this runner").
  [[nodiscard]] virtual Result<std::unique_ptr<Conversation>> converse(const Command& cmd);

  // Finds a program as run() would: the absolute or relative path for a name
  // with a slash, the first executable regular file on PATH otherwise.
  [[nodiscard]] virtual Result<std::string> lookPath(std::string_view name) = 0;

  // False only when nothing is at the path (a link to nothing included): a
  // program that is not installed. Anything else, even a path that cannot be
  // looked at, counts as there and is left to run(), which tells why it
  // cannot start. This one looks at the real file system.
  [[nodiscard]] virtual bool exists(std::string_view path);
};

}  // namespace kvmd
