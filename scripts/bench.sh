#!/usr/bin/env bash
# Prints the daemon's performance figures, each beside a reference measured in
# the same run, as a ratio:
#   1. encoding a heartbeat of 1000 domains with 8 KB XML each: MB/s against
#      memcpy of as many bytes and against nlohmann::json, and the rate of the
#      streamed body the daemon sends (a sizing pass, then the encoding);
#   2. one host snapshot (ten probes) against the same ten commands run back to
#      back by a bare posix_spawn loop: wall time, and the daemon's own CPU
#      time per snapshot with the children's excluded;
#   3. one KVM collection cycle over 50 domains against the same virsh runs
#      back to back (scripts/bench_collector.sh);
#   4. the daemon's memory while it reports 100 domains (8 KB XML each) to a
#      panel over HTTPS on loopback: private memory (RssAnon) and total RSS,
#      sampled ten times a second for BENCH_FOOTPRINT_SECONDS (default 600) after a
#      warm-up of two complete collections;
#   5. one run of a program that prints without end (`yes`, 1 GiB of zeros),
#      in a process of its own: its peak RSS before and after, against the
#      output limit a run may hold.
# BENCH_ONLY="1 2" runs only those. Figures, never verdicts: the targets are
# printed beside them. Note the machine's load line: figures taken while other
# work runs are worth less.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/packages.sh
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" "${KVMD_RUN_PACKAGES[@]}" socat openssl util-linux

build=${BUILD_DIR:-build}
only=${BENCH_ONLY:-1 2 3 4 5}
footprint_seconds=${BENCH_FOOTPRINT_SECONDS:-600}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target kvm-daemon kvmd_bench demo-panel >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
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
  echo "== 3. one KVM collection cycle, 50 domains on libvirt's test driver (target ratio <= 1.05)"
  BUILD_DIR=$build scripts/bench_collector.sh
  echo "load after: $(load)"
fi

