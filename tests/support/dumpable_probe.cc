// Preloaded into a built program by the start-up test: its initialiser runs
// with those of the program's libraries, and writes whether the process is
// dumpable at that moment ("0" or "1") to the file KVMD_DUMPABLE_PROBE_OUT
// names. Plain system calls only, so that it runs in a sanitized program too.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void probeDumpable() {
  const char* out = std::getenv("KVMD_DUMPABLE_PROBE_OUT");
  if (out == nullptr) return;
  const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char answer = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? '0' : '1';
  (void)!::write(fd, &answer, 1);
  ::close(fd);
}

}  // namespace
