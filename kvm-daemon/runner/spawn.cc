#include "kvm-daemon/runner/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "kvm-daemon/runner/child_reaper.h"
#include "kvm-daemon/runner/live_children.h"
#include "kvm-daemon/runner/system_text.h"

extern char** environ;

namespace kvmd {
namespace {

// One of posix_spawn's set-up objects, destroyed when it goes; ok() is false
// when it could not be made.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&obj_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&obj_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &obj_; }

 private:
  T obj_;
  bool ok_ = false;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// What the child does with its descriptors: stdin from /dev/null, stdout onto
// the pipe, stderr onto /dev/null (nothing reads it, and a pipe would have to
// be drained), or pipes where a run asks for them, and nothing beyond 0-2
// kept, whatever close-on-exec state other code left on its descriptors (the
// panel connection must never leak into sh or virsh). Adding an action costs
// a system call, and the pipes get the same numbers run after run, so each
// thread keeps the last set it built and builds anew only when a number
// changes.
class ChildDescriptors {
 public:
  // Zero and the actions, or the error number met building them.
  int actionsFor(const ChildStdio& stdio, posix_spawn_file_actions_t*& actions) {
    if (!actions_ || stdio.in != in_ || stdio.out != out_ || stdio.err != err_) {
      actions_.reset();
      auto fa = std::make_unique<FileActions>();
      if (!fa->ok()) return ENOMEM;
      int rc = place(fa->get(), stdio.in, 0, O_RDONLY);
      if (rc == 0) rc = place(fa->get(), stdio.out, 1, O_WRONLY);
      if (rc == 0) rc = place(fa->get(), stdio.err, 2, O_WRONLY);
      if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa->get(), 3);
      if (rc != 0) return rc;
      actions_ = std::move(fa);
      in_ = stdio.in;
      out_ = stdio.out;
      err_ = stdio.err;
    }
    actions = actions_->get();
    return 0;
  }

 private:
  static int place(posix_spawn_file_actions_t* fa, int from, int to, int nullMode) {
    if (from < 0) return ::posix_spawn_file_actions_addopen(fa, to, "/dev/null", nullMode, 0);
    return ::posix_spawn_file_actions_adddup2(fa, from, to);
  }

  std::unique_ptr<FileActions> actions_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

bool namesVariable(std::string_view entry, std::string_view name) {
  return entry.starts_with(name) && (entry.size() == name.size() || entry[name.size()] == '=');
}

std::vector<std::string>& hiddenVariables() {
  static std::vector<std::string> names;
  return names;
}

bool hidden(std::string_view entry) {
  for (const std::string& name : hiddenVariables()) {
    if (namesVariable(entry, name)) return true;
  }
  return false;
}

// Each "NAME=value".
std::vector<std::string>& variablesSet() {
  static std::vector<std::string> entries;
  return entries;
}

bool replaced(std::string_view entry) {
  for (const std::string& set : variablesSet()) {
    if (namesVariable(entry, std::string_view(set).substr(0, set.find('=')))) return true;
  }
  return false;
}

}  // namespace

void hideFromChildren(std::vector<std::string> names) { hiddenVariables() = std::move(names); }

void setForChildren(std::vector<std::string> entries) { variablesSet() = std::move(entries); }

std::vector<char*> childEnvironment(const std::vector<std::string>& extra) {
  static char cLocale[] = "LC_ALL=C";
  // A command's own variables win over both the daemon's and those set for
  // every child.
  auto ownVariable = [&](std::string_view entry) {
    for (const std::string& e : extra) {
      if (namesVariable(entry, std::string_view(e).substr(0, e.find('=')))) return true;
    }
    return false;
  };
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (hidden(entry) || replaced(entry) || ownVariable(entry)) continue;
    if (namesVariable(entry, "LC_ALL")) continue;
    env.push_back(*e);
  }
  for (std::string& set : variablesSet()) {
    if (!ownVariable(set)) env.push_back(set.data());
  }
  for (const std::string& e : extra) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(cLocale);
  env.push_back(nullptr);
  return env;
}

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

Result<int> spawnChild(const Program& program, std::vector<char*>& argv, std::vector<char*>& envp,
                       const ChildStdio& stdio, bool bounded, ChildKernel& kernel, pid_t& pid) {
  if (auto refusal = leftBehindRefusal(kernel)) return std::unexpected(std::move(*refusal));
  thread_local ChildDescriptors descriptors;
  posix_spawn_file_actions_t* actions = nullptr;
  int rc = descriptors.actionsFor(stdio, actions);
  SpawnAttr attr;
  if (!attr.ok())
    return std::unexpected(Error(ErrorKind::kNotStarted, "posix_spawn: set-up failed"));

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
  if (rc != 0)
    return std::unexpected(Error(ErrorKind::kNotStarted, "posix_spawn: " + errnoText(rc)));

  const char* path = program.path.c_str();
  bool allowed = false;
  {
    // Nothing in the bracket allocates or takes a lock: the ending of the
    // children, in another thread, waits for it to close.
    ChildStart start;
    allowed = start.allowed();
    if (allowed) {
      rc = program.childSearches
               ? ::posix_spawnp(&pid, path, actions, attr.get(), argv.data(), envp.data())
               : ::posix_spawn(&pid, path, actions, attr.get(), argv.data(), envp.data());
      if (rc == 0) {
        kernel.started(pid);
        start.record(bounded ? -pid : pid);
      }
    }
  }
  if (!allowed)
    return std::unexpected(
        Error(ErrorKind::kNotStarted, "not started: the children are being ended"));
  return rc;
}

}  // namespace kvmd
