#!/usr/bin/env bash
# Runs the whole system on this machine: builds the daemon and the demo panel,
# then runs both (scripts/demo_run.sh). Ctrl-C ends both. DEMO_SECONDS=N stops
# by itself after N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" "${KVMD_RUN_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build -j"$(nproc)" --target kvm-daemon demo-panel

exec bash scripts/demo_run.sh build
