#!/usr/bin/env bash
# Builds and runs the test suite under the sanitizers: the whole suite under
# AddressSanitizer with UndefinedBehaviorSanitizer, in the clang tree the fuzz
# targets are built in (build-asan), then the tests that start threads under
# ThreadSanitizer (build-tsan). Run after scripts/test.sh (which installs what
# the builds need).
#
#   scripts/sanitizers.sh            both
#   scripts/sanitizers.sh asan|tsan  one of them
. "$(dirname "$0")/lib.sh"

# The packaging check tests files and modes, not code: the plain build covers it.
run_asan() {
  echo "=== asan ==="
  configure_asan_build
  cmake --build "$asan_build" -j"$jobs"
  ctest --test-dir "$asan_build" --output-on-failure -j"$jobs" -E '^packaging$'
}

# Only the tests that start threads are built (KVMD_THREAD_TESTS_ONLY): the
# others cannot race. Line tables (-g1) are all a report needs; the tests
# themselves at -O0.
# -Wno-maybe-uninitialized: GCC 12 at -O1 with the sanitizers warns falsely
# inside libstdc++'s <regex>, which some tests use.
run_tsan() {
  echo "=== tsan ==="
  configure_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DKVMD_THREAD_TESTS_ONLY=ON -DKVMD_TEST_COMPILE_OPTIONS=-O0 -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -fno-omit-frame-pointer -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  cmake --build build-tsan -j"$jobs"
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -E '^packaging$'
}

case "${1:-both}" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  both) run_asan; run_tsan ;;
  *) echo "usage: sanitizers.sh [asan|tsan]" >&2; exit 2 ;;
esac
