#!/usr/bin/env bash
# Builds and runs the test suite under the sanitizers: the whole suite under
# AddressSanitizer with UndefinedBehaviorSanitizer, in the clang tree the fuzz
# targets are built in (build-asan), then the whole suite again under
# ThreadSanitizer (build-tsan). Run after scripts/test.sh (which installs what
# the builds need).
#
#   scripts/sanitizers.sh                     both, each built, then run
#   scripts/sanitizers.sh asan|tsan           one of them
#   scripts/sanitizers.sh asan|tsan build     only built (CI builds them beside other work)
#   scripts/sanitizers.sh asan|tsan test      only run, from the tree built before
. "$(dirname "$0")/lib.sh"

# The package checks (the .deb's, the RPMs' and the other releases' roots)
# test files, modes and installs of the shipped programs, not code: the plain
# build covers them, and a sanitized program is neither what is shipped nor
# able to run in a root without /proc. The tests mostly wait (on the programs
# they run, on the loopback panel), so twice as many run at once as there are
# cores.
test_tree() {
  ctest --test-dir "$1" --output-on-failure -j"$((2 * jobs))" -E '^(packaging|rpm-packaging)$' -LE releases
}

asan() {
  configure_asan_build
  if [ "$step" != test ]; then cmake --build "$asan_build" -j"$jobs"; fi
  if [ "$step" != build ]; then test_tree "$asan_build"; fi
}

# Every test is built and run, so none can be left out by mistake. Line
# tables (-g1) are all a report needs; the tests themselves at -O0.
# -Wno-maybe-uninitialized: GCC 12 at -O1 with the sanitizers warns falsely
# inside libstdc++'s <regex>, which some tests use.
tsan() {
  configure_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DKVMD_TEST_COMPILE_OPTIONS=-O0 -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -fno-omit-frame-pointer -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  if [ "$step" != test ]; then cmake --build build-tsan -j"$jobs"; fi
  if [ "$step" != build ]; then test_tree build-tsan; fi
}

which=${1:-both}
step=${2:-all}
case "$step" in
  all | build | test) ;;
  *) echo "usage: sanitizers.sh [asan|tsan [build|test]]" >&2; exit 2 ;;
esac
case "$which" in
  asan) echo "=== asan ==="; asan ;;
  tsan) echo "=== tsan ==="; tsan ;;
  both) echo "=== asan ==="; asan; echo "=== tsan ==="; tsan ;;
  *) echo "usage: sanitizers.sh [asan|tsan [build|test]]" >&2; exit 2 ;;
esac
