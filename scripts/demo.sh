#!/usr/bin/env bash
# Runs the whole system on this machine: builds the daemon, its statistics
# tool and the demo panel, then runs them (scripts/demo_run.sh): the daemon
# with the built tool in its place at /usr/bin/kvm-stats. Ctrl-C ends both.
# DEMO_SECONDS=N stops by itself after N seconds.
. "$(dirname "$0")/lib.sh"
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" "${KVMD_RUN_PACKAGES[@]}"

configure_build build
cmake --build build -j"$jobs" --target kvm-daemon kvm-stats demo-panel

exec bash scripts/demo_run.sh build
