/*
 * Opens a pipe and moves low-numbered ends up, each end owned throughout so a failed move closes
 * both.
 */
#include "kvm-daemon/runner/descriptors.h"

#include <fcntl.h>

#include <cerrno>

#include "kvm-daemon/runner/system_text.h"

namespace kvmd {

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error("pipe: " + errnoText(errno)));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    // Takes the lowest free number from 3 up, so an end at 1 may become 5; reset then closes 1.
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(Error("pipe: " + errnoText(errno)));
    end->reset(moved);
  }
  return p;
}

}  // namespace kvmd
