// Descriptors the runner hands a child: one that closes itself, and the pipe
// a child's standard output goes through.
#pragma once

#include <unistd.h>

#include "common/error.h"

namespace kvmd {

// Owns a descriptor and closes it when it goes.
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
[[nodiscard]] Result<Pipe> makePipe();

}  // namespace kvmd
