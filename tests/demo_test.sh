#!/usr/bin/env bash
# Runs the demo from a build until its panel has printed what it should:
# heartbeats, one of them with the demo host's domains in their states, and,
# where a private mount namespace can be had (root), signs that the daemon ran
# the built statistics tool and used its figures. Then ends the demo as Ctrl-C
# would and checks that both programs ended cleanly.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- demo output:" >&2; cat "$tmp/out" >&2; exit 1; }

with_tool=0
if unshare --mount --propagation private true 2>/dev/null; then with_tool=1; fi

# Everything the run must show before it is ended; the failed check's words on
# standard output.
ready() {
  local heartbeats rate
  heartbeats=$(grep -cE '^#[0-9]+ ' "$tmp/out" || true)
  [ "$heartbeats" -ge 2 ] || { echo "$heartbeats heartbeat lines, expected at least 2"; return 1; }
  grep -E '^#[0-9]+ ' "$tmp/out" | grep -v 'domains: not collected yet' \
    | grep -F 'web1 running cpu ' | grep -F 'db1 running cpu ' | grep -F 'build1 paused cpu ' \
    | grep -qF 'old1 shut off cpu ' || { echo "no heartbeat line with the demo host's domains"; return 1; }
  grep -qF '"state": "shut off"' "$build/last-heartbeat.json" 2>/dev/null \
    || { echo "last-heartbeat.json does not hold the demo host's domains"; return 1; }
  [ "$with_tool" = 1 ] || return 0
  grep -qF "demo: the daemon runs $build/kvm-stats as /usr/bin/kvm-stats" "$tmp/out" \
    || { echo "the daemon did not run with the built kvm-stats"; return 1; }
  grep -qF '✅ kvm-stats completed in ' "$tmp/out" || { echo "no successful kvm-stats run"; return 1; }
  grep -qF '📊 Applying kvm-stats for VM web1: CPU=' "$tmp/out" \
    || { echo "the running domains' figures did not come from kvm-stats"; return 1; }
  # Rates measured by the tool over its interval, where libvirt's own
  # counters would give 0.
  for rate in net_rx_mbps net_tx_mbps; do
    grep -E "\"$rate\": " "$build/last-heartbeat.json" | grep -qvE '": 0(\.0*)?,?$' \
      || { echo "no domain with a $rate from kvm-stats"; return 1; }
  done
}

# What must never show.
faulty() {
  grep -qF '(heartbeat without the right bearer key, 401)' "$tmp/out" && { echo "a heartbeat was refused"; return 0; }
  grep -qF 'kvm-stats binary not found' "$tmp/out" && { echo "the daemon did not find kvm-stats"; return 0; }
  return 1
}

rm -f "$build/last-heartbeat.json"
# A short interval, so that the checks are met soon. The collector's first
# cycle over the demo host takes several seconds on a busy machine, and only
# heartbeats after it carry the domains; the test's time-out bounds the wait.
# In a process group of its own (job control for that moment), as a terminal
# runs a command: it can then be ended as Ctrl-C ends it, and does not start
# with SIGINT ignored, as a script's background job would.
set -m
HEARTBEAT_INTERVAL_SECONDS=2 bash "$src/scripts/demo_run.sh" "$build" >"$tmp/out" 2>&1 &
demo_pid=$!
set +m
until why=$(ready); do
  if why_not=$(faulty); then fail "$why_not"; fi
  kill -0 "$demo_pid" 2>/dev/null || { wait "$demo_pid" && status=0 || status=$?; demo_pid=; fail "demo_run.sh ended by itself (exit status $status): $why"; }
  sleep 0.2
done
if why_not=$(faulty); then fail "$why_not"; fi

# Ended as Ctrl-C ends it: SIGINT to the whole process group. Both programs
# end quietly, by the script's hand, and the script with status 0.
kill -INT -- "-$demo_pid"
wait "$demo_pid" && status=0 || status=$?
demo_pid=
[ "$status" = 0 ] || fail "demo_run.sh exited with status $status when ended"
if grep -E 'ended \(exit status' "$tmp/out"; then fail "a program of the demo ended on its own"; fi
grep -qx 'demo panel stopping' "$tmp/out" || fail "the demo panel did not end on SIGTERM"
[ "$(tail -n 1 "$tmp/out")" = "demo stopped" ] || fail "demo_run.sh did not finish with its clean-up"
echo "demo: $(grep -cE '^#[0-9]+ ' "$tmp/out") heartbeats"
