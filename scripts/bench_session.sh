#!/usr/bin/env bash
# What the collector costs the host per minute with one virsh kept across
# cycles (the daemon's way) against fresh virsh batches every cycle, beside a
# program on libvirt's C API asking the same questions at the same pace (the
# floor): on the real hypervisor of tests/hypervisor/setup.sh (when it answers
# at KVMD_HYPERVISOR_URI, default qemu:///system) and on libvirt's test driver
# with 100 domains. Each run is BENCH_SECONDS (default 60) of cycles at the
# daemon's pace, without the statistics tool (every running domain takes the
# libvirt fallback, the most virsh asks). Printed per run: cycles, the CPU of
# the collector itself and of the virsh processes it ran (the session's
# included), libvirt's daemon's CPU meanwhile, all as percent of one core, and
# the virsh processes started per minute. The host snapshot's shell snippets
# are the same either way and are not part of these figures.
# Then one cycle of 1,000 test-driver domains through a new session against
# fresh batches (goal: no slower).
# Goals: virsh's share at least 3x lower with the session; at most one virsh
# process started per minute on a steady host. Figures, never verdicts; needs
# a configured build/ (BUILD_DIR).
. "$(dirname "$0")/lib.sh"
export LC_ALL=C
build=${BUILD_DIR:-build}
seconds=${BENCH_SECONDS:-60}
real_uri=${KVMD_HYPERVISOR_URI:-qemu:///system}

cmake --build "$build" --target kvmd_bench kvmd_libvirt_floor -j2 >/dev/null
start_work

# minute MODE: "session" or "batches" on LIBVIRT_DEFAULT_URI; prints
# "cycles self_cpu children_cpu libvirtd_cpu virsh_started".
minute() {
  local session=1 before after csv
  [ "$1" = batches ] && session=0
  csv=$work/minute.csv
  before=$(libvirt_daemon_cpu)
  KVMD_BENCH_SESSION=$session KVMD_BENCH_SECONDS=$seconds "$build/kvmd_bench" \
    --benchmark_filter='^BM_CollectorMinute' --benchmark_format=csv >"$csv" 2>/dev/null
  after=$(libvirt_daemon_cpu)
  awk -F, -v b="$before" -v a="$after" '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 ~ /BM_CollectorMinute/ {
      printf "%d %.3f %.3f %.3f %d\n", $col["\"cycles\""], $col["\"self_cpu_s\""],
        $col["\"children_cpu_s\""], a - b, $col["\"virsh\""] }' "$csv"
}

# floor: the C API program on LIBVIRT_DEFAULT_URI: "cycles cpu libvirtd_cpu".
floor() {
  local before after out
  before=$(libvirt_daemon_cpu)
  out=$("$build/kvmd_libvirt_floor" "$seconds")
  after=$(libvirt_daemon_cpu)
  echo "$out $(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.3f", a - b }')"
}

report() {
  local host=$1
  printf '\n%s, %s s each (load %s)\n' "$host" "$seconds" "$(load)"
  printf '%-10s %7s %10s %10s %12s %10s %15s\n' mode cycles "itself %" "virsh %" "libvirtd %" "all %" "virsh runs/min"
  local vs=
  for mode in session batches; do
    read -r c s ch d v < <(minute "$mode")
    awk -v m="$mode" -v c="$c" -v s="$s" -v ch="$ch" -v d="$d" -v v="$v" -v t="$seconds" 'BEGIN {
      printf "%-10s %7d %10.2f %10.2f %12.2f %10.2f %15.1f\n", m, c, 100 * s / t, 100 * ch / t,
        100 * d / t, 100 * (s + ch + d) / t, v * 60 / t }'
    vs="$vs $ch"
  done
  read -r fc fcpu fd < <(floor)
  awk -v c="$fc" -v s="$fcpu" -v d="$fd" -v t="$seconds" 'BEGIN {
    printf "%-10s %7d %10.2f %10s %12.2f %10.2f %15s\n", "C API", c, 100 * s / t, "-",
      100 * d / t, 100 * (s + d) / t, "-" }'
  read -r sv bv <<<"$vs"
  awk -v s="$sv" -v b="$bv" 'BEGIN { if (s > 0) printf "virsh CPU, batches / session: %.1fx (goal >= 3x)\n", b / s }'
}

if LIBVIRT_DEFAULT_URI=$real_uri virsh uri >/dev/null 2>&1; then
  export LIBVIRT_DEFAULT_URI=$real_uri
  report "real hypervisor $real_uri, $(virsh list --all --name | grep -c .) domains"
else
  echo "no hypervisor at $real_uri (tests/hypervisor/setup.sh): its figures are left out"
fi

test_driver_host 100 mixed >"$work/host-100.xml"
export LIBVIRT_DEFAULT_URI="test://$work/host-100.xml"
report "libvirt's test driver, 100 domains"

test_driver_host 1000 mixed >"$work/host-1000.xml"
export LIBVIRT_DEFAULT_URI="test://$work/host-1000.xml"
export KVMD_BENCH_DOMAINS=1000
printf '\none cycle of 1000 test-driver domains (load %s)\n' "$(load)"
printf '%-10s %9s %9s\n' mode "wall s" "CPU s"
read -r bw bc _ < <(KVMD_BENCH_SESSION=0 collector_cycle "$build" batched)
printf '%-10s %9.3f %9.3f\n' batches "$bw" "$bc"
read -r sw sc _ < <(KVMD_BENCH_SESSION=1 collector_cycle "$build" batched)
printf '%-10s %9.3f %9.3f\n' session "$sw" "$sc"
awk -v b="$bw" -v s="$sw" 'BEGIN { printf "session / batches: %.2fx the wall time (goal <= 1)\n", s / b }'
