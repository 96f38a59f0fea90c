#!/usr/bin/env bash
# Prints the daemon's performance figures, each beside a reference measured in
# the same run, as a ratio:
#   1. encoding a heartbeat of 1000 domains with 8 KB XML each: MB/s against
#      memcpy of as many bytes and against nlohmann::json, and the rate of the
#      streamed body the daemon sends (a sizing pass, then the encoding);
#   2. one host snapshot (ten probes) against the same ten commands run back to
#      back by a bare posix_spawn loop: wall time, and the daemon's own CPU
#      time per snapshot with the children's excluded;
#   3. one KVM collection cycle for 100, 300 and 1000 domains on libvirt's
#      test driver, virsh's calls in batches against one run each: wall time,
#      CPU with the children's, the libvirt daemon's CPU
#      (scripts/bench_collector.sh);
#   4. the daemon's memory while it reports 100 domains (8 KB XML each) to a
#      panel over HTTPS on loopback (scripts/bench_footprint.sh), for
#      BENCH_FOOTPRINT_SECONDS (default 600);
#   5. one run of a program that prints without end (`yes`, 1 GiB of zeros),
#      in a process of its own: its peak RSS before and after, against the
#      output limit a run may hold.
# BENCH_ONLY="1 2" runs only those. Figures, never verdicts: the targets are
# printed beside them. Note the machine's load line: figures taken while other
# work runs are worth less.
. "$(dirname "$0")/lib.sh"
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" "${KVMD_RUN_PACKAGES[@]}" socat openssl util-linux

build=${BUILD_DIR:-build}
only=${BENCH_ONLY:-1 2 3 4 5}
footprint_seconds=${BENCH_FOOTPRINT_SECONDS:-600}

configure_build "$build"
cmake --build "$build" -j"$jobs" --target kvm-daemon kvmd_bench demo-panel >/dev/null

start_work

wants() { [[ " $only " == *" $1 "* ]]; }

# Named columns of a Google Benchmark CSV line: csv_get FILE BENCH COLUMN.
csv_get() {
  awk -F, -v bench="$2" -v col="$3" '
    /^name,/ { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); idx[h] = i }; next }
    { n = $1; gsub(/"/, "", n); if (n ~ bench) { print $(idx[col]); exit } }' "$1"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mbps() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1e6 }'; }

echo "machine: $(nproc) cores, $(uname -r), load $(load)"

if wants 1; then
  echo
  echo "== 1. heartbeat encoding: 1000 domains, 8 KB XML each (rates from CPU time)"
  "$build/kvmd_bench" --benchmark_filter='^BM_(EncodePayload|StreamPayloadBody|MemcpySameSize|NlohmannDump)$' \
    --benchmark_format=csv >"$work/json.csv" 2>/dev/null
  enc=$(csv_get "$work/json.csv" '^BM_EncodePayload$' bytes_per_second)
  cpy=$(csv_get "$work/json.csv" '^BM_MemcpySameSize$' bytes_per_second)
  nlo=$(csv_get "$work/json.csv" '^BM_NlohmannDump$' bytes_per_second)
  echo "document:          $(csv_get "$work/json.csv" '^BM_EncodePayload$' output_MB) MB"
  echo "daemon's encoder:  $(mbps "$enc") MB/s"
  str=$(csv_get "$work/json.csv" '^BM_StreamPayloadBody$' bytes_per_second)
  echo "as sent (two passes, streamed): $(mbps "$str") MB/s"
  echo "memcpy:            $(mbps "$cpy") MB/s   encoder/memcpy   = $(ratio "$enc" "$cpy")"
  echo "nlohmann::dump:    $(mbps "$nlo") MB/s   encoder/nlohmann = $(ratio "$enc" "$nlo")"
  echo "load after: $(load)"
fi

if wants 2; then
  echo
  echo "== 2. one host snapshot against the same ten commands run by a bare posix_spawn loop"
  # The search path systemd gives the daemon: every probe's program is looked
  # up on it, by the daemon itself and by posix_spawnp in the floor.
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "$build/kvmd_bench" --benchmark_filter='^BM_HostSnapshotVsFloor' --benchmark_format=csv \
    >"$work/snap.csv" 2>"$work/snap.err" || { cat "$work/snap.err"; exit 1; }
  get() { csv_get "$work/snap.csv" '^BM_HostSnapshotVsFloor' "$1"; }
  printf 'snapshot:          %.1f ms wall (%s commands, 30 snapshots)\n' "$(get snapshot_ms)" "$(get commands)"
  printf 'floor:             %.1f ms wall\n' "$(get floor_ms)"
  printf 'wall ratio:        %.3f   (target <= 1.05)\n' "$(get wall_ratio)"
  printf "daemon's own CPU:  %.2f ms per snapshot, children excluded   (target <= 2.5 ms)\n" "$(get self_cpu_ms)"
  printf "floor's own CPU:   %.2f ms   own CPU ratio = %s   (target <= 1.05)\n" "$(get floor_self_cpu_ms)" \
    "$(ratio "$(get self_cpu_ms)" "$(get floor_self_cpu_ms)")"
  printf "floor, stderr on a pipe of its own: %.2f ms   own CPU ratio = %s\n" "$(get apart_self_cpu_ms)" \
    "$(ratio "$(get self_cpu_ms)" "$(get apart_self_cpu_ms)")"
  printf "children's CPU:    %.1f ms (floor %.1f ms)\n" "$(get children_cpu_ms)" "$(get floor_children_cpu_ms)"
  echo "load after: $(load)"
fi

if wants 3; then
  echo
  echo "== 3. one KVM collection cycle on libvirt's test driver, batched against run by run (goals: >= 20x at 100 domains, 1000 domains <= 5 s)"
  BUILD_DIR=$build scripts/bench_collector.sh
  echo "load after: $(load)"
fi

if wants 4; then
  echo
  echo "== 4. footprint: 100 domains with 8 KB XML, heartbeats every 5 s over HTTPS on loopback"
  BUILD_DIR=$build BENCH_FOOTPRINT_SECONDS=$footprint_seconds scripts/bench_footprint.sh
fi

if wants 5; then
  echo
  echo "== 5. runs of programs printing without end (yes, 1 GiB of zeros), each with and without a time limit"
  "$build/kvmd_bench" --benchmark_filter='^BM_RunnerEndlessOutput' --benchmark_format=csv \
    >"$work/endless.csv" 2>"$work/endless.err" || { cat "$work/endless.err"; exit 1; }
  get() { csv_get "$work/endless.csv" '^BM_RunnerEndlessOutput' "$1"; }
  printf 'output limit:      %.0f KiB; %.0f runs, each ended with "%s"\n' "$(get limit_kib)" "$(get runs)" \
    "$(csv_get "$work/endless.csv" '^BM_RunnerEndlessOutput' label | tr -d '"')"
  printf 'peak RSS:          %.0f KiB before the runs, %.0f KiB after: +%.0f KiB   (target: at most the limit plus a read, beside the floor)\n' \
    "$(get hwm_before_kib)" "$(get hwm_after_kib)" "$(get hwm_growth_kib)"
  taken=$(get taken_whole)
  [ -z "$taken" ] || echo "runs that took such an output whole: $taken"
  echo "load after: $(load)"
fi
