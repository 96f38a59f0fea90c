// Both programs hold the panel's key in their environment from the moment
// they are started (the snapshot command too, when an operator runs it with
// the service's environment). Not dumpable, that is root's to read
// (/proc/<pid>/environ and mem), not every process of the same user's, such
// as a program the daemon runs; no core file holds it either. The programs
// they run are dumpable again.
//
// This entry of the executable's pre-initialisation array runs before the
// initialisers of any library it loads (libcurl and its TLS library among
// them), so the window in which the key can be read is the loader's own work
// of mapping the libraries, not everything their initialisers do. Linked into
// each program directly: the array is an executable's, and nothing would
// pull this file out of a library.
#include <sys/prctl.h>

namespace {

void becomeNotDumpable(int, char**, char**) { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

[[gnu::used,
  gnu::section(".preinit_array")]] void (*const kBecomeNotDumpable)(int, char**,
                                                                    char**) = &becomeNotDumpable;

}  // namespace
