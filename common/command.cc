// The process runner. Each thread keeps its own set of descriptor actions from
// run to run and shares nothing else, so the collector thread and the
// heartbeat thread spawn side by side without a lock.
#include "common/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "common/child_reaper.h"
#include "common/go_format.h"
#include "common/live_children.h"
#include "common/poll_deadline.h"
#include "common/text.h"

extern char** environ;

namespace kvmd {
namespace {

using Clock = std::chrono::steady_clock;

// strerrordesc_np and sigdescr_np return static tables, unlike strerror and
// strsignal, which may fill a shared buffer: both threads call these.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
  return s;
}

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

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are both close-on-exec from birth and numbered above 2, so
// the dup2 actions onto 1 and 2 can never overwrite one another even when the
// daemon was started with a standard descriptor closed.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error("pipe: " + errnoText(errno)));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(Error("pipe: " + errnoText(errno)));
    end->reset(moved);
  }
  return p;
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// What the child does with its descriptors: stdin from /dev/null, stdout onto
// the pipe, stderr onto /dev/null (nothing reads it, and a pipe would have to
// be drained), and nothing beyond 0-2 kept, whatever close-on-exec state other
// code left on its descriptors (the panel connection must never leak into sh
// or virsh). Adding an action costs a system call, and the pipe gets the same
// number run after run, so each thread keeps the last set it built and builds
// anew only when the number changes.
class ChildDescriptors {
 public:
  // Zero and the actions, or the error number met building them.
  int actionsFor(int out, posix_spawn_file_actions_t*& actions) {
    if (!actions_ || out != out_) {
      actions_.reset();
      auto fa = std::make_unique<FileActions>();
      if (!fa->ok()) return ENOMEM;
      int rc = ::posix_spawn_file_actions_addopen(fa->get(), 0, "/dev/null", O_RDONLY, 0);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa->get(), out, 1);
      if (rc == 0) rc = ::posix_spawn_file_actions_addopen(fa->get(), 2, "/dev/null", O_WRONLY, 0);
      if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa->get(), 3);
      if (rc != 0) return rc;
      actions_ = std::move(fa);
      out_ = out;
    }
    actions = actions_->get();
    return 0;
  }

 private:
  std::unique_ptr<FileActions> actions_;
  int out_ = -1;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

