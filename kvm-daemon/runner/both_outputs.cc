#include "kvm-daemon/runner/both_outputs.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "kvm-daemon/runner/output_drain.h"
#include "kvm-daemon/runner/system_text.h"

namespace kvmd {
namespace {

// Writes what the pipe takes now. A child that closed its input raises
// SIGPIPE, which is held on this thread and consumed here (the daemon
// ignores it, a test binary may not): the write then fails with EPIPE.
ssize_t writeSome(int fd, std::string_view data) {
  sigset_t pipe, old;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t n = ::write(fd, data.data(), data.size());
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec none{};
    while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

StreamStep hand(OutputSink& sink, bool error, std::string_view piece) {
  return error ? sink.takeError(piece) : sink.take(piece);
}

// Hands over what is in the pipe now, without waiting for more.
bool takeWhatIsThere(int fd, bool error, OutputSink& sink) {
  int pending = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &pending) != 0) return false;
  std::array<char, OutputBuffer::kPiece> buf;
  size_t left = pending > 0 ? static_cast<size_t>(pending) : 0;
  while (left > 0) {
    ssize_t got = ::read(fd, buf.data(), std::min(buf.size(), left));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    left -= static_cast<size_t>(got);
    if (hand(sink, error, std::string_view(buf.data(), static_cast<size_t>(got))) ==
        StreamStep::stop) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Pumped> pumpChild(ChildPipes& pipes, int pidfd, std::string_view input, Deadline& deadline,
                         OutputSink& sink) {
  std::array<char, OutputBuffer::kPiece> buf;
  Pumped p;
  bool outOpen = pipes.out.get() >= 0;
  bool errOpen = pipes.err.get() >= 0;
  while (!p.exited && !p.stopped) {
    int timeout = -1;
    if (deadline.bounded) {
      timeout = pollTimeoutMs(deadline.at);
      if (timeout == 0) {
        p.timedOut = true;
        break;
      }
    }
    const bool writing = !input.empty() && pipes.in.get() >= 0;
    std::array<pollfd, 4> fds{pollfd{outOpen ? pipes.out.get() : -1, POLLIN, 0},
                              pollfd{errOpen ? pipes.err.get() : -1, POLLIN, 0},
                              pollfd{writing ? pipes.in.get() : -1, POLLOUT, 0},
                              pollfd{pidfd, POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("poll: " + errnoText(errno)));
    }
    if (fds[3].revents != 0) {
      // Its last word: whatever both pipes hold now.
      p.exited = true;
      p.stopped = (outOpen && takeWhatIsThere(pipes.out.get(), false, sink)) ||
                  (errOpen && takeWhatIsThere(pipes.err.get(), true, sink));
      break;
    }
    for (size_t i = 0; i < 2 && !p.stopped; ++i) {
      bool& open = i == 0 ? outOpen : errOpen;
      const short ev = fds[i].revents;
      if (!open || ev == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        open = false;
        continue;
      }
      const std::string_view piece(buf.data(), static_cast<size_t>(got));
      if (stopsReading(hand(sink, i == 1, piece), deadline)) p.stopped = true;
    }
    if (writing && fds[2].revents != 0 && !p.stopped) {
      ssize_t put = writeSome(pipes.in.get(), input);
      if (put >= 0) {
        input.remove_prefix(static_cast<size_t>(put));
      } else if (errno != EINTR && errno != EAGAIN) {
        // It takes no more input: it is ending, which its pidfd will tell.
        pipes.in.reset();
      }
    }
  }
  return p;
}

}  // namespace kvmd
