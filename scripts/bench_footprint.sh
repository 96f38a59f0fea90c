#!/usr/bin/env bash
# The daemon's memory while it reports 100 domains to a panel over HTTPS on
# loopback: private memory (RssAnon) and total RSS, sampled ten times a second
# for BENCH_FOOTPRINT_SECONDS (default 600) after a warm-up of two complete
# collections. Each domain's definition is about BENCH_XML_KIB (default 8) KiB:
# BENCH_XML_KIB=1024 measures the peak with 100 definitions of 1 MiB. Needs
# root (a private mount namespace lets the daemon trust the bench's own CA).
# Figures, never verdicts.
. "$(dirname "$0")/lib.sh"
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" "${KVMD_RUN_PACKAGES[@]}" socat openssl util-linux
root=$(pwd)
build=${BUILD_DIR:-build}
footprint_seconds=${BENCH_FOOTPRINT_SECONDS:-600}
xml_kib=${BENCH_XML_KIB:-8}

if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skipped: letting the daemon trust the bench's CA takes a private mount namespace (root)"
  exit 0
fi
if [ ! -x "$build/kvm-daemon" ] || [ ! -x "$build/tests/demo-panel" ]; then
  configure_build "$build"
  cmake --build "$build" -j"$jobs" --target kvm-daemon demo-panel >/dev/null
fi

start_work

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

# The host: the soak's fake virsh with 100 domains whose definitions are
# padded with disk lines to about BENCH_XML_KIB each.
lines=$(((xml_kib * 1024 + 139) / 140))
for i in $(seq 1 "$lines"); do
  printf "    <disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='/var/lib/libvirt/images/disk%06d.qcow2'/><target dev='vd%s' bus='virtio'/></disk>\n" "$i" "$i"
done >"$work/xml-lines"
head -c $((xml_kib * 1024 - 292)) "$work/xml-lines" >"$work/xml-pad"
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
