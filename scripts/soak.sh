#!/usr/bin/env bash
# The soak test for as long as wanted: the built daemon against a panel that
# fails in every way in turn and a 50-domain host whose virsh misbehaves now
# and then, watched from outside for growing descriptors, threads, children or
# memory, with every heartbeat accounted for. CTest runs the same test until
# the panel has gone through every phase after the warm-up, about half a
# minute; here SOAK_SECONDS sets the length (default four hours). A progress
# line comes every minute; the verdict and a summary at the end.
. "$(dirname "$0")/lib.sh"
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" "${KVMD_RUN_PACKAGES[@]}"

build=${BUILD_DIR:-build}
configure_build "$build"
cmake --build "$build" -j"$jobs" --target kvm-daemon kvmd_e2e_tests

export SOAK_SECONDS=${SOAK_SECONDS:-14400}
echo "soak: $SOAK_SECONDS s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
exec "$build/kvmd_e2e_tests" --gtest_filter='SoakTest.*'
