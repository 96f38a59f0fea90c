#!/usr/bin/env bash
# Builds the daemon and passes its tests. Installs what is missing first,
# including the German locale some tests run the daemon under.
. "$(dirname "$0")/lib.sh"
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" "${KVMD_RUN_PACKAGES[@]}" "${KVMD_LOCALE_PACKAGES[@]}"
ensure_locale "$KVMD_TEST_LOCALE"

configure_build build
cmake --build build -j"$jobs"
# The tests mostly wait (on the programs they run, on the loopback panel), so
# twice as many run at once as there are cores. The release roots test
# (label releases) reaches Debian's registry and takes minutes: CI runs it.
ctest --test-dir build --output-on-failure -j"$((2 * jobs))" -LE releases