int waitRetrying(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Owns a started child until it is reaped: whatever way run() leaves, no
// zombie stays behind and no child outlives a failed run unnoticed. While it
// runs, the child is in the live-children table, so a terminating signal
// ends it (with its group) before the daemon goes. Its pidfd tells when it
// ends, both to the run and to the wait after a kill.
class Child {
 public:
  Child(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {
    addLiveChild(target());
    // The child is not reaped yet, so its number cannot have been reused.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd_.get() < 0) pidfdErrno_ = errno;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) end();
  }

  // The child, and with its own group everything it started that stayed in it.
  void kill() const { ::kill(target(), SIGKILL); }

  // -1 and the error number when no pidfd could be opened.
  int pidfd() const { return pidfd_.get(); }
  int pidfdErrno() const { return pidfdErrno_; }

  // Waits for the child to end and reaps it: for a child that has ended or
  // is let run to its end. Its table entry goes first, while the child's
  // number (and its group's) cannot have been handed on yet. `ended` when its
  // pidfd has told so already: no wait is needed before the entry goes.
  int wait(bool ended = false) {
    siginfo_t info{};
    while (!ended && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    removeLiveChild(target());
    int status = waitRetrying(pid_);
    pid_ = -1;
    return status;
  }

  // Kills the child and reaps it, unless it has not ended a moment after the
  // kill (a process in uninterruptible sleep): then it is left behind, to be
  // reaped once it ends, and the caller goes on. -1 then, the wait status
  // otherwise.
  int end() {
    kill();
    if (endsAfterKill(pidfd_.get())) return wait();
    leaveBehind(pid_, target());
    pid_ = -1;
    return -1;
  }

 private:
  pid_t target() const { return ownGroup_ ? -pid_ : pid_; }

  pid_t pid_;
  bool ownGroup_;
  UniqueFd pidfd_;
  int pidfdErrno_ = 0;
};

bool hasSlash(std::string_view s) { return s.find('/') != std::string_view::npos; }

// Empty when the path names an executable regular file, the reason otherwise.
std::string executableProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "stat " + path + ": " + errnoText(errno);
  if (S_ISDIR(st.st_mode)) return errnoText(EISDIR);
  if (!S_ISREG(st.st_mode)) return errnoText(EACCES);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errnoText(errno);
  return {};
}

Error lookError(std::string_view name, const std::string& reason) {
  return Error("exec: \"" + std::string(name) + "\": " + reason);
}

bool namesVariable(std::string_view entry, std::string_view name) {
  return entry.starts_with(name) && (entry.size() == name.size() || entry[name.size()] == '=');
}

// The daemon's environment as it stands now (tests change PATH between runs),
// minus the panel's key and URL (whose user-info may hold a password), which
// are no business of any child, and with the C locale: systemd hands services
// the system's locale, and virsh, free and df translate what they print
// ("laufend", "Speicher:"), which the parsers read in English. LC_ALL wins
// over every LC_* and LANG and silences LANGUAGE, so LANG and LANGUAGE are
// left as they are. The entries are pointed at, not copied: the environment
// is not changed while children start.
std::vector<char*> childEnvironment() {
  static char cLocale[] = "LC_ALL=C";
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (namesVariable(entry, "REPORTING_KEY") || namesVariable(entry, "PANEL_URL")) continue;
    if (namesVariable(entry, "LC_ALL")) continue;
    env.push_back(*e);
  }
  env.push_back(cLocale);
  env.push_back(nullptr);
  return env;
}

// True when every PATH entry is an absolute directory: then posix_spawnp's own
// search (done by the child, at no cost to the daemon) finds what lookPath
// would. An unset PATH, or one with an empty or relative entry, is searched by
// lookPath, which passes such entries over instead of trying the current
// directory.
bool pathSearchableByChild() {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return false;
  for (std::string_view dir : splitSearchPath(env)) {
    if (dir.empty() || dir.front() != '/') return false;
  }
  return true;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + signalText(WTERMSIG(status));
  return "unknown wait status " + std::to_string(status);
}

// "4 MiB", "512 KiB" or "1000 bytes", for the output limit's message.
std::string sizeText(size_t n) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * 1024;
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  if (n >= kKiB && n % kKiB == 0) return std::to_string(n / kKiB) + " KiB";
  return std::to_string(n) + " bytes";
}

// A run's standard output. It holds at most one byte past the limit, which is
// how an output beyond the limit is told. A short output is one string; past
// the first read a long one is kept in pieces of one read each and joined once
// at the end, so no doubling copy ever holds an old and a new buffer at once:
// an endless output costs the daemon the limit, not what the program printed.
class OutputBuffer {
 public:
  static constexpr size_t kPiece = 65536;

  explicit OutputBuffer(size_t limit)
      : limit_(limit), most_(limit == std::numeric_limits<size_t>::max() ? limit : limit + 1) {}

  bool exceeded() const { return size_ > limit_; }
  // How much more may be read in one go, at most one piece.
  size_t room() const { return std::min(kPiece, most_ - size_); }

  void append(const char* data, size_t n) {
    size_ += n;
    if (pieces_.empty() && first_.size() + n <= kPiece) {
      first_.append(data, n);
      return;
    }
    if (pieces_.empty() || pieces_.back().size() + n > kPiece) {
      pieces_.emplace_back();
      pieces_.back().reserve(kPiece);
    }
    pieces_.back().append(data, n);
  }

