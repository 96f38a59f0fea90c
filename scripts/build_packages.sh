#!/usr/bin/env bash
# The .deb packages as Debian's packagers build theirs: a build folder of its
# own (by default build-packages; the tests' build/ keeps its tests), the
# packages' configuration (Release, installed under /usr, no tests) with the
# flags dpkg-buildflags gives with all hardening on top of the project's own
# (the optimisation is theirs: the build type adds only NDEBUG), then cpack.
# Leaves kvm-daemon_<version>-<release>_<arch>.deb and kvm-stats_... in the
# folder. The RPMs: cmake --build FOLDER --target rpm (from the source RPM,
# with the EL family's flags).
# Usage: build_packages.sh [FOLDER [CMAKE ARGS...]]
. "$(dirname "$0")/lib.sh"
dir=${1:-build-packages}
shift || true
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
configure_build "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DKVMD_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" "$@"
cmake --build "$dir" -j"$jobs"
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/*.deb
