#!/usr/bin/env bash
# Sets up a real hypervisor on this machine for the hypervisor tests: libvirt's
# daemon running QEMU guests under software emulation (no /dev/kvm needed, no
# systemd needed), with three tiny guests:
#   kvmd-run     running: a raw and a qcow2 disk, a NIC on a bridge with no
#                uplink, a boot sector that reads and writes a sector a second
#   kvmd-paused  started, then suspended
#   kvmd-off     defined, shut off
# libvirtd reads a configuration of its own that lets local users open
# read-only connections without polkit (the unprivileged tests need that).
# Run as root. Idempotent: run it again to bring back whatever is missing.
# tests/hypervisor/teardown.sh undoes it. Then:
#   KVMD_HYPERVISOR_URI=qemu:///system ctest --test-dir build -L hypervisor
#
#   setup.sh --daemons   only starts virtlogd and libvirtd when they are not
#                        running (the tests restart libvirtd with it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."

STATE=/var/lib/kvmd-hypervisor-test
BRIDGE=kvmd-br0
URI=qemu:///system
# What setup made and teardown removes: one path per line.
CREATED=$STATE/created
# libvirtd's own configuration, in place of /etc/libvirt/libvirtd.conf: local
# read-only connections need no polkit, which cannot answer here (no system
# bus), so an unprivileged user reaches the guests over the read-only socket
# as a host's polkit rules let any local user monitor them.
LIBVIRTD_CONF=$STATE/libvirtd.conf
want_libvirtd_conf='auth_unix_ro = "none"'

virsh() { command virsh -q -c "$URI" "$@"; }

# A daemon is up when its pid file names a live process of that name.
alive() {
  local name=$1 pidfile=/run/$1.pid pid
  [ -s "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]
}

# Whether the running libvirtd was started with our configuration.
libvirtd_has_conf() {
  tr '\0' '\n' <"/proc/$(cat /run/libvirtd.pid)/cmdline" 2>/dev/null | grep -qxF "$LIBVIRTD_CONF"
}

stop_libvirtd() {
  alive libvirtd || return 0
  kill "$(cat /run/libvirtd.pid)"
  for _ in $(seq 1 60); do alive libvirtd || break; sleep 0.5; done
}

daemons_only=0
[ "${1:-}" = --daemons ] && daemons_only=1

remember() {
  # A daemon restarted by a test was there before: teardown stops it anyway
  # when setup started it first, and leaves it alone otherwise.
  [ "$daemons_only" = 0 ] || case "$1" in daemon:*) return 0 ;; esac
  grep -qxF "$1" "$CREATED" 2>/dev/null || echo "$1" >>"$CREATED"
}

start_daemons() {
  mkdir -p "$STATE"
  # virtlogd exits at once without its log directory.
  if [ ! -d /var/log/libvirt ]; then
    mkdir -p /var/log/libvirt/qemu
    remember /var/log/libvirt
  fi
  mkdir -p /var/log/libvirt/qemu
  # What libvirtd makes on its first start, so teardown can take it away.
  local d
  for d in /etc/libvirt/qemu /etc/libvirt/nwfilter /etc/libvirt/secrets /etc/libvirt/storage \
    /var/lib/libvirt /var/cache/libvirt /run/libvirt; do
    [ -e "$d" ] || remember "$d"
  done
  if ! alive virtlogd; then
    virtlogd -d
    remember daemon:virtlogd
  fi
  [ "$(cat "$LIBVIRTD_CONF" 2>/dev/null)" = "$want_libvirtd_conf" ] ||
    printf '%s\n' "$want_libvirtd_conf" >"$LIBVIRTD_CONF"
  if ! alive libvirtd; then
    libvirtd -d -f "$LIBVIRTD_CONF"
    remember daemon:libvirtd
  fi
  local i
  for i in $(seq 1 120); do
    if virsh uri >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.5
  done
  echo "libvirtd does not answer on $URI" >&2
  exit 1
}

if [ "$daemons_only" = 1 ]; then
  start_daemons
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "setup.sh must run as root" >&2
  exit 1
fi

. scripts/packages.sh
ensure_packages --no-install-recommends "${KVMD_HYPERVISOR_PACKAGES[@]}"

mkdir -p "$STATE"
touch "$CREATED"

# The QEMU driver looks up its built-in default user and group before it reads
# qemu.conf, so they must exist even though the guests run as root.
getent group kvm >/dev/null || groupadd --system kvm
getent group libvirt-qemu >/dev/null || groupadd --system libvirt-qemu
getent passwd libvirt-qemu >/dev/null ||
  useradd --system --gid libvirt-qemu --groups kvm --home-dir /var/lib/libvirt \
    --no-create-home --shell /usr/sbin/nologin libvirt-qemu

