# Sourced by every script under scripts/: moves to the project's root, brings
# in the package helper, and configures build folders one way.
#
#   . "$(dirname "$0")/lib.sh"
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/packages.sh

jobs=$(nproc)

# configure_build DIR [CMAKE ARGS...]: the one configuration every script
# builds from: optimised with debug lines, installing under /usr, quiet.
configure_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
}

# The sanitizers' run-time settings, for the suite and the fuzz targets alike:
# the first report ends the run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
