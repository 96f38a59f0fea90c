#!/usr/bin/env bash
# The statistics tool's own cost per run for a host of 100 domains on libvirt's
# test driver, against one `virsh domstats` run for the same domains (the floor
# a user would otherwise script), and its peak resident memory.
#
# The test driver's bulk call gives only each domain's state, so every figure
# comes through the tool's per-domain path (virDomainGetInfo, MemoryStats,
# GetBlockInfo, InterfaceStats, one XML description per domain), while virsh
# domstats prints just those states: the ratio shows the price of that path,
# which a real hypervisor's bulk call does not pay.
#
# "Own work" is the process's CPU time (user + system): on the test driver
# everything runs inside the process, and the interval it sleeps costs none.
# Wall time less the interval is printed too. Figures, never verdicts; needs a
# configured build/ (BUILD_DIR), DOMAINS and RUNS may be set.
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-build}
domains=${DOMAINS:-100}
runs=${RUNS:-10}

cmake --build "$build" --target kvm-stats -j"$jobs" >/dev/null
start_work
tmp=$work

# Every domain running with a disk and an interface: the most work per domain.
test_driver_host "$domains" >"$tmp/host.xml"
export LIBVIRT_DEFAULT_URI="test://$tmp/host.xml"
export KVM_STATS_INTERVAL_SECONDS=1

# Runs a command RUNS times; prints the medians of wall ms, CPU ms and the
# largest peak RSS in KiB, from each child's own resource usage. With
# DAEMON_PID set, that process's CPU time during each run is added to the
# run's: on a real hypervisor the statistics are gathered inside libvirt's
# daemon.
measure() {
  python3 - "$runs" "$@" <<'PY'
import os, resource, statistics, subprocess, sys, time
runs = int(sys.argv[1]); cmd = sys.argv[2:]
daemon = os.environ.get("DAEMON_PID")
tick = os.sysconf("SC_CLK_TCK")
def daemon_ms():
    if not daemon:
        return 0.0
    with open(f"/proc/{daemon}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / tick
walls, cpus, rss = [], [], 0
for _ in range(runs):
    d0 = daemon_ms()
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    walls.append((time.monotonic() - t0) * 1000)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{cmd[0]} failed: status {status}")
    cpus.append((ru.ru_utime + ru.ru_stime) * 1000 + daemon_ms() - d0)
    rss = max(rss, ru.ru_maxrss)
print(f"{statistics.median(walls):.1f} {statistics.median(cpus):.1f} {rss}")
PY
}

check=$("$build/kvm-stats" | python3 -c 'import json,sys; d=json.load(sys.stdin); r=d["results"]; print(len(r), sum(e["status"]=="OK" for e in r))')
read -r tool_wall tool_cpu tool_rss < <(measure "$build/kvm-stats")
read -r virsh_wall virsh_cpu virsh_rss < <(measure virsh domstats --raw)

echo "domains:                 $domains (test driver, all running; $check entries/OK in the document)"
echo "path:                    per-domain calls (the test driver's bulk call gives only the state)"
echo "kvm-stats CPU per run:   ${tool_cpu} ms (median of $runs)"
awk -v w="$tool_wall" 'BEGIN { printf "kvm-stats wall - 1 s:    %.1f ms\n", w - 1000 }'
echo "virsh domstats CPU:      ${virsh_cpu} ms, wall ${virsh_wall} ms"
awk -v t="$tool_cpu" -v v="$virsh_cpu" 'BEGIN { printf "ratio (CPU):             %.2f (goal <= 1.1 on the bulk path)\n", t / v }'
echo "kvm-stats peak RSS:      ${tool_rss} KiB (virsh domstats: ${virsh_rss} KiB)"

# On a real hypervisor (KVMD_HYPERVISOR_URI, e.g. qemu:///system), the bulk
# path: the tool's CPU time plus libvirt's daemon's, against virsh domstats
# for the same domains measured the same way.
if [ -n "${KVMD_HYPERVISOR_URI:-}" ]; then
  export LIBVIRT_DEFAULT_URI=$KVMD_HYPERVISOR_URI
  daemon_pid=$(pgrep -xo virtqemud || pgrep -xo libvirtd || true)
  [ -n "$daemon_pid" ] || { echo "no libvirt daemon process found"; exit 1; }
  n=$(virsh list --all --name | grep -c .)
  read -r h_tool_wall h_tool_cpu h_tool_rss < <(DAEMON_PID=$daemon_pid measure "$build/kvm-stats")
  read -r h_virsh_wall h_virsh_cpu _ < <(DAEMON_PID=$daemon_pid measure virsh domstats --raw)
  echo
  echo "hypervisor:              $KVMD_HYPERVISOR_URI, $n domains, bulk path"
  awk -v c="$h_tool_cpu" -v w="$h_tool_wall" \
    'BEGIN { printf "kvm-stats + daemon CPU:  %s ms per run, wall - 1 s %.1f ms\n", c, w - 1000 }'
  echo "virsh domstats + daemon: ${h_virsh_cpu} ms CPU, wall ${h_virsh_wall} ms"
  awk -v t="$h_tool_cpu" -v v="$h_virsh_cpu" 'BEGIN { printf "ratio (CPU):             %.2f (goal <= 1.1)\n", t / v }'
  echo "kvm-stats peak RSS:      ${h_tool_rss} KiB"
fi
