// Finding a program on PATH as the runner finds it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kvmd {

// The entries of a search path such as PATH, empty ones kept: "" gives one
// empty entry, "/bin:" gives "/bin" and "".
[[nodiscard]] std::vector<std::string_view> splitSearchPath(std::string_view path);

// The first executable regular file called `name` on PATH (absolute entries
// only), or the named path itself when `name` holds a slash; the error reads
// as exec's own: exec: "nproc": executable file not found in $PATH.
[[nodiscard]] Result<std::string> findProgram(std::string_view name);

// True when every PATH entry is an absolute directory: then posix_spawnp's own
// search (done by the child, at no cost to the daemon) finds what findProgram
// would. An unset PATH, or one with an empty or relative entry, is searched by
// findProgram, which passes such entries over instead of trying the current
// directory.
[[nodiscard]] bool pathSearchableByChild();

}  // namespace kvmd
