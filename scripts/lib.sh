# Sourced by every script under scripts/: moves to the project's root, brings
# in the package helper, and configures build folders one way.
#
#   . "$(dirname "$0")/lib.sh"
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/packages.sh

jobs=$(nproc)

# configure_build DIR [CMAKE ARGS...]: the one configuration every script
# builds from: optimised with debug lines, installing under /usr, quiet.
configure_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
}

# The sanitizers' run-time settings, for the suite and the fuzz targets alike:
# the first report ends the run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

# start_work: a temporary folder in $work and a list of background processes
# in $pids, both gone (the processes killed and reaped) when the script exits.
start_work() {
  work=$(mktemp -d)
  pids=()
  trap _stop_work EXIT
}
_stop_work() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# The machine's load, printed beside figures: taken while other work runs,
# they are worth less.
load() { cut -d' ' -f1-3 /proc/loadavg; }

# test_driver_host N [mixed]: a host of N domains for libvirt's test driver on
# standard output, each running with a disk, an interface and a balloon; with
# "mixed", every tenth is paused and every tenth shut off. Each has a UUID of
# its own: the test driver would otherwise make up new ones on every virsh
# run, and the daemon looks domains up by UUID.
test_driver_host() {
  local domains=$1 mixed=${2:-} i state
  echo "<node>"
  for i in $(seq 1 "$domains"); do
    state=1
    if [ "$mixed" = mixed ]; then
      case $((i % 10)) in
        8) state=3 ;;
        9) state=5 ;;
      esac
    fi
    cat <<XML
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>
    <name>vm$i</name>
    <uuid>$(printf '7e570000-0000-4000-8000-%012d' "$i")</uuid>
    <memory unit='KiB'>1048576</memory>
    <vcpu>2</vcpu>
    <os><type arch='x86_64'>hvm</type></os>
    <devices>
      <disk type='file' device='disk'>
        <source file='/guest/vm$i.img'/>
        <target dev='vda' bus='virtio'/>
      </disk>
      <interface type='network'>
        <mac address='52:54:00:00:$(printf '%02x:%02x' $((i / 256 % 256)) $((i % 256)))'/>
        <source network='default'/>
        <target dev='vnet$i'/>
      </interface>
      <memballoon model='virtio'/>
    </devices>
    <test:runstate>$state</test:runstate>
  </domain>
XML
  done
  echo "</node>"
}
