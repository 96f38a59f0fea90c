#!/usr/bin/env bash
# Runs the whole system on this machine: a demo panel on loopback and the daemon
# reporting to it, with libvirt's test driver holding a bundled demo host. The
# panel prints one line per heartbeat and keeps the last one in build/last-heartbeat.json.
# Ctrl-C ends both. DEMO_SECONDS=N stops by itself after N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/packages.sh
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" "${KVMD_RUN_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build -j"$(nproc)" --target kvm-daemon demo-panel

work=$(mktemp -d)
panel_pid=
daemon_pid=
# Background jobs of a script ignore SIGINT, so Ctrl-C reaches them through
# this trap as SIGTERM.
stop() {
  trap - INT TERM EXIT
  set +e
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null; fi
  if [ -n "$panel_pid" ]; then kill "$panel_pid" 2>/dev/null; wait "$panel_pid" 2>/dev/null; fi
  rm -rf "$work"
  echo "demo stopped"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# The panel picks a free port and tells which once it listens.
./build/tests/demo-panel --port 0 --key demo-key --out build/last-heartbeat.json \
  --port-file "$work/port" &
panel_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$panel_pid" 2>/dev/null || { echo "demo panel did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(cat "$work/port")

PANEL_URL="http://127.0.0.1:$port" REPORTING_KEY=demo-key HEARTBEAT_INTERVAL_SECONDS=5 \
  LIBVIRT_DEFAULT_URI="test://$root/tests/fixtures/demo-host.xml" \
  ./build/kvm-daemon &
daemon_pid=$!

if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS" &
  wait $! || true
else
  wait "$daemon_pid" || true
fi
