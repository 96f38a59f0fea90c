#!/usr/bin/env bash
# Runs the demo from a build for a few seconds and checks what its panel
# printed: heartbeats arrived, one of them with the demo host's domains in
# their states, and both programs ended cleanly when the time was up. Where a
# private mount namespace can be had (root), the daemon ran the built
# statistics tool and used its figures.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; echo "--- demo output:" >&2; cat "$tmp/out" >&2; exit 1; }

rm -f "$build/last-heartbeat.json"
# A short interval so that several heartbeats fit in the run. The collector's
# first cycle over the demo host takes several seconds on a busy machine, and
# only heartbeats after it carry the domains: hence the generous run.
DEMO_SECONDS=20 HEARTBEAT_INTERVAL_SECONDS=2 bash "$src/scripts/demo_run.sh" "$build" >"$tmp/out" 2>&1 \
  || fail "demo_run.sh exited with status $?"

heartbeats=$(grep -cE '^#[0-9]+ ' "$tmp/out" || true)
[ "$heartbeats" -ge 2 ] || fail "$heartbeats heartbeat lines, expected at least 2"
grep -E '^#[0-9]+ ' "$tmp/out" | grep -v 'domains: not collected yet' \
  | grep -F 'web1 running cpu ' | grep -F 'db1 running cpu ' | grep -F 'build1 paused cpu ' \
  | grep -qF 'old1 shut off cpu ' || fail "no heartbeat line with the demo host's domains"
grep -qF '(heartbeat without the right bearer key, 401)' "$tmp/out" && fail "a heartbeat was refused"
grep -qx 'demo panel stopping' "$tmp/out" || fail "the demo panel did not end on SIGTERM"
[ "$(tail -n 1 "$tmp/out")" = "demo stopped" ] || fail "demo_run.sh did not finish with its clean-up"
grep -qF '"state": "shut off"' "$build/last-heartbeat.json" \
  || fail "last-heartbeat.json does not hold the demo host's domains"
if unshare --mount --propagation private true 2>/dev/null; then
  grep -qF "demo: the daemon runs $build/kvm-stats as /usr/bin/kvm-stats" "$tmp/out" \
    || fail "the daemon did not run with the built kvm-stats"
  grep -qF 'kvm-stats binary not found' "$tmp/out" && fail "the daemon did not find kvm-stats"
  grep -qF '✅ kvm-stats completed in ' "$tmp/out" || fail "no successful kvm-stats run"
  grep -qF '📊 Applying kvm-stats for VM web1: CPU=' "$tmp/out" \
    || fail "the running domains' figures did not come from kvm-stats"
  # Rates measured by the tool over its interval, where libvirt's own
  # counters would give 0.
  for rate in net_rx_mbps net_tx_mbps; do
    grep -E "\"$rate\": " "$build/last-heartbeat.json" | grep -qvE '": 0(\.0*)?,?$' \
      || fail "no domain with a $rate from kvm-stats"
  done
fi
echo "demo: $heartbeats heartbeats"
