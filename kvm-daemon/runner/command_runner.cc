#include "kvm-daemon/runner/command_runner.h"

#include <sys/stat.h>

#include <cerrno>

namespace kvmd {

Status CommandRunner::stream(const Command& cmd, OutputSink& sink) {
  auto out = run(cmd);
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->empty()) (void)sink.take(*out);
  return {};
}

Result<std::unique_ptr<Conversation>> CommandRunner::converse(const Command&) {
  return std::unexpected(Error(ErrorKind::kNotStarted, "not supported by this runner"));
}

bool CommandRunner::exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace kvmd
