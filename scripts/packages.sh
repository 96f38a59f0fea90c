# Sourced by the set-up scripts: installs the Debian packages that are missing,
# refreshing the package lists once first (a fresh machine's lists are stale).
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi
}

# What building and testing the daemon needs.
KVMD_BUILD_PACKAGES=(g++ cmake make git pkg-config ca-certificates dpkg-dev systemd libvirt-dev
  libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev)
# What the daemon runs: the probes' utilities and libvirt's client.
KVMD_RUN_PACKAGES=(bc iproute2 procps coreutils grep gawk sed libvirt-clients)