  std::string take() {
    if (pieces_.empty()) return std::move(first_);
    std::string all;
    all.reserve(size_);
    all += first_;
    for (std::string& p : pieces_) {
      all += p;
      std::string().swap(p);
    }
    return all;
  }

 private:
  size_t limit_;
  size_t most_;
  size_t size_ = 0;
  std::string first_;
  std::vector<std::string> pieces_;
};

// How the program is found: by the child's own search, or at a path known here.
struct Program {
  std::string path;
  bool childSearches = false;
};

// posix_spawn reads argv and never writes it; the casts only meet its
// historical signature.
std::vector<char*> childArguments(const Command& cmd) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Starts the child with its descriptors and signal state set up. A set-up
// failure is an error; otherwise the value is posix_spawn's own result, zero
// when `pid` names the child.
Result<int> spawnChild(const Program& program, std::vector<char*>& argv, std::vector<char*>& envp,
                       int outWrite, bool bounded, pid_t& pid) {
  if (auto refusal = leftBehindRefusal()) return std::unexpected(std::move(*refusal));
  thread_local ChildDescriptors descriptors;
  posix_spawn_file_actions_t* actions = nullptr;
  int rc = descriptors.actionsFor(outWrite, actions);
  SpawnAttr attr;
  if (!attr.ok()) return std::unexpected(Error("posix_spawn: set-up failed"));

  // The daemon ignores SIGPIPE; pipelines such as `grep | head -1` in the
  // children rely on the default disposition and an empty mask.
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A bounded run gets its own process group so the limit can end the child
  // together with everything it started.
  if (bounded) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0 && bounded) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return std::unexpected(Error("posix_spawn: " + errnoText(rc)));

  const char* path = program.path.c_str();
  return program.childSearches
             ? ::posix_spawnp(&pid, path, actions, attr.get(), argv.data(), envp.data())
             : ::posix_spawn(&pid, path, actions, attr.get(), argv.data(), envp.data());
}

// Where drained output goes: a run's buffer, or a streamed run's reader.
class Intake {
 public:
  virtual ~Intake() = default;
  // How much may be handed over in one go.
  virtual size_t room() const = 0;
  virtual StreamStep take(std::string_view piece) = 0;
};

class BufferIntake final : public Intake {
 public:
  explicit BufferIntake(OutputBuffer& out) : out_(out) {}
  size_t room() const override { return out_.room(); }
  StreamStep take(std::string_view piece) override {
    out_.append(piece.data(), piece.size());
    return out_.exceeded() ? StreamStep::stop : StreamStep::more;
  }

 private:
  OutputBuffer& out_;
};

class SinkIntake final : public Intake {
 public:
  explicit SinkIntake(OutputSink& sink) : sink_(sink) {}
  size_t room() const override { return OutputBuffer::kPiece; }
  StreamStep take(std::string_view piece) override { return sink_.take(piece); }

 private:
  OutputSink& sink_;
};

// When a bounded run's time is up: a fixed point for run(), renewed by each
// progress step of a streamed run.
struct Deadline {
  bool bounded = false;
  std::chrono::nanoseconds limit{};
  Clock::time_point at = Clock::time_point::max();

  explicit Deadline(const std::optional<std::chrono::nanoseconds>& timeLimit) {
    if (!timeLimit) return;
    bounded = true;
    // A century stands in for any longer limit, keeping the deadline in range.
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    limit = std::min(*timeLimit, kLongest);
    renew();
  }
  void renew() {
    if (bounded) at = Clock::now() + limit;
  }
};

// How reading the output ended.
struct Drained {
  bool exited = false;    // the program has ended
  bool outOpen = true;    // the pipe may still hold or receive output
  bool timedOut = false;  // the deadline passed first
  bool stopped = false;   // the intake wanted no more
};

