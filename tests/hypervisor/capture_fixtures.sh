#!/usr/bin/env bash
# Captures what virsh prints on the hypervisor of setup.sh into
# tests/fixtures/kvm/real/, named as tests/support/bin/virsh looks answers up (the
# arguments joined by "_", then .out), so the files serve both the parsers'
# unit tests and the fake virsh. Run after setup.sh, once kvmd-run has booted
# its boot sector (some 30 s), as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/../fixtures/kvm/real
mkdir -p "$out"
export LIBVIRT_DEFAULT_URI=${KVMD_HYPERVISOR_URI:-qemu:///system}

capture() {
  local key
  key=$(IFS=_; echo "$*")
  virsh "$@" >"$out/$key.out"
}

capture list --all --name
capture list --all --uuid
capture list --all --uuid --name
for vm in kvmd-run kvmd-paused kvmd-off; do
  capture domstate "$vm"
  capture dominfo "$vm"
  capture domstats "$vm"
  capture dumpxml "$vm"
done
for vm in kvmd-run kvmd-off; do
  capture domblklist "$vm" --details
done
capture domiflist kvmd-run
capture dommemstat kvmd-run
capture dommemstat kvmd-paused
capture domblkstat kvmd-run vda
capture domblkstat kvmd-run vdb
capture domifstat kvmd-run vnet0

# A batch as the daemon sends one: subcommands in one argument, separated by
# ";", each after an echo of a fresh marker and its index, and a last marker.
# The subcommand for a guest no host has shows a failure inside a batch: an
# empty line on standard output, the error on standard error, the batch goes
# on. batch_kvmd.cmd holds the argument, .out, .err and .rc what virsh gave.
marker=kvmd-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')-
script=
k=0
add() {
  script+="echo $marker$k; $*; "
  k=$((k + 1))
}
for vm in kvmd-run kvmd-paused kvmd-off; do
  add domstate "$vm"
  add dominfo "$vm"
  add dumpxml "$vm"
done
for vm in kvmd-run kvmd-off; do
  add domblklist "$vm" --details
done
add domstate kvmd-no-such-guest
script+="echo $marker$k"
printf '%s\n' "$script" >"$out/batch_kvmd.cmd"
rc=0
virsh "$script" >"$out/batch_kvmd.out" 2>"$out/batch_kvmd.err" || rc=$?
echo "$rc" >"$out/batch_kvmd.rc"
ls "$out"
