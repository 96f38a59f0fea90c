#!/usr/bin/env bash
# Runs the whole system on this machine: builds the daemon and the demo panel,
# then runs both (scripts/demo_run.sh). Ctrl-C ends both. DEMO_SECONDS=N stops
# by itself after N seconds.
. "$(dirname "$0")/lib.sh"
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" "${KVMD_RUN_PACKAGES[@]}"

configure_build build
cmake --build build -j"$jobs" --target kvm-daemon demo-panel

exec bash scripts/demo_run.sh build
