#include "kvm-daemon/runner/child_pipes.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "common/retry_interrupted.h"
#include "kvm-daemon/runner/system_text.h"

namespace kvmd {
namespace {

using Buffer = std::array<char, kOutputPiece>;

// Writes what the pipe takes now. A child that closed its input raises
// SIGPIPE, which is held on this thread and consumed here (the daemon
// ignores it, a test binary may not): the write then fails with EPIPE.
ssize_t writeSome(int fd, std::string_view data) {
  sigset_t pipe, old;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t n = retryInterrupted([&] { return ::write(fd, data.data(), data.size()); });
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec none{};
    (void)retryInterrupted([&] { return ::sigtimedwait(&pipe, nullptr, &none); });
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// One of the child's output pipes as the loop reads it.
struct Output {
  int fd;
  bool error;  // standard error
  bool open;   // it may still hold or receive output

  StreamStep hand(OutputSink& intake, std::string_view piece) const {
    return error ? intake.takeError(piece) : intake.take(piece);
  }
};

// Takes a reader's word on a piece of output: progress renews the deadline;
// true when the reader wants no more.
bool stopsReading(StreamStep step, Deadline& deadline) {
  if (step == StreamStep::progress) deadline.renew();
  return step == StreamStep::stop;
}

// Reads what poll said is there; true when the intake wants no more.
bool readReady(Output& o, short events, Buffer& buf, OutputSink& intake, Deadline& deadline) {
  // Hung up with nothing left: the end, without a read to learn it.
  if ((events & POLLHUP) != 0 && (events & POLLIN) == 0) {
    o.open = false;
    return false;
  }
  const size_t most = std::min(buf.size(), intake.room());
  const ssize_t got = retryInterrupted([&] { return ::read(o.fd, buf.data(), most); });
  if (got < 0 && errno == EAGAIN) return false;
  if (got <= 0) {
    o.open = false;
    return false;
  }
  // No writer was left before the read, so a short read took the last bytes
  // the pipe will ever hold.
  if ((events & POLLHUP) != 0 && static_cast<size_t>(got) < most) o.open = false;
  return stopsReading(o.hand(intake, std::string_view(buf.data(), static_cast<size_t>(got))),
                      deadline);
}

// Hands over what is in the pipe now, without waiting for more; true when
// the intake wants no more.
bool readWhatIsThere(const Output& o, Buffer& buf, OutputSink& intake) {
  int pending = 0;
  if (!o.open || ::ioctl(o.fd, FIONREAD, &pending) != 0) return false;
  size_t left = pending > 0 ? static_cast<size_t>(pending) : 0;
  while (left > 0) {
    const size_t most = std::min({buf.size(), left, intake.room()});
    const ssize_t got = retryInterrupted([&] { return ::read(o.fd, buf.data(), most); });
    if (got <= 0) break;
    left -= static_cast<size_t>(got);
    if (o.hand(intake, std::string_view(buf.data(), static_cast<size_t>(got))) ==
        StreamStep::stop) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The one point at which a bounded program's leftovers go, whatever ran it (a
// run, a streamed run, a kept program, mid-exchange or between exchanges):
// as soon as the program is seen to have ended, before what is left in its
// pipes is read and before it is reaped. Before the reading, so that nothing
// it left can add to the pipes while they are read: the last output is what
// was there when the program ended, and reading it ends even when a leftover
// would print for ever. Before the reaping, because the group's number is the
// program's own, which the system cannot hand on while the program is
// unreaped, so the kill reaches the group and nothing else. Only when
// something still holds a pipe (it shows no hang-up): a group whose program
// ended alone costs no kill and no look for what is left of it.
void endLeftovers(Child& child, const ChildPipes& pipes) {
  if (!child.leadsGroup()) return;
  std::array<pollfd, 2> fds{pollfd{pipes.out.get(), POLLIN, 0}, pollfd{pipes.err.get(), POLLIN, 0}};
  if (retryInterrupted([&] { return ::poll(fds.data(), fds.size(), 0); }) < 0) return;
  for (const pollfd& p : fds) {
    if (p.fd >= 0 && (p.revents & POLLHUP) == 0) {
      child.kill();
      return;
    }
  }
}

Result<Pumped> pumpChild(ChildPipes& pipes, Child& child, std::string_view input,
                         Deadline& deadline, OutputSink& intake, PumpEnd end) {
  Buffer buf;
  Pumped p;
  std::array<Output, 2> outputs{Output{pipes.out.get(), false, pipes.out.get() >= 0},
                                Output{pipes.err.get(), true, pipes.err.get() >= 0}};
  while (!p.exited && !p.stopped) {
    if (end == PumpEnd::kOutputCloses && !outputs[0].open) {
      p.closed = true;
      break;
    }
    if (deadline.bounded && pollTimeoutMs(deadline.at) == 0) {
      p.timedOut = true;
      break;
    }
    const bool writing = !input.empty() && pipes.in.get() >= 0;
    std::array<pollfd, 4> fds{pollfd{outputs[0].open ? outputs[0].fd : -1, POLLIN, 0},
                              pollfd{outputs[1].open ? outputs[1].fd : -1, POLLIN, 0},
                              pollfd{writing ? pipes.in.get() : -1, POLLOUT, 0},
                              pollfd{child.pidfd(), POLLIN, 0}};
    const int n = retryInterrupted([&] {
      return ::poll(fds.data(), fds.size(), deadline.bounded ? pollTimeoutMs(deadline.at) : -1);
    });
    if (n < 0) return std::unexpected(Error("poll: " + errnoText(errno)));
    if (fds[3].revents != 0) p.exited = true;
    for (size_t i = 0; i < outputs.size() && !p.stopped; ++i) {
      if (outputs[i].open && fds[i].revents != 0) {
        p.stopped = readReady(outputs[i], fds[i].revents, buf, intake, deadline);
      }
    }
    if (writing && fds[2].revents != 0 && !p.stopped && !p.exited) {
      const ssize_t put = writeSome(pipes.in.get(), input);
      if (put >= 0) {
        input.remove_prefix(static_cast<size_t>(put));
      } else if (errno != EAGAIN) {
        // It takes no more input: it is ending, which its pidfd will tell.
        pipes.in.reset();
      }
    }
  }
  if (p.exited && !p.stopped) {
    endLeftovers(child, pipes);
    for (const Output& o : outputs) {
      if (!p.stopped) p.stopped = readWhatIsThere(o, buf, intake);
    }
  }
  return p;
}

}  // namespace kvmd
