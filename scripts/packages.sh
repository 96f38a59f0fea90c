# Sourced by the set-up scripts: installs the Debian packages that are missing,
# refreshing the package lists once first (a fresh machine's lists are stale).
# A first argument --no-install-recommends is passed on to apt-get.
ensure_packages() {
  local missing=() opts=()
  local p
  if [ "${1:-}" = --no-install-recommends ]; then
    opts+=("$1")
    shift
  fi
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${opts[@]}" "${missing[@]}"
  fi
}

# What building and testing the daemon needs (lintian checks the packages;
# unshare and mount give the demo and the packaging test private mount namespaces).
KVMD_BUILD_PACKAGES=(g++ cmake make git pkg-config ca-certificates dpkg-dev systemd libvirt-dev
  libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl socat lintian util-linux mount)
# What the daemon runs: the probes' utilities and libvirt's client.
KVMD_RUN_PACKAGES=(bc iproute2 procps coreutils grep gawk sed libvirt-clients)
# A real libvirt daemon running QEMU guests under software emulation, for the
# hypervisor tests (tests/hypervisor/setup.sh installs these without
# recommends: the daemon's full recommends pull in dnsmasq, AppArmor and more).
KVMD_HYPERVISOR_PACKAGES=(libvirt-daemon libvirt-daemon-driver-qemu qemu-system-x86 qemu-utils
  libvirt-clients iproute2)
