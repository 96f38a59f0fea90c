#!/usr/bin/env bash
# Runs the demo from an existing build: a demo panel on loopback and the daemon
# reporting to it, with libvirt's test driver holding a bundled demo host. The
# panel prints one line per heartbeat and keeps the last one in
# BUILD_DIR/last-heartbeat.json.
#
# The daemon runs the built statistics tool as /usr/bin/kvm-stats: in a mount
# namespace of its own (root only), /usr/bin is seen with the tool added, and
# nothing changes outside it. Without one, the daemon runs without the tool.
#
#   demo_run.sh BUILD_DIR
#
# Ctrl-C (or SIGTERM) ends both. DEMO_SECONDS=N stops by itself after N
# seconds. HEARTBEAT_INTERVAL_SECONDS, when set, replaces the 5-second interval.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: demo_run.sh BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
for program in "$build/kvm-daemon" "$build/tests/demo-panel"; do
  [ -x "$program" ] || { echo "$program is not built" >&2; exit 1; }
done

work=$(mktemp -d)
panel_pid=
daemon_pid=
timer_pid=
# Ctrl-C reaches this script only: each program runs in a process group of
# its own (see start_job), so the terminal's SIGINT, sent to the foreground
# group, leaves them to this trap, which ends them with SIGTERM and exits 0.
stop() {
  trap - INT TERM EXIT
  set +e
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null; fi
  if [ -n "$panel_pid" ]; then kill "$panel_pid" 2>/dev/null; wait "$panel_pid" 2>/dev/null; fi
  if [ -n "$timer_pid" ]; then kill "$timer_pid" 2>/dev/null; wait "$timer_pid" 2>/dev/null; fi
  rm -rf "$work"
  echo "demo stopped"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# Starts a background job in a process group of its own (job control for that
# moment only): a terminal's Ctrl-C, sent to the whole foreground group, would
# otherwise reach it too, and it could end (status 0) before the trap ran, as
# if it had failed on its own. Its pid in $job_pid.
start_job() {
  set -m
  "$@" &
  job_pid=$!
  set +m
}

# The panel picks a free port and tells which once it listens.
start_job "$build/tests/demo-panel" --port 0 --key demo-key --out "$build/last-heartbeat.json" \
  --port-file "$work/port"
panel_pid=$job_pid
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$panel_pid" 2>/dev/null || { echo "demo panel did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "demo panel did not tell its port" >&2; exit 1; }
port=$(cat "$work/port")

# The tool alone in a folder laid over /usr/bin (read-only, the tool's folder
# on top). A bind mount needs a file already at /usr/bin/kvm-stats, which a
# fresh machine lacks; making one there would change the host for everyone.
with_tool=()
if [ -x "$build/kvm-stats" ]; then
  mkdir "$work/tool-bin"
  cp "$build/kvm-stats" "$work/tool-bin/kvm-stats"
  overlay='mount -t overlay kvm-stats-demo -o "lowerdir=$0:/usr/bin" /usr/bin && exec "$@"'
  if unshare --mount --propagation private sh -c "$overlay" "$work/tool-bin" true 2>/dev/null; then
    with_tool=(unshare --mount --propagation private sh -c "$overlay" "$work/tool-bin")
    echo "demo: the daemon runs $build/kvm-stats as /usr/bin/kvm-stats (private mount namespace)"
  else
    echo "demo: no private mount namespace here (root needed): the daemon runs without kvm-stats"
  fi
else
  echo "demo: $build/kvm-stats is not built: the daemon runs without it"
fi

# env, unshare and sh exec the daemon in turn: $daemon_pid is the daemon's.
start_job env PANEL_URL="http://127.0.0.1:$port" REPORTING_KEY=demo-key \
  HEARTBEAT_INTERVAL_SECONDS="${HEARTBEAT_INTERVAL_SECONDS:-5}" \
  LIBVIRT_DEFAULT_URI="test://$root/tests/fixtures/demo-host.xml" \
  "${with_tool[@]}" "$build/kvm-daemon"
daemon_pid=$job_pid

if [ -n "${DEMO_SECONDS:-}" ]; then
  start_job sleep "$DEMO_SECONDS"
  timer_pid=$job_pid
fi
# Runs until Ctrl-C, the timer, or the daemon or the panel ending on its own,
# which is a failure.
ended=
set +e
wait -n -p ended $daemon_pid $panel_pid $timer_pid
status=$?
set -e
case "$ended" in
  "$timer_pid") timer_pid= ;;
  "$daemon_pid") daemon_pid=; echo "the daemon ended (exit status $status)" >&2; exit 1 ;;
  "$panel_pid") panel_pid=; echo "the demo panel ended (exit status $status)" >&2; exit 1 ;;
esac
