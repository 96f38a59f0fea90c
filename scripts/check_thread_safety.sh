#!/usr/bin/env bash
# Builds the programs with clang's thread-safety analysis as an error: the
# lock notes (common/thread_annotations.h) beside the data the threads share
# are checked, not only read. A build of its own (build-thread-safety),
# without the tests, which take no lock of their own, and without the
# packages' hardening, which the analysis does not need.
. "$(dirname "$0")/lib.sh"

ensure_packages clang-16
cxx=clang++-16
configure_build build-thread-safety -DCMAKE_CXX_COMPILER="$cxx" -DKVMD_BUILD_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DKVMD_HARDENING=OFF \
  -DCMAKE_CXX_FLAGS="$(clang_concepts_flags "$cxx") -Wthread-safety -Werror=thread-safety"
cmake --build build-thread-safety -j"$jobs" --target kvm-daemon kvm-daemon-snapshot kvm-stats
echo "thread-safety analysis: clean"
