#!/usr/bin/env bash
# The KVM collector's cycle time on the real hypervisor of
# tests/hypervisor/setup.sh, against its floor: the very same virsh runs done
# back to back by a minimal shell loop. Measured for the three guests of
# setup.sh, then for 20 defined guests (17 more, shut off, defined here and
# undefined at the end). Prints the figures and their ratio, three rounds each
# (the machine is shared: read the medians). Needs a configured build/ and
# setup.sh run first, as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
export LIBVIRT_DEFAULT_URI=${KVMD_HYPERVISOR_URI:-qemu:///system}
real_virsh=$(command -v virsh)

if ! "$real_virsh" uri >/dev/null 2>&1; then
  echo "no hypervisor at $LIBVIRT_DEFAULT_URI: run tests/hypervisor/setup.sh first" >&2
  exit 1
fi
cmake --build "$build" --target kvmd_bench -j2 >/dev/null

tmp=$(mktemp -d)
extra=()
cleanup() {
  for uuid in "${extra[@]}"; do
    "$real_virsh" undefine "$uuid" >/dev/null 2>&1 || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

cycle_ms() {
  "$build/kvmd_bench" --benchmark_filter='^BM_CollectorCycle/' --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /BM_CollectorCycle/ { print $3 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

measure() {
  local domains
  domains=$("$real_virsh" -q list --all --uuid | grep -c .)
  export KVMD_BENCH_DOMAINS=$domains

  # One cycle through the logging stand-in records the runs it makes.
  : >"$tmp/calls"
  PATH="$PWD/tests/support/bin:$PATH" FAKE_VIRSH_REAL=$real_virsh FAKE_VIRSH_LOG="$tmp/calls" \
    "$build/kvmd_bench" --benchmark_filter='^BM_CollectorCycle/' >"$tmp/record.log" 2>&1 ||
    { cat "$tmp/record.log"; exit 1; }
  local runs
  runs=$(wc -l <"$tmp/calls")

  : >"$tmp/cycle"
  : >"$tmp/floor"
  local i start
  for i in $(seq 1 "$rounds"); do
    cycle_ms >>"$tmp/cycle"
    start=$(date +%s%N)
    while read -r -a args; do
      "$real_virsh" "${args[@]}" >/dev/null 2>&1 || true
    done <"$tmp/calls"
    echo $((($(date +%s%N) - start) / 1000000)) >>"$tmp/floor"
  done
  local c f
  c=$(median <"$tmp/cycle")
  f=$(median <"$tmp/floor")
  echo "domains:          $domains ($("$real_virsh" -q list --uuid | grep -c .) running or paused)"
  echo "virsh runs:       $runs per cycle"
  echo "collector cycle:  $(paste -sd' ' "$tmp/cycle") ms (median $c)"
  echo "floor:            $(paste -sd' ' "$tmp/floor") ms (median $f; the same runs back to back)"
  awk -v c="$c" -v f="$f" 'BEGIN { printf "ratio:            %.3f\n", c / f }'
  echo
}

measure

# Up to 20: guests defined and never started.
have=$("$real_virsh" -q list --all --uuid | grep -c .)
for i in $(seq "$((have + 1))" 20); do
  uuid=$(printf '6b766d64-0000-4000-8000-0000000003%02d' "$i")
  cat >"$tmp/guest.xml" <<XML
<domain type='qemu'>
  <name>kvmd-bench-$i</name>
  <uuid>$uuid</uuid>
  <memory unit='MiB'>32</memory>
  <vcpu>1</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices><emulator>/usr/bin/qemu-system-x86_64</emulator></devices>
</domain>
XML
  "$real_virsh" define "$tmp/guest.xml" >/dev/null
  extra+=("$uuid")
done

measure
