#!/usr/bin/env bash
# What the inventory costs against the C-API floor, side by side in one run:
# the collector's cycles for BENCH_SECONDS (default 90) with a stand-in for the
# heartbeats taking its inventory every HEARTBEAT_SECONDS (default 5), through
# a kept virsh session, without the statistics tool (every running domain
# takes the libvirt fallback, the most virsh asks); beside it the C-API
# program (tests/bench/libvirt_floor.cc) asking as much once per heartbeat.
# Rows: BEFORE_BUILD's collector when given (a build folder of an earlier
# tree, its kvmd_bench built: each cycle followed by 2 s), this tree's with
# that same 2 s pause, this tree's paced to the heartbeats (the daemon's way),
# and the floor. Per row: cycles, the inventories a heartbeat carried and
# their mean and largest age when taken (this tree only), the CPU of the
# collector, of the virsh processes it ran and of libvirt's daemon meanwhile,
# each as percent of one core, and all three together. On the real
# hypervisor of tests/hypervisor/setup.sh (when it answers at
# KVMD_HYPERVISOR_URI, default qemu:///system) and on libvirt's test driver
# with DOMAINS (default 100) domains. Figures, never verdicts.
. "$(dirname "$0")/lib.sh"
export LC_ALL=C
build=${BUILD_DIR:-build}
before=${BEFORE_BUILD:-}
seconds=${BENCH_SECONDS:-90}
interval=${HEARTBEAT_SECONDS:-5}
domains=${DOMAINS:-100}
real_uri=${KVMD_HYPERVISOR_URI:-qemu:///system}

cmake --build "$build" --target kvmd_bench kvmd_libvirt_floor -j2 >/dev/null
start_work

# collector BENCH_BINARY PACE: "cycles carried mean_age max_age self child libvirtd"
collector() {
  local bin=$1 pace=$2 before_cpu after_cpu csv=$work/minute.csv
  before_cpu=$(libvirt_daemon_cpu)
  KVMD_BENCH_SESSION=1 KVMD_BENCH_PACE=$pace KVMD_BENCH_INTERVAL=$interval \
    KVMD_BENCH_SECONDS=$seconds "$bin" --benchmark_filter='^BM_CollectorMinute' \
    --benchmark_format=csv >"$csv" 2>/dev/null
  after_cpu=$(libvirt_daemon_cpu)
  awk -F, -v b="$before_cpu" -v a="$after_cpu" '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 ~ /BM_CollectorMinute/ {
      c = col["\"carried\""]; m = col["\"mean_age_s\""]; x = col["\"max_age_s\""]
      printf "%d %s %s %s %.3f %.3f %.3f\n", $col["\"cycles\""], c ? $c : "-", m ? $m : "-",
        x ? $x : "-", $col["\"self_cpu_s\""], $col["\"children_cpu_s\""], a - b }' "$csv"
}

row() {
  awk -v m="$1" -v c="$2" -v k="$3" -v ma="$4" -v xa="$5" -v s="$6" -v ch="$7" -v d="$8" \
    -v t="$seconds" 'BEGIN {
    age = ma == "-" ? "-" : sprintf("%.2f/%.2f", ma, xa)
    printf "%-16s %7d %8s %12s %9.2f %8.2f %11.2f %7.2f\n", m, c, k, age, 100 * s / t,
      100 * ch / t, 100 * d / t, 100 * (s + ch + d) / t }'
}

report() {
  printf '\n%s, %s s, heartbeats every %s s (load %s)\n' "$1" "$seconds" "$interval" "$(load)"
  printf '%-16s %7s %8s %12s %9s %8s %11s %7s\n' run cycles carried "age mean/max" "itself %" \
    "virsh %" "libvirtd %" "all %"
  if [ -n "$before" ]; then
    row before $(collector "$before/kvmd_bench" 0)
  fi
  row "after, 2 s pause" $(collector "$build/kvmd_bench" 0)
  row "after, paced" $(collector "$build/kvmd_bench" 1)
  local b out
  b=$(libvirt_daemon_cpu)
  out=$("$build/kvmd_libvirt_floor" "$seconds" "$interval")
  row "C API floor" ${out%% *} - - - ${out##* } 0 "$(awk -v a="$(libvirt_daemon_cpu)" -v b="$b" \
    'BEGIN { printf "%.3f", a - b }')"
}

if LIBVIRT_DEFAULT_URI=$real_uri virsh uri >/dev/null 2>&1; then
  export LIBVIRT_DEFAULT_URI=$real_uri
  report "real hypervisor $real_uri, $(virsh list --all --name | grep -c .) domains"
else
  echo "no hypervisor at $real_uri (tests/hypervisor/setup.sh): its figures are left out"
fi

test_driver_host "$domains" mixed >"$work/host.xml"
export LIBVIRT_DEFAULT_URI="test://$work/host.xml"
report "libvirt's test driver, $domains domains"
