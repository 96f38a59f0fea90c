#!/usr/bin/env bash
# Undoes tests/hypervisor/setup.sh: every test guest (their UUIDs all begin
# with 6b766d64, "kvmd") destroyed and undefined, the daemons setup started
# stopped by the PIDs in their pid files, the bridge, the images and whatever
# else setup created removed. The users and groups it added stay. Safe to run
# twice, or after a setup that stopped half way.
set -uo pipefail

STATE=/var/lib/kvmd-hypervisor-test
URI=qemu:///system
CREATED=$STATE/created

created() { grep -qxF "$1" "$CREATED" 2>/dev/null; }

alive() {
  local name=$1 pidfile=/run/$1.pid pid
  [ -s "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]
}

stop_daemon() {
  local name=$1 pid
  alive "$name" || return 0
  pid=$(cat "/run/$name.pid")
  kill "$pid"
  for _ in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.5
  done
  echo "$name ($pid) did not stop on SIGTERM; killing it" >&2
  kill -KILL "$pid" 2>/dev/null
}

if alive libvirtd; then
  for uuid in $(virsh -q -c "$URI" list --all --uuid 2>/dev/null | grep '^6b766d64-'); do
    virsh -q -c "$URI" destroy "$uuid" >/dev/null 2>&1
    virsh -q -c "$URI" undefine "$uuid" >/dev/null 2>&1 ||
      echo "could not undefine $uuid" >&2
  done
fi

if created daemon:libvirtd; then stop_daemon libvirtd; fi
if created daemon:virtlogd; then stop_daemon virtlogd; fi

while read -r item; do
  case "$item" in
    bridge:*) ip link del "${item#bridge:}" 2>/dev/null ;;
    daemon:*) ;;
    /*) rm -rf "$item" ;;
  esac
done < <(cat "$CREATED" 2>/dev/null)

if [ -e "$STATE/qemu.conf.orig" ]; then
  cp -p "$STATE/qemu.conf.orig" /etc/libvirt/qemu.conf
fi
rm -rf "$STATE"
echo "hypervisor removed"
