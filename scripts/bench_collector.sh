#!/usr/bin/env bash
# The KVM collector's cycle time for a host of 50 domains on libvirt's test
# driver, against its floor: the very same virsh runs done back to back by a
# minimal shell loop. Prints both and their ratio. Needs a configured build/.
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-build}
domains=${DOMAINS:-50}

cmake --build "$build" --target kvmd_bench -j"$jobs" >/dev/null
start_work
tmp=$work

# A mixed host: most domains running, every tenth paused and every tenth shut off.
test_driver_host "$domains" mixed >"$tmp/host.xml"
export LIBVIRT_DEFAULT_URI="test://$tmp/host.xml"
export KVMD_BENCH_DOMAINS=$domains
real_virsh=$(command -v virsh)

cycle_ms() {
  "$build/kvmd_bench" --benchmark_filter='^BM_CollectorCycle/' --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /BM_CollectorCycle/ { print $3 }'
}

# One cycle through the logging stand-in records the runs it makes.
PATH="$PWD/tests/support/bin:$PATH" FAKE_VIRSH_REAL=$real_virsh FAKE_VIRSH_LOG="$tmp/calls" \
  "$build/kvmd_bench" --benchmark_filter='^BM_CollectorCycle/' >"$tmp/record.log" 2>&1 || { cat "$tmp/record.log"; exit 1; }
runs=$(wc -l <"$tmp/calls")

collector=$(cycle_ms)

start=$(date +%s%N)
while read -r -a args; do
  "$real_virsh" "${args[@]}" >/dev/null 2>&1 || true
done <"$tmp/calls"
floor=$((($(date +%s%N) - start) / 1000000))

echo "domains:          $domains"
echo "virsh runs:       $runs per cycle"
echo "collector cycle:  ${collector} ms"
echo "floor:            ${floor} ms (the same runs back to back)"
awk -v c="$collector" -v f="$floor" 'BEGIN { printf "ratio:            %.3f\n", c / f }'
