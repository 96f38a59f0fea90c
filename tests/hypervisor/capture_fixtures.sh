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
ls "$out"
