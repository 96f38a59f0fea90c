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

# The package holds /usr and /etc/default whatever prefix a build was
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
fi

# The Debian package.
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/kvm-daemon_3.0.0_*.deb) || fail "no kvm-daemon_3.0.0_<arch>.deb"
dpkg-deb -x "$deb" "$tmp/root"
check_tree "$tmp/root" "package"
dpkg-deb -I "$deb" conffiles | grep -qx '/etc/default/kvm-daemon' || fail "environment file is no conffile"
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4' || fail "no libcurl dependency"
dpkg-deb -f "$deb" Recommends | grep -q 'libvirt-clients' || fail "libvirt-clients not recommended"
echo "packaging checks passed"