# Guests as root, no security driver (there is no AppArmor here). libvirt then
# marks the guests tainted and dominfo prints a "Messages:" line.
want_conf='user = "root"
group = "root"
security_driver = "none"'
if [ ! -e /etc/libvirt/qemu.conf ]; then
  printf '%s\n' "$want_conf" >/etc/libvirt/qemu.conf
  remember /etc/libvirt/qemu.conf
elif [ "$(cat /etc/libvirt/qemu.conf)" != "$want_conf" ]; then
  if [ ! -e "$STATE/qemu.conf.orig" ]; then
    cp -p /etc/libvirt/qemu.conf "$STATE/qemu.conf.orig"
  fi
  printf '%s\n' "$want_conf" >/etc/libvirt/qemu.conf
  # A running libvirtd read the old one.
  stop_libvirtd
fi
# A libvirtd started before it had a configuration of its own (an older setup)
# asks polkit for read-only connections.
if alive libvirtd && ! libvirtd_has_conf; then
  stop_libvirtd
elif [ "$(cat "$LIBVIRTD_CONF" 2>/dev/null)" != "$want_libvirtd_conf" ]; then
  stop_libvirtd
fi

start_daemons

# A bridge with no uplink and no address: the guest's NIC gets a tap (vnet0...)
# on it and nothing leaves the machine.
if ! ip link show "$BRIDGE" >/dev/null 2>&1; then
  ip link add "$BRIDGE" type bridge
  remember "bridge:$BRIDGE"
fi
ip link set "$BRIDGE" up

# Disk images. The raw boot disk carries the boot sector of bootsector.S.
if [ ! -e "$STATE/run-boot.raw" ]; then
  truncate -s 1M "$STATE/run-boot.raw.new"
  printf '\xfa\x31\xc0\x8e\xd8\x8e\xc0\x8e\xd0\xbc\x00\x7c\xfb\x88\x16\x4e\x7c\x8a\x16\x4e\x7c\x80\xf2\x01\xb8\x01\x02\xe8\x25\x00\x8a\x16\x4e\x7c\xb8\x01\x02\xe8\x1b\x00\x8a\x16\x4e\x7c\xb8\x01\x03\xe8\x11\x00\x8b\x36\x6c\x04\xf4\xa1\x6c\x04\x29\xf0\x83\xf8\x12\x72\xf5\xeb\xce\xb9\x02\x00\x30\xf6\xbb\x00\x80\xcd\x13\xc3\x00' |
    dd of="$STATE/run-boot.raw.new" conv=notrunc status=none
  printf '\x55\xaa' | dd of="$STATE/run-boot.raw.new" bs=1 seek=510 conv=notrunc status=none
  mv "$STATE/run-boot.raw.new" "$STATE/run-boot.raw"
fi
if [ ! -e "$STATE/run-data.qcow2" ]; then
  qemu-img create -q -f qcow2 "$STATE/run-data.qcow2.new" 1M
  mv "$STATE/run-data.qcow2.new" "$STATE/run-data.qcow2"
fi
[ -e "$STATE/off.raw" ] || truncate -s 1M "$STATE/off.raw"

state_of() { virsh domstate "$1" 2>/dev/null | head -n1 || true; }

for guest in kvmd-run kvmd-paused kvmd-off; do
  if ! virsh domuuid "$guest" >/dev/null 2>&1; then
    virsh define "$here/$guest.xml" >/dev/null
  fi
done

# kvmd-run first, so that on a fresh libvirtd it holds ID 1 (a guest named "1"
# must not be taken for it).
[ "$(state_of kvmd-run)" = running ] || virsh start kvmd-run >/dev/null
case "$(state_of kvmd-paused)" in
  paused) ;;
  running) virsh suspend kvmd-paused >/dev/null ;;
  *)
    virsh start kvmd-paused >/dev/null
    virsh suspend kvmd-paused >/dev/null
    ;;
esac
[ "$(state_of kvmd-off)" = "shut off" ] || virsh destroy kvmd-off >/dev/null

# The firmware tries the network for some 20 s before it boots the disk; the
# tests want the disk counters moving already.
for i in $(seq 1 360); do
  wr=$(virsh domblkstat kvmd-run vda 2>/dev/null | awk '$2 == "wr_bytes" { print $3 }')
  [ "${wr:-0}" -gt 0 ] && break
  if [ "$i" = 360 ]; then
    echo "kvmd-run never wrote to its disk: is its boot sector running?" >&2
    exit 1
  fi
  sleep 0.5
done

virsh list --all
echo "hypervisor ready: KVMD_HYPERVISOR_URI=$URI"
