#!/usr/bin/env bash
# One KVM collection cycle on the real hypervisor of tests/hypervisor/setup.sh,
# its virsh calls in batches against one run each: for the guests there, then
# with EXTRA (default 50) more defined, shut off (defined here and undefined at
# the end). For each: the cycle's wall time, the CPU of the bench process and
# every virsh it ran, the libvirt daemon's own CPU meanwhile (from /proc), and
# the ratios; ROUNDS (default 3) rounds each, alternating the two ways (the
# machine is shared: read the medians). All running guests take the libvirt
# fallback. Figures, never verdicts; needs a configured build/ and setup.sh
# run first, as root.
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
extra_count=${EXTRA:-50}
export LIBVIRT_DEFAULT_URI=${KVMD_HYPERVISOR_URI:-qemu:///system}
real_virsh=$(command -v virsh)

if ! "$real_virsh" uri >/dev/null 2>&1; then
  echo "no hypervisor at $LIBVIRT_DEFAULT_URI: run tests/hypervisor/setup.sh first" >&2
  exit 1
fi
cmake --build "$build" --target kvmd_bench -j"$jobs" >/dev/null

start_work
extra=()
cleanup() {
  for uuid in "${extra[@]}"; do
    "$real_virsh" undefine "$uuid" >/dev/null 2>&1 || true
  done
  _stop_work
}
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

measure() {
  local domains mode i
  domains=$("$real_virsh" -q list --all --uuid | grep -c .)
  export KVMD_BENCH_DOMAINS=$domains
  : >"$work/batched"
  : >"$work/by-run"
  for i in $(seq 1 "$rounds"); do
    for mode in batched by-run; do
      collector_cycle "$build" "$mode" >>"$work/$mode"
    done
  done
  echo "domains: $domains ($("$real_virsh" -q list --uuid | grep -c .) running or paused), $rounds rounds"
  printf '%-11s %9s %9s %14s   (medians; each round: wall/CPU/libvirtd)\n' mode "wall s" "CPU s" \
    "libvirtd CPU s"
  local -A med
  for mode in batched by-run; do
    med[$mode.w]=$(cut -d' ' -f1 "$work/$mode" | median)
    med[$mode.c]=$(cut -d' ' -f2 "$work/$mode" | median)
    med[$mode.d]=$(cut -d' ' -f3 "$work/$mode" | median)
    printf '%-11s %9.3f %9.3f %14.3f   %s\n' "$mode" "${med[$mode.w]}" "${med[$mode.c]}" \
      "${med[$mode.d]}" "$(tr ' \n' '/ ' <"$work/$mode")"
  done
  awk -v bw="${med[batched.w]}" -v bc="${med[batched.c]}" -v bd="${med[batched.d]}" \
    -v rw="${med[by-run.w]}" -v rc="${med[by-run.c]}" -v rd="${med[by-run.d]}" 'BEGIN {
    printf "%-11s %8.1fx %8.1fx %13.1fx   (run by run / batched)\n", "ratio", rw / bw, rc / bc,
      (bd > 0 ? rd / bd : 0)
    printf "%-11s %8s %8.1fx   (CPU and libvirtd CPU together)\n", "", "", (rc + rd) / (bc + bd) }'
  echo
}

measure

for i in $(seq 1 "$extra_count"); do
  uuid=$(printf '6b766d64-0000-4000-8000-0000000004%02d' "$i")
  cat >"$work/guest.xml" <<XML
<domain type='qemu'>
  <name>kvmd-bench-$i</name>
  <uuid>$uuid</uuid>
  <memory unit='MiB'>32</memory>
  <vcpu>1</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices><emulator>/usr/bin/qemu-system-x86_64</emulator></devices>
</domain>
XML
  "$real_virsh" define "$work/guest.xml" >/dev/null
  extra+=("$uuid")
done

measure
echo "load: $(load)"
