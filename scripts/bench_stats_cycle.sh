#!/usr/bin/env bash
# The KVM collector's cycle time on the real hypervisor of
# tests/hypervisor/setup.sh, with the statistics tool installed at
# /usr/bin/kvm-stats (the built one) and without it (every running guest then
# takes the libvirt fallback). One cycle is what kvm-daemon-snapshot runs: from
# its "🔍 Found virsh at" line to its "📦 KVM collector: stored" line, each
# stamped as it arrives on standard error. The tool samples for its interval
# (KVM_STATS_INTERVAL_SECONDS, 1 s by default) while the cycle's first virsh
# batch runs, so with the tool the cycle should be shorter than without it
# (the running guests then skip the fallback's runs): both are printed, their
# ratio, and the tool's own run as the daemon logs it.
#
# Rounds alternate with and without the tool (the machine is shared: read the
# medians). Whatever was at /usr/bin/kvm-stats before is put back at the end.
# Figures, never verdicts; needs a configured build/ (BUILD_DIR) and setup.sh
# run first, as root. ROUNDS may be set. KVMD_HYPERVISOR_URI may name another
# host, such as a test-driver host of lib.sh's test_driver_host: with a
# handful of guests the tool's interval outlasts the whole fallback, with
# hundreds the fallback outlasts the interval.
. "$(dirname "$0")/lib.sh"
export LC_ALL=C
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-5}
export LIBVIRT_DEFAULT_URI=${KVMD_HYPERVISOR_URI:-qemu:///system}
tool=/usr/bin/kvm-stats
aside=/usr/bin/.kvm-stats.kept-by-bench
incoming=/usr/bin/.kvm-stats.bench-incoming

if ! virsh uri >/dev/null 2>&1; then
  echo "no hypervisor at $LIBVIRT_DEFAULT_URI: run tests/hypervisor/setup.sh first" >&2
  exit 1
fi
cmake --build "$build" --target kvm-daemon-snapshot kvm-stats -j2 >/dev/null
snapshot=$build/kvm-daemon-snapshot
built=$build/kvm-stats

tmp=$(mktemp -d)
kept=0
if [[ -e $tool || -L $tool ]]; then
  rm -f "$aside"
  ln "$tool" "$aside"
  kept=1
fi
restored=0
restore_tool() {
  ((restored)) && return
  rm -f "$incoming"
  if ((kept)); then mv -f "$aside" "$tool"; else rm -f "$tool"; fi
  restored=1
}
trap 'restore_tool; rm -rf "$tmp"' EXIT

# Each change of the file is one rename or one removal: a program that runs it
# meanwhile finds a whole tool or none.
with_tool() {
  cp "$built" "$incoming"
  chmod 0755 "$incoming"
  mv -f "$incoming" "$tool"
}
without_tool() { rm -f "$tool"; }

interval=${KVM_STATS_INTERVAL_SECONDS:-1}
domains=$(virsh -q list --all --uuid | grep -c .)

# One cycle: prints "<cycle ms> <tool ms or ->"; fails when the cycle did not
# store every domain.
cycle() {
  "$snapshot" --compact 2>&1 >/dev/null |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$tmp/log"
  awk -v want="$domains" '
    /🔍 Found virsh at/ && !start { start = $1 }
    /📦 KVM collector: stored / { stop = $1; stored = $(NF - 2) }
    # The daemon writes the duration as "850.25ms" or "1.1336s".
    /kvm-stats completed in / {
      t = $NF
      if (sub(/ms$/, "", t)) t = t + 0; else if (sub(/µs$/, "", t)) t = t / 1000; else if (sub(/s$/, "", t)) t = t * 1000
      t = sprintf("%.0f", t)
    }
    END {
      if (!start || !stop || stored != want) exit 1
      printf "%.0f %s\n", (stop - start) * 1000, (t == "" ? "-" : t)
    }' "$tmp/log" || { echo "the cycle did not store $domains domains:" >&2; cat "$tmp/log" >&2; exit 1; }
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$tmp/with"
: >"$tmp/without"
for _ in $(seq 1 "$rounds"); do
  without_tool
  cycle >>"$tmp/without"
  with_tool
  cycle >>"$tmp/with"
done
restore_tool

w=$(cut -d' ' -f1 "$tmp/with" | median)
echo "domains:                 $domains ($(virsh -q list --uuid | grep -c .) running or paused)"
echo "cycle without the tool:  $(cut -d' ' -f1 "$tmp/without" | paste -sd' ') ms (median $(cut -d' ' -f1 "$tmp/without" | median))"
echo "cycle with the tool:     $(cut -d' ' -f1 "$tmp/with" | paste -sd' ') ms (median $w)"
awk -v w="$w" -v wo="$(cut -d' ' -f1 "$tmp/without" | median)" -v i="$interval" \
  'BEGIN { printf "  with / without:       %.2f (goal < 1; the tool samples for %s s meanwhile)\n", w / wo, i }'
echo "  the tool's run:        $(cut -d' ' -f2 "$tmp/with" | paste -sd' ') ms (median $(cut -d' ' -f2 "$tmp/with" | median))"
