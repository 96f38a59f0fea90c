#!/usr/bin/env bash
# The peak memory of one collection, the daemon and every program it runs
# together, on libvirt's test driver for hosts of 1000 and 5000 domains
# (DOMAINS="..." to choose; see test_driver_host in lib.sh). kvm-daemon-snapshot
# runs one complete cycle inside a memory cgroup of its own: the cgroup's peak
# is what the unit (MemoryMax=256M) would see, its children's batches and the
# statistics tool included when it is installed. CEILING_MIB=256 sets the
# unit's ceiling on the cgroup too (default: none, to see the whole peak).
#
# The test driver lives inside each virsh process: every connection parses
# the whole host and holds it, which a real host's virsh does not (there the
# domains live in libvirt's daemon, outside the unit). The figure "virsh
# alone" is one virsh connection's peak on the same host; the daemon runs at
# most two at a time, so on a real host the peak is about the measured one
# less twice that figure's excess over a virsh that holds no host (20 MiB).
# Prints the peak, that estimate, the wall time and whether the cycle stored
# its inventory. Needs root and a memory cgroup. Figures, never verdicts.
. "$(dirname "$0")/lib.sh"
ensure_packages time
build=${BUILD_DIR:-build}
domains=${DOMAINS:-1000 5000}
ceiling=$((${CEILING_MIB:-0} << 20))

if [ ! -x "$build/kvm-daemon-snapshot" ]; then
  configure_build "$build"
  cmake --build "$build" -j"$jobs" --target kvm-daemon-snapshot >/dev/null
fi

# A cgroup of our own with the ceiling, in whichever hierarchy this host has.
if [ -d /sys/fs/cgroup/memory ]; then
  cg=/sys/fs/cgroup/memory/kvmd-bench-$$
  mkdir "$cg" || { echo "skipped: cannot make a memory cgroup (root?)"; exit 0; }
  [ "$ceiling" -gt 0 ] && echo "$ceiling" >"$cg/memory.limit_in_bytes"
  peak_file=$cg/memory.max_usage_in_bytes
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cg=/sys/fs/cgroup/kvmd-bench-$$
  mkdir "$cg" || { echo "skipped: cannot make a memory cgroup (root?)"; exit 0; }
  [ "$ceiling" -gt 0 ] && echo "$ceiling" >"$cg/memory.max"
  peak_file=$cg/memory.peak
else
  echo "skipped: no memory cgroup"
  exit 0
fi
start_work
trap '_stop_work; rmdir "$cg" 2>/dev/null || true' EXIT

printf '%-8s %10s %12s %14s %8s  %s\n' domains "peak MiB" "virsh alone" "real-host est." "wall s" "cycle"
for n in $domains; do
  test_driver_host "$n" mixed >"$work/host-$n.xml"
  # A fresh peak for each host: a new cgroup would do too, but one is enough
  # when the peak can be reset (v1); on v2 each host gets its own cgroup.
  if [ -f "$cg/memory.max_usage_in_bytes" ]; then echo 0 >"$cg/memory.max_usage_in_bytes"; fi
  start=$(date +%s.%N)
  sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cg" \
    env LIBVIRT_DEFAULT_URI="test://$work/host-$n.xml" "$build/kvm-daemon-snapshot" --compact \
    >"$work/out-$n.json" 2>"$work/log-$n.txt" || true
  end=$(date +%s.%N)
  stored=$(grep -c 'stored [0-9]* complete instances' "$work/log-$n.txt" || true)
  fell=$(grep -o 'virsh batches failed.*' "$work/log-$n.txt" | head -1 || true)
  alone=$({ /usr/bin/time -f %M virsh -c "test://$work/host-$n.xml" list --all >/dev/null; } 2>&1 | tail -1)
  awk -v n="$n" -v p="$(cat "$peak_file")" -v a="$alone" -v s="$start" -v e="$end" \
    -v c="$([ "$stored" -gt 0 ] && echo stored || echo 'NOT stored')" \
    'BEGIN { p /= 1048576; a /= 1024; est = p - 2 * (a > 20 ? a - 20 : 0)
      printf "%-8s %10.1f %12.1f %14.1f %8.1f  %s\n", n, p, a, est, e - s, c }'
  [ -n "$fell" ] && echo "         $fell"
done
echo "ceiling: $([ "$ceiling" -gt 0 ] && echo "$((ceiling >> 20)) MiB" || echo none) (the unit's: 256 MiB); load: $(load)"
