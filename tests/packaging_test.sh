#!/usr/bin/env bash
# Checks what an operator installs: the systemd unit, `cmake --install` and the
# Debian package with its files and modes.
# Usage: packaging_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The unit, checked by systemd itself against the built binary and the manual page.
mkdir -p "$tmp/unit/man/man8"
cp "$src/packaging/kvm-daemon.8" "$tmp/unit/man/man8/"
sed "s#^ExecStart=.*#ExecStart=$build/kvm-daemon#" "$src/packaging/kvm-daemon.service" \
  > "$tmp/unit/kvm-daemon.service"
MANPATH="$tmp/unit/man" systemd-analyze verify "$tmp/unit/kvm-daemon.service" \
  || fail "systemd-analyze verify"
grep -qx 'EnvironmentFile=/etc/default/kvm-daemon' "$src/packaging/kvm-daemon.service" \
  || fail "unit does not read /etc/default/kvm-daemon"

# Checks one installed tree: the files, their modes, and a working binary.
check_tree() {
  local root=$1 what=$2
  [ -x "$root/usr/bin/kvm-daemon" ] || fail "$what: no usr/bin/kvm-daemon"
  [ -f "$root/usr/lib/systemd/system/kvm-daemon.service" ] || fail "$what: no unit"
  [ -f "$root/usr/share/man/man8/kvm-daemon.8" ] || fail "$what: no manual page"
  [ -f "$root/etc/default/kvm-daemon" ] || fail "$what: no environment file"
  [ "$(stat -c %a "$root/etc/default/kvm-daemon")" = 600 ] \
    || fail "$what: environment file mode $(stat -c %a "$root/etc/default/kvm-daemon")"
  "$root/usr/bin/kvm-daemon" --version | grep -Eq '^Quarno KVM Daemon 3\.0\.0 \(commit: [0-9a-f]{7}\)$' \
    || fail "$what: version line"
}

# The statistics tool's tree: the program at the path the daemon runs, its
# manual page, and a document from libvirt's test driver.
check_stats_tree() {
  local root=$1 what=$2
  [ -x "$root/usr/bin/kvm-stats" ] || fail "$what: no usr/bin/kvm-stats"
  [ -f "$root/usr/share/man/man8/kvm-stats.8" ] || fail "$what: no kvm-stats manual page"
  "$root/usr/bin/kvm-stats" --version | grep -Eq '^kvm-stats 3\.0\.0 \(commit: [0-9a-f]{7}\)$' \
    || fail "$what: kvm-stats version line"
  LIBVIRT_DEFAULT_URI=test:///default "$root/usr/bin/kvm-stats" | grep -q '"vm":"test","status":"OK"' \
    || fail "$what: kvm-stats gives no document on the test driver"
  # The tool needs libvirt, not the daemon's HTTP library.
  if readelf -d "$root/usr/bin/kvm-stats" | grep -q 'libcurl'; then
    fail "$what: kvm-stats linked to libcurl"
  fi
}

# The packages hold /usr and /etc/default whatever prefix a build was
# configured with (an operator may well leave the default /usr/local): a
# configuration with the default prefix must name the same places.
cmake -S "$src" -B "$tmp/default-prefix" -DKVMD_BUILD_TESTS=OFF >/dev/null || fail "configure"
grep -q 'CPACK_PACKAGING_INSTALL_PREFIX "/usr"' "$tmp/default-prefix/CPackConfig.cmake" \
  || fail "package prefix is not /usr under the default install prefix"
grep -q '"/etc/default" TYPE FILE' "$tmp/default-prefix/cmake_install.cmake" \
  || fail "environment file not under /etc/default with the default install prefix"

# cmake --install into a staging root, for a build configured for /usr as the
# test script configures it.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$prefix" = /usr ]; then
  DESTDIR="$tmp/install" cmake --install "$build" >/dev/null
  check_tree "$tmp/install" "cmake --install"
  check_stats_tree "$tmp/install" "cmake --install"
fi

# The Debian package.
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/kvm-daemon_3.0.0_*.deb) || fail "no kvm-daemon_3.0.0_<arch>.deb"
dpkg-deb -x "$deb" "$tmp/root"
check_tree "$tmp/root" "package"
dpkg-deb -I "$deb" conffiles | grep -qx '/etc/default/kvm-daemon' || fail "environment file is no conffile"
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4' || fail "no libcurl dependency"
dpkg-deb -f "$deb" Recommends | grep -q 'libvirt-clients' || fail "libvirt-clients not recommended"
dpkg-deb -f "$deb" Recommends | grep -q 'kvm-stats' || fail "kvm-stats not recommended"
# The daemon's package holds the daemon's files and no more.
dpkg-deb -c "$deb" | awk '{print $6}' | grep -q 'kvm-stats' && fail "kvm-daemon package holds kvm-stats files"

# The statistics tool's package: its program and manual page only.
stats_deb=$(ls "$tmp"/pkg/kvm-stats_3.0.0_*.deb) || fail "no kvm-stats_3.0.0_<arch>.deb"
dpkg-deb -x "$stats_deb" "$tmp/stats_root"
check_stats_tree "$tmp/stats_root" "kvm-stats package"
[ "$(cd "$tmp/stats_root" && find . -type f | sort | tr '\n' ' ')" = \
  "./usr/bin/kvm-stats ./usr/share/man/man8/kvm-stats.8 " ] \
  || fail "kvm-stats package files: $(cd "$tmp/stats_root" && find . -type f | sort | tr '\n' ' ')"
dpkg-deb -f "$stats_deb" Depends | grep -q 'libvirt0' || fail "kvm-stats: no libvirt0 dependency"
# Each package's description is its own, not the other's summary line.
[ "$(dpkg-deb -f "$deb" Description)" = \
  "push heartbeats of a KVM host and its libvirt domains to a management panel" ] \
  || fail "kvm-daemon description: $(dpkg-deb -f "$deb" Description)"
[ "$(dpkg-deb -f "$stats_deb" Description)" = \
  "per-domain load figures of a libvirt host for kvm-daemon" ] \
  || fail "kvm-stats description: $(dpkg-deb -f "$stats_deb" Description)"
dpkg-deb -f "$stats_deb" Depends | grep -q 'libcurl' && fail "kvm-stats depends on libcurl"
dpkg-deb -I "$stats_deb" conffiles >/dev/null 2>&1 && fail "kvm-stats package has conffiles"
echo "packaging checks passed"
