#!/usr/bin/env bash
# One KVM collection cycle on libvirt's test driver, its virsh calls in batches
# against one run each, for hosts of 100, 300 and 1000 domains (DOMAINS="..."
# to choose; every tenth domain paused, every tenth shut off, the rest running
# with a disk and a NIC, all on the libvirt fallback). For each: the cycle's
# wall time, the CPU it costs (the bench process and every virsh it ran), the
# libvirt daemon's own CPU meanwhile (read from /proc; the test driver lives
# inside virsh, so near 0 here unless others use the daemon), and the ratios.
# Goals: at 100 domains at least 20x less wall time and CPU in batches; 1000
# domains collected in at most 5 s.
#
# Run by run costs about a second per domain on this machine, so it is
# measured only for the sizes in BY_RUN_DOMAINS (default "100"; set it to
# "$DOMAINS" for all). Figures, never verdicts; needs a configured build/.
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-build}
domains=${DOMAINS:-100 300 1000}
by_run_domains=${BY_RUN_DOMAINS-100}

cmake --build "$build" --target kvmd_bench -j"$jobs" >/dev/null
start_work

printf '%-8s %-11s %9s %9s %14s\n' domains mode "wall s" "CPU s" "libvirtd CPU s"
batched_1000=
for n in $domains; do
  test_driver_host "$n" mixed >"$work/host-$n.xml"
  export LIBVIRT_DEFAULT_URI="test://$work/host-$n.xml"
  export KVMD_BENCH_DOMAINS=$n
  read -r bw bc bd < <(collector_cycle "$build" batched)
  printf '%-8s %-11s %9.3f %9.3f %14.3f\n' "$n" batched "$bw" "$bc" "$bd"
  [ "$n" = 1000 ] && batched_1000=$bw
  case " $by_run_domains " in
    *" $n "*) ;;
    *)
      printf '%-8s %-11s %9s\n' "$n" "run by run" "not measured (BY_RUN_DOMAINS)"
      continue
      ;;
  esac
  read -r rw rc rd < <(collector_cycle "$build" by-run)
  printf '%-8s %-11s %9.3f %9.3f %14.3f\n' "$n" "run by run" "$rw" "$rc" "$rd"
  awk -v n="$n" -v bw="$bw" -v bc="$bc" -v rw="$rw" -v rc="$rc" 'BEGIN {
    printf "%-8s %-11s %8.1fx %8.1fx   (run by run / batched%s)\n", n, "ratio", rw / bw, rc / bc,
      n == 100 ? "; goal >= 20x each" : "" }'
done
if [ -n "$batched_1000" ]; then
  echo "1000 domains in batches: $batched_1000 s (goal <= 5 s)"
fi
echo "load: $(load)"