footprint() {
  # A CA of our own and a certificate for 127.0.0.1 that it signed.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kvm-daemon bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$work/ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null

  # The panel speaks HTTP on a port of its own; socat terminates TLS in front.
  "$build/tests/demo-panel" --port 0 --key bench-key --port-file "$work/panel-port" \
    >"$work/panel.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/panel-port" ] && break; sleep 0.1; done
  panel_port=$(cat "$work/panel-port")
  tls_port=
  for _ in $(seq 20); do
    try=$((20000 + RANDOM % 40000))
    socat "OPENSSL-LISTEN:$try,bind=127.0.0.1,reuseaddr,fork,cert=$work/server.pem,key=$work/server.key,verify=0" \
      "TCP:127.0.0.1:$panel_port" 2>>"$work/socat.err" &
    sp=$!
    sleep 0.3
    if kill -0 "$sp" 2>/dev/null; then
      pids+=("$sp")
      tls_port=$try
      break
    fi
  done
  [ -n "$tls_port" ] || { echo "socat could not listen"; cat "$work/socat.err"; exit 1; }

  # The host: the soak's fake virsh with 100 domains and ~8 KB definitions.
  for i in $(seq 1 40); do
    printf "    <disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='/var/lib/libvirt/images/disk%03d.qcow2'/><target dev='vd%s' bus='virtio'/></disk>\n" "$i" "$i"
  done | head -c 7900 >"$work/xml-pad"
  echo >>"$work/xml-pad"

  # The daemon's trust store as a host has it by default, the system's bundle
  # parsed whole and its hashed directory (SSL_CERT_FILE would name a smaller
  # bundle and flatter the figure): the daemon runs in a mount namespace of
  # its own where /etc/ssl/certs holds the system's certificates plus our CA,
  # both in the bundle file and in the hashed directory. Nothing changes
  # outside it.
  certs=/etc/ssl/certs
  cp -a "$certs" "$work/certs"
  cp "$work/ca.pem" "$work/certs/kvm-daemon-bench-ca.pem"
  cat "$certs/ca-certificates.crt" "$work/ca.pem" >"$work/certs/ca-certificates.crt"
  openssl rehash "$work/certs" 2>/dev/null
  env -i PATH="$root/tests/support/soak/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    PANEL_URL="https://127.0.0.1:$tls_port" REPORTING_KEY=bench-key HEARTBEAT_INTERVAL_SECONDS=5 \
    SOAK_VIRSH_DOMAINS=100 SOAK_VIRSH_XML_PAD="$work/xml-pad" \
    unshare --mount --propagation private sh -c \
    'mount --bind "$0" "$1" && exec "$2"' "$work/certs" "$certs" "$root/$build/kvm-daemon" \
    2>"$work/daemon.log" &
  daemon=$!
  pids+=("$daemon")

  # RssAnon and VmRSS of the daemon into $anon and $rss, read with shell
  # builtins, so that sampling ten times a second stays cheap. The file is read
  # in one pass: reading it line by line seeks back after each line, and the
  # kernel then writes the text anew, its lines shifted when a field such as
  # State changed length in between, so that a line could be missed.
  read_memory() {
    local text=
    IFS= read -r -d '' text <"/proc/$daemon/status" 2>/dev/null || true
    anon= rss=
    if [[ $text =~ RssAnon:[[:space:]]+([0-9]+) ]]; then anon=${BASH_REMATCH[1]}; fi
    if [[ $text =~ VmRSS:[[:space:]]+([0-9]+) ]]; then rss=${BASH_REMATCH[1]}; fi
  }
  daemon_ended() {
    local rc=0
    wait "$daemon" || rc=$?
    echo "the daemon ended with status $rc; the end of its log:"
    tail -n 20 "$work/daemon.log"
    exit 1
  }
  stored() { grep -c "KVM collector: stored 100 complete instances" "$work/daemon.log" || true; }
  # Warm-up: two complete collections, so one list has been built while the
  # other was stored and sent.
  start=$SECONDS
  until [ "$(stored)" -ge 2 ]; do
    kill -0 "$daemon" 2>/dev/null || daemon_ended
    if [ $((SECONDS - start)) -gt 600 ]; then echo "no two collections in 10 minutes"; exit 1; fi
    sleep 1
  done
  echo "warm-up: $((SECONDS - start)) s; measuring for $footprint_seconds s (load $(load))"
  : >"$work/samples"
  end=$((SECONDS + footprint_seconds))
  next_minute=$((SECONDS + 60))
  minute_peak=0
  while [ $SECONDS -lt $end ]; do
    read_memory
    if [ -z "$anon" ]; then
      kill -0 "$daemon" 2>/dev/null || daemon_ended
      echo "  a sample could not be read at $((SECONDS - start)) s; the daemon runs on"
      sleep 0.1
      continue
    fi
    echo "$((SECONDS - start)) $anon $rss" >>"$work/samples"
    [ "$anon" -gt "$minute_peak" ] && minute_peak=$anon
    if [ $SECONDS -ge $next_minute ]; then
      echo "  minute to $((SECONDS - start)) s: RssAnon peak $minute_peak KiB, VmRSS $rss KiB"
      minute_peak=0
      next_minute=$((next_minute + 60))
    fi
    sleep 0.1
  done
  awk -v secs="$footprint_seconds" '
    { n++; a[n] = $2; r[n] = $3; if ($2 > amax) amax = $2; if (amin == "" || $2 < amin) amin = $2;
      if ($3 > rmax) rmax = $3; if (rmin == "" || $3 < rmin) rmin = $3; s += $2 }
    END {
      q = int(n / 4); if (q < 1) q = 1
      for (i = 1; i <= q; i++) { if (a[i] > f) f = a[i] }
      for (i = n - q + 1; i <= n; i++) { if (a[i] > l) l = a[i] }
      printf "RssAnon (private):  min %d KiB, mean %.0f KiB, max %d KiB = %.2f MiB   (target <= 4.5 MiB)\n", amin, s / n, amax, amax / 1024
      printf "steadiness:         peak of the first quarter %d KiB, of the last quarter %d KiB (%+d KiB)\n", f, l, l - f
      printf "VmRSS (total):      min %d KiB, max %d KiB = %.2f MiB\n", rmin, rmax, rmax / 1024
      printf "samples:            %d over %d s\n", n, secs
    }' "$work/samples"
  failed=$(grep -c '❌\|⚠️  Initial heartbeat failed' "$work/daemon.log" || true)
  echo "heartbeats:         $(grep -c '^#' "$work/panel.out" || true) received by the panel, $failed logged failed"
  [ "$failed" -eq 0 ] || echo "first failure:      $(grep -m1 '❌\|⚠️  Initial heartbeat failed' "$work/daemon.log")"
  echo "TLS:                socat $(socat -V 2>/dev/null | awk '/socat version/ { print $3 }') in front of the HTTP panel; the daemon trusts a CA of its own via a private mount namespace"
  echo "load after: $(load)"
}

if wants 4; then
  echo
  echo "== 4. footprint: 100 domains with 8 KB XML, heartbeats every 5 s over HTTPS on loopback"
  if unshare --mount --propagation private true 2>/dev/null; then
    footprint
  else
    echo "skipped: letting the daemon trust the bench's CA takes a private mount namespace (root)"
  fi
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
