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

# What building and testing the daemon needs (lintian and rpmlint check the
# packages, rpm builds and installs the RPMs (elfutils: its debuginfo step
# strips with eu-strip), objdump reads symbol versions;
# unshare and mount give the demo and the packaging test private mount namespaces).
KVMD_BUILD_PACKAGES=(g++ cmake make git pkg-config ca-certificates dpkg-dev systemd libvirt-dev
  libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl socat lintian util-linux mount rpm rpmlint jq binutils elfutils)
# The release roots test: roots of other Debian releases from the registry.
KVMD_RELEASES_PACKAGES=(mmdebstrap curl python3)
# What the daemon runs: the probes' utilities and libvirt's client.
KVMD_RUN_PACKAGES=(bc iproute2 procps coreutils grep gawk sed libvirt-clients)
# A real libvirt daemon running QEMU guests under software emulation, for the
# hypervisor tests (tests/hypervisor/setup.sh installs these without
# recommends: the daemon's full recommends pull in dnsmasq, AppArmor and more).
KVMD_HYPERVISOR_PACKAGES=(libvirt-daemon libvirt-daemon-driver-qemu qemu-system-x86 qemu-utils
  libvirt-clients iproute2)
# A German host, for the tests that run the daemon under a locale other than
# C: the locale data and libvirt's translations (ensure_locale generates the
# locale itself).
KVMD_LOCALE_PACKAGES=(locales libvirt-l10n)
KVMD_TEST_LOCALE=de_DE.UTF-8

# ensure_locale NAME: generates a locale such as de_DE.UTF-8 when the system
# lacks it, enabling it in /etc/locale.gen first (needs the locales package).
ensure_locale() {
  local name=$1 charset=${1#*.}
  local listed=${name%.*}.$(echo "$charset" | tr -d '-' | tr '[:upper:]' '[:lower:]')
  if locale -a 2>/dev/null | grep -qx "$listed"; then
    return 0
  fi
  echo "generating locale: $name"
  if ! grep -q "^$name $charset\$" /etc/locale.gen 2>/dev/null; then
    if grep -q "^# *$name $charset\$" /etc/locale.gen 2>/dev/null; then
      sed -i "s/^# *$name $charset\$/$name $charset/" /etc/locale.gen
    else
      echo "$name $charset" >>/etc/locale.gen
    fi
  fi
  locale-gen
}