// Reads the output until the program ends, the intake wants no more or the
// deadline passes, whichever comes first.
Result<Drained> drainOutput(int outFd, int pidfd, Deadline& deadline, Intake& intake) {
  std::array<char, OutputBuffer::kPiece> buf;
  Drained d;
  while (!d.exited && !d.stopped) {
    int timeout = -1;
    if (deadline.bounded) {
      timeout = pollTimeoutMs(deadline.at);
      if (timeout == 0) {
        d.timedOut = true;
        break;
      }
    }
    std::array<pollfd, 2> fds{pollfd{d.outOpen ? outFd : -1, POLLIN, 0}, pollfd{pidfd, POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("poll: " + errnoText(errno)));
    }
    if (fds[1].revents != 0) d.exited = true;
    const short ev = fds[0].revents;
    if (!d.outOpen || ev == 0) continue;
    // Hung up with nothing left: the end, without a read to learn it.
    if ((ev & POLLHUP) != 0 && (ev & POLLIN) == 0) {
      d.outOpen = false;
      continue;
    }
    const size_t most = std::min(buf.size(), intake.room());
    ssize_t got = ::read(outFd, buf.data(), most);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      d.outOpen = false;
      continue;
    }
    // No writer was left before the read, so a short read took the last
    // bytes the pipe will ever hold.
    if ((ev & POLLHUP) != 0 && static_cast<size_t>(got) < most) d.outOpen = false;
    switch (intake.take(std::string_view(buf.data(), static_cast<size_t>(got)))) {
      case StreamStep::more:
        break;
      case StreamStep::progress:
        deadline.renew();
        break;
      case StreamStep::stop:
        d.stopped = true;
        break;
    }
  }
  return d;
}

// The program has ended but something it started still holds the pipe. What
// is in the pipe now is the program's last word; nothing more is waited for.
// A bounded run's group is the run's own, so whatever holds the pipe in it
// goes with the run (and cannot add to the pipe while it is read), before the
// leader is reaped and its number, the group's, could be reused.
void takeLastWord(Child& child, bool bounded, int outFd, Intake& intake, Drained& d) {
  if (bounded) child.kill();
  int pending = 0;
  if (::ioctl(outFd, FIONREAD, &pending) != 0) return;
  std::array<char, OutputBuffer::kPiece> buf;
  size_t left = pending > 0 ? static_cast<size_t>(pending) : 0;
  while (left > 0 && !d.stopped) {
    ssize_t got = ::read(outFd, buf.data(), std::min({buf.size(), left, intake.room()}));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    left -= static_cast<size_t>(got);
    d.stopped = intake.take(std::string_view(buf.data(), static_cast<size_t>(got))) ==
                StreamStep::stop;
  }
}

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

StreamResult CommandRunner::stream(const Command& cmd, OutputSink& sink) {
  auto out = run(cmd);
  if (!out) return {std::unexpected(std::move(out.error()))};
  if (!out->empty()) (void)sink.take(*out);
  return {};
}

bool CommandRunner::exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 || errno != ENOENT;
}

std::vector<std::string_view> splitSearchPath(std::string_view path) {
  std::vector<std::string_view> dirs;
  while (true) {
    size_t colon = path.find(':');
    dirs.push_back(path.substr(0, colon));
    if (colon == std::string_view::npos) return dirs;
    path.remove_prefix(colon + 1);
  }
}

Result<std::string> ProcessRunner::lookPath(std::string_view name) {
  if (hasSlash(name)) {
    std::string path(name);
    std::string problem = executableProblem(path);
    if (!problem.empty()) return std::unexpected(lookError(name, problem));
    return path;
  }
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    for (std::string_view dir : splitSearchPath(env != nullptr ? env : "")) {
      // An empty or relative entry would run programs out of whatever the
      // current directory happens to be; such entries are passed over.
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (executableProblem(candidate).empty()) return candidate;
    }
  }
  return std::unexpected(lookError(name, "executable file not found in $PATH"));
}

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
      return std::unexpected(Error("output exceeded the limit of " + sizeText(cmd.outputLimit)));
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
