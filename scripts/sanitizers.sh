#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Run after
# scripts/test.sh (which installs what the build needs).
. "$(dirname "$0")/lib.sh"

# -Wno-maybe-uninitialized: GCC 12 at -O1 with the sanitizers warns falsely
# inside libstdc++'s <regex>, which some tests use.
run_suite() {
  local name=$1 flags=$2
  echo "=== $name ==="
  configure_build "build-$name" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$flags -O1 -g -fno-omit-frame-pointer -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags"
  cmake --build "build-$name" -j"$jobs"
  # The packaging check tests files and modes, not code: the plain build covers it.
  ctest --test-dir "build-$name" --output-on-failure -j"$jobs" -E '^packaging$'
}

run_suite asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined"

run_suite tsan "-fsanitize=thread"
