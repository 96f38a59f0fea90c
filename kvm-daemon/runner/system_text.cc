/*
 * Words errno values, signal numbers and wait statuses for messages, falling back to the bare
 * number where the C library has no description. statusError adds to statusText's wording a kind
 * that callers can branch on.
 */
#include "kvm-daemon/runner/system_text.h"

#include <string.h>
#include <sys/wait.h>

#include "common/text.h"

namespace kvmd {
namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
  return s;
}

}  // namespace

std::string errnoText(int err) {
  const char* d = strerrordesc_np(err);
  if (d == nullptr) return "errno " + std::to_string(err);
  return lowerFirst(d);
}

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  return lowerFirst(d);
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + signalText(WTERMSIG(status));
  return "unknown wait status " + std::to_string(status);
}

Error statusError(int status) {
  // Stays kOther for a status that is neither an exit nor a fatal signal, such as a stopped
  // child's.
  ErrorKind kind = ErrorKind::kOther;
  if (WIFEXITED(status)) kind = ErrorKind::kExitStatus;
  if (WIFSIGNALED(status)) kind = ErrorKind::kSignal;
  return Error(kind, statusText(status));
}

}  // namespace kvmd
