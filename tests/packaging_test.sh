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

# The version the build gives the programs and the packages, as the build's
# package configuration holds it (dots escaped for the version lines' patterns).
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
version_re=${version//./\\.}
# The packages' release: the commits behind the build. A build that cannot
# count them (a shallow clone) makes no package.
release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
refusal=$(sed -n 's/^set(CPACK_KVMD_PACKAGE_REFUSAL "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
if [ -n "$refusal" ]; then
  echo "SKIP: this build makes no packages: $refusal"
  exit 77
fi
[ "$release" = "$(git -C "$src" rev-list --count HEAD)" ] || fail "package release $release is not the commit count"
# The changelogs' entry: this version, this commit, dated by the commit.
commit=$(git -C "$src" rev-parse --short=7 HEAD)
changelog_date=$(date -u -R -d "@$(git -C "$src" log -1 --format=%ct)")

# The unit, checked by systemd itself against the built binary and the manual page.
mkdir -p "$tmp/unit/man/man8"
cp "$build/man/kvm-daemon.8" "$tmp/unit/man/man8/"
unit=$build/packaging/deb/kvm-daemon.service
sed "s#^ExecStart=.*#ExecStart=$build/kvm-daemon#" "$unit" > "$tmp/unit/kvm-daemon.service"
MANPATH="$tmp/unit/man" systemd-analyze verify "$tmp/unit/kvm-daemon.service" \
  || fail "systemd-analyze verify"
grep -qx 'EnvironmentFile=/etc/default/kvm-daemon' "$unit" \
  || fail "unit does not read /etc/default/kvm-daemon"
# Exit status 1 is a configuration error: restarting every 5 s cannot mend it.
grep -qx 'RestartPreventExitStatus=1' "$unit" \
  || fail "unit restarts the daemon after a configuration error"
# The daemon runs as its own user, on the host's libvirt, in a unit that
# systemd's own audit scores 2.0 or lower ("1.5 OK"; 10 is fully exposed).
grep -qx 'User=kvm-daemon' "$unit" || fail "unit does not run as kvm-daemon"
grep -qx 'Environment=LIBVIRT_DEFAULT_URI=qemu:///system' "$unit" \
  || fail "unit does not name the host's libvirt"
exposure=$(systemd-analyze security --offline=true "$tmp/unit/kvm-daemon.service" 2>&1 \
  | sed -n 's/^→ Overall exposure level for kvm-daemon.service: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gives no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "unit exposure $exposure, more than 2.0"

# A manual page or changelog as Debian ships it: gzip -9n of packaging/NAME
# with the build's version, release, commit and the commit's date in place
# of @PROJECT_VERSION@, @KVMD_PACKAGE_RELEASE@, @KVMD_COMMIT@ and
# @KVMD_DEB_CHANGELOG_DATE@, byte for byte.
check_gzipped() {
  local file=$1 name=$2 what=$3
  [ -f "$file" ] || fail "$what: no $file"
  grep -q '@PROJECT_VERSION@' "$src/packaging/$name" || fail "$what: $name does not take the build's version"
  sed -e "s/@PROJECT_VERSION@/$version/g" -e "s/@KVMD_PACKAGE_RELEASE@/$release/g" \
    -e "s/@KVMD_COMMIT@/$commit/g" -e "s/@KVMD_DEB_CHANGELOG_DATE@/$changelog_date/g" "$src/packaging/$name" \
    | gzip -9n -c | cmp -s - "$file" \
    || fail "$what: $file is not gzip -9n of $name with version $version"
}
# A package's documentation folder: its copyright file and changelog.
check_doc() {
  local dir=$1 what=$2
  cmp -s "$src/packaging/copyright" "$dir/copyright" || fail "$what: no $dir/copyright"
  check_gzipped "$dir/changelog.Debian.gz" changelog "$what"
}

# Checks one installed tree: the files, their modes, and a working binary.
check_tree() {
  local root=$1 what=$2
  [ -x "$root/usr/bin/kvm-daemon" ] || fail "$what: no usr/bin/kvm-daemon"
  cmp -s "$root/usr/lib/systemd/system/kvm-daemon.service" "$unit" || fail "$what: no unit"
  cmp -s "$root/usr/lib/sysusers.d/kvm-daemon.conf" "$src/packaging/kvm-daemon.sysusers" \
    || fail "$what: no sysusers.d file"
  check_gzipped "$root/usr/share/man/man8/kvm-daemon.8.gz" kvm-daemon.8 "$what"
  check_gzipped "$root/usr/share/man/man8/kvm-daemon-snapshot.8.gz" kvm-daemon-snapshot.8 "$what"
  check_doc "$root/usr/share/doc/kvm-daemon" "$what"
  [ -f "$root/etc/default/kvm-daemon" ] || fail "$what: no environment file"
  [ "$(stat -c %a "$root/etc/default/kvm-daemon")" = 600 ] \
    || fail "$what: environment file mode $(stat -c %a "$root/etc/default/kvm-daemon")"
  "$root/usr/bin/kvm-daemon" --version | grep -Eq "^Quarno KVM Daemon $version_re \\(commit: [0-9a-f]{7}\\)\$" \
    || fail "$what: version line"
  "$root/usr/bin/kvm-daemon-snapshot" --version | grep -Eq "^kvm-daemon-snapshot $version_re \\(commit: [0-9a-f]{7}\\)\$" \
    || fail "$what: kvm-daemon-snapshot version line"
}

# The statistics tool's tree: the program at the path the daemon runs, its
# manual page, and a document from libvirt's test driver.
check_stats_tree() {
  local root=$1 what=$2
  [ -x "$root/usr/bin/kvm-stats" ] || fail "$what: no usr/bin/kvm-stats"
  check_gzipped "$root/usr/share/man/man8/kvm-stats.8.gz" kvm-stats.8 "$what"
  check_doc "$root/usr/share/doc/kvm-stats" "$what"
  for flag in --version -v; do
    "$root/usr/bin/kvm-stats" "$flag" | grep -Eq "^kvm-stats $version_re \\(commit: [0-9a-f]{7}\\)\$" \
      || fail "$what: kvm-stats $flag version line"
  done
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
deb=$(ls "$tmp"/pkg/kvm-daemon_"$version-$release"_*.deb) || fail "no kvm-daemon_${version}-${release}_<arch>.deb"
dpkg-deb -x "$deb" "$tmp/root"
root_env=$tmp/root/etc/default/kvm-daemon
check_tree "$tmp/root" "package"
dpkg-deb -I "$deb" conffiles | grep -qx '/etc/default/kvm-daemon' || fail "environment file is no conffile"
# The environment file as the last release shipped it, byte for byte: once an
# operator has set the key, any change to it stops an upgrade at dpkg's
# question. Change it only when it must, and then this sum with it.
[ "$(md5sum <"$root_env" | cut -d' ' -f1)" = 6881f1686612d684560ff5815c4e9687 ] \
  || fail "the environment file differs from the last release's: every operator who set a key gets a prompt on upgrade"
# Two packs of one build give the same bytes (every time the commit's).
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg-again" >/dev/null)
for package in "$tmp"/pkg/*.deb; do
  cmp -s "$package" "$tmp/pkg-again/${package##*/}" || fail "two packs of one build differ: ${package##*/}"
done
# Depends: the libraries as dpkg-shlibdeps reads them from the programs (no
# more hand-written libc6 or libstdc++6 lines), and the programs the host
# probes and the postinst run.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in 'libc6 (>= 2.34)' 'libcurl4 (>= 7.' 'libstdc++6 (>= ' 'libgcc-s1 (>= ' adduser procps bc iproute2; do
  [[ "$depends" == *"$needed"* ]] || fail "kvm-daemon Depends lacks $needed: $depends"
done
dpkg-deb -f "$deb" Recommends | grep -q 'libvirt-clients' || fail "libvirt-clients not recommended"
dpkg-deb -f "$deb" Recommends | grep -q 'kvm-stats' || fail "kvm-stats not recommended"
# The daemon's package holds the daemon's files and no more.
dpkg-deb -c "$deb" | awk '{print $6}' | grep -q 'kvm-stats' && fail "kvm-daemon package holds kvm-stats files"

# The statistics tool's package: its program and manual page only.
stats_deb=$(ls "$tmp"/pkg/kvm-stats_"$version-$release"_*.deb) || fail "no kvm-stats_${version}-${release}_<arch>.deb"
dpkg-deb -x "$stats_deb" "$tmp/stats_root"
check_stats_tree "$tmp/stats_root" "kvm-stats package"
[ "$(cd "$tmp/stats_root" && find . -type f | sort | tr '\n' ' ')" = \
  "./usr/bin/kvm-stats ./usr/share/doc/kvm-stats/changelog.Debian.gz ./usr/share/doc/kvm-stats/copyright ./usr/share/lintian/overrides/kvm-stats ./usr/share/man/man8/kvm-stats.8.gz " ] \
  || fail "kvm-stats package files: $(cd "$tmp/stats_root" && find . -type f | sort | tr '\n' ' ')"
dpkg-deb -f "$stats_deb" Depends | grep -q 'libvirt0 (>= ' || fail "kvm-stats: no libvirt0 dependency"
# Each package's description is its own, not the other's summary line, and
# has a long text below it.
[ "$(dpkg-deb -f "$deb" Description | head -n 1)" = \
  "push heartbeats of a KVM host and its libvirt domains to a management panel" ] \
  || fail "kvm-daemon description: $(dpkg-deb -f "$deb" Description)"
[ "$(dpkg-deb -f "$stats_deb" Description | head -n 1)" = \
  "per-domain load figures of a libvirt host for kvm-daemon" ] \
  || fail "kvm-stats description: $(dpkg-deb -f "$stats_deb" Description)"
dpkg-deb -f "$stats_deb" Description | sed -n 2p | grep -q '^ kvm-stats samples' \
  || fail "kvm-stats: no long description"
dpkg-deb -f "$stats_deb" Depends | grep -q 'libcurl' && fail "kvm-stats depends on libcurl"
dpkg-deb -I "$stats_deb" conffiles >/dev/null 2>&1 && fail "kvm-stats package has conffiles"
dpkg-deb -I "$stats_deb" postinst >/dev/null 2>&1 && fail "kvm-stats package has a postinst"

# The daemon's maintainer scripts: shipped as written, executable.
dpkg-deb -e "$deb" "$tmp/control"
# The postinst with the checks it shares with the RPM's scriptlets put in.
cmp -s "$build/packaging/deb/postinst" "$tmp/control/postinst" || fail "package postinst differs from the build's"
grep -q '@' "$tmp/control/postinst" && fail "postinst holds an unfilled @...@"
for script in postinst prerm postrm; do
  [ "$script" = postinst ] || cmp -s "$src/packaging/$script" "$tmp/control/$script" \
    || fail "package $script differs from packaging/$script"
  [ "$(stat -c %a "$tmp/control/$script")" = 755 ] || fail "package $script is not mode 755"
done

# What they do, with systemd's tools replaced by stubs that record their
# calls, in a private mount namespace where /run says whether systemd is
# PID 1 and /etc is a copy of this machine's ($etc), so that the real adduser
# makes the daemon's user there. STUB_INSTALLED=1: the unit was installed and
# enabled before. A stub that would start the daemon says so when its user
# does not exist yet.
mkdir -p "$tmp/stub"
cat >"$tmp/stub/tool" <<'STUB'
#!/bin/sh
echo "${0##*/} $*" >>"$STUB_LOG"
case "$*" in
  "debian-installed "* | "--quiet was-enabled "*) [ "$STUB_INSTALLED" = 1 ] ;;
  *start*) getent passwd kvm-daemon >/dev/null || echo "(no user kvm-daemon)" >>"$STUB_LOG" ;;
esac
STUB
chmod 755 "$tmp/stub/tool"
# A fresh copy of /etc without a user or group kvm-daemon.
etc=$tmp/etc
fresh_etc() {
  rm -rf "$etc"
  cp -a /etc "$etc"
  sed -i '/^kvm-daemon:/d' "$etc/passwd" "$etc/shadow" "$etc/group" "$etc/gshadow"
}
fresh_etc
# run_script INSTALLED(0|1) SYSTEMD(yes|no|no-helper) SCRIPT ARGS...: the
# calls, joined by "; "; "exit N" when the script failed.
run_script() {
  local installed=$1 systemd=$2 script=$3
  shift 3
  : >"$tmp/stub.log"
  STUB_LOG="$tmp/stub.log" STUB_INSTALLED=$installed unshare --mount --propagation private sh -c '
    stub=$1 control=$2 systemd=$3 script=$4 etc=$5
    shift 5
    mount -t tmpfs tmpfs /run
    [ "$systemd" = yes ] && mkdir -p /run/systemd/system
    mount --bind "$etc" /etc
    for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
      mount --bind "$stub" "/usr/bin/$tool"
    done
    # Removed with init-system-helpers: a purge then has nothing to call.
    [ "$systemd" = no-helper ] && mount --bind /dev/null /usr/bin/deb-systemd-helper
    exec sh "$control/$script" "$@"
  ' sh "$tmp/stub/tool" "$tmp/control" "$systemd" "$script" "$etc" "$@" \
    || echo "exit $?" >>"$tmp/stub.log"
  paste -sd';' "$tmp/stub.log" | sed 's/;/; /g'
}
# The daemon's user and group in $etc: a system account (uid and gid below
# 1000) in its own group, no home, no login shell.
check_user() {
  local when=$1 line uid gid
  line=$(grep '^kvm-daemon:' "$etc/passwd") || fail "$when: no user kvm-daemon"
  IFS=: read -r _ _ uid gid _ home shell <<<"$line"
  [ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] \
    || fail "$when: user kvm-daemon is $line"
  grep -q "^kvm-daemon:[^:]*:$gid:" "$etc/group" && [ "$gid" -lt 1000 ] \
    || fail "$when: group of kvm-daemon: $(grep ":$gid:" "$etc/group")"
}
if unshare --mount --propagation private true 2>/dev/null \
  && [ -x /usr/bin/deb-systemd-helper ] && [ -x /usr/bin/deb-systemd-invoke ] && [ -x /usr/bin/systemctl ]; then
  u=kvm-daemon.service
  check_script() {
    local want=$1 got
    shift
    got=$(run_script "$@")
    [ "$got" = "$want" ] || fail "$*: got \"$got\", want \"$want\""
  }
  # A first install: neither enabled nor started (the key is not set yet);
  # the user is made.
  check_script "deb-systemd-helper debian-installed $u; deb-systemd-helper update-state $u; systemctl --system daemon-reload" \
    0 yes postinst configure
  check_user "first install"
  passwd_then=$(grep '^kvm-daemon:' "$etc/passwd")
  # An upgrade (from a version that ran as root, without a user): an enabled
  # unit stays enabled, a running daemon is restarted (try-restart leaves a
  # stopped one stopped), and by then its user exists; a user made before is
  # kept as it is.
  check_script "deb-systemd-helper debian-installed $u; deb-systemd-helper --quiet was-enabled $u; deb-systemd-helper enable $u; deb-systemd-helper update-state $u; systemctl --system daemon-reload; deb-systemd-invoke try-restart $u" \
    1 yes postinst configure 3.0.0
  [ "$(grep '^kvm-daemon:' "$etc/passwd")" = "$passwd_then" ] || fail "upgrade changed the user"
  fresh_etc
  check_script "deb-systemd-helper debian-installed $u; deb-systemd-helper --quiet was-enabled $u; deb-systemd-helper enable $u; deb-systemd-helper update-state $u; systemctl --system daemon-reload; deb-systemd-invoke try-restart $u" \
    1 yes postinst configure 3.0.0
  check_user "upgrade from root"
  # A group kvm-daemon made by hand before is the user's.
  fresh_etc
  unshare --mount --propagation private sh -c 'mount --bind "$1" /etc && addgroup --quiet --system kvm-daemon' sh "$etc"
  check_script "deb-systemd-helper debian-installed $u; deb-systemd-helper update-state $u" \
    0 no postinst configure
  check_user "group made before"
  # An account kvm-daemon made before as a login account is taken, with a
  # warning; a system account made before, silently.
  fresh_etc
  echo 'kvm-daemon:x:1001:1001:someone:/home/kvm-daemon:/bin/bash' >>"$etc/passwd"
  echo 'kvm-daemon:x:1001:' >>"$etc/group"
  warned=$(run_script 0 no postinst configure 2>&1 >/dev/null)
  [[ "$warned" == *"warning: the existing account kvm-daemon is not a system account (uid 1001, home /home/kvm-daemon, shell /bin/bash)"* ]] \
    || fail "no warning about a login account: $warned"
  fresh_etc
  run_script 0 no postinst configure >/dev/null
  warned=$(run_script 0 no postinst configure 2>&1 >/dev/null)
  [ -z "$warned" ] || fail "the package's own account warned about: $warned"
  # Without systemd as PID 1: the links are kept up to date, nothing runs.
  check_script "deb-systemd-helper debian-installed $u; deb-systemd-helper --quiet was-enabled $u; deb-systemd-helper enable $u; deb-systemd-helper update-state $u" \
    1 no postinst configure 3.0.0
  check_script "deb-systemd-invoke stop $u" 1 yes prerm remove
  check_script "" 1 yes prerm upgrade 3.0.1
  check_script "" 1 no prerm remove
  check_script "systemctl --system daemon-reload" 1 yes postrm remove
  check_script "" 1 no postrm remove
  check_script "deb-systemd-helper purge $u" 1 no postrm purge
  check_script "" 1 no-helper postrm purge
  # The trust store the environment file names, checked as the daemon's user
  # inside its unit would find it (the same cases as the RPM's %post).
  trust_warnings() {
    printf '%s\n%s\n' "$1" "$2" >"$etc/default/kvm-daemon"
    run_script 1 no postinst configure 3.0.0 2>&1 >/dev/null | sed 's/^kvm-daemon: warning: //'
  }
  . "$src/tests/support/trust_store_cases.sh"
  check_trust_store_cases /etc/default/kvm-daemon "$etc"
  # A purge keeps the user, as Debian's own daemons' packages do.
  check_user "purge"
else
  echo "maintainer scripts not run: no private mount namespace or no systemd helpers here"
fi

# lintian over both packages: no error, and no warning beyond those kept on
# purpose (each with its reason).
command -v lintian >/dev/null || fail "lintian is not installed (scripts/packages.sh lists it)"
lintian -I --tag-display-limit 0 "$deb" "$stats_deb" >"$tmp/lintian.out" 2>&1 || true
# The programs built as Debian builds its own: no hardening tag at any level.
! grep -E '^[EWI]: [^ ]+: hardening-' "$tmp/lintian.out" || fail "lintian: the programs are not hardened"
kept_warnings=(
  # /etc/default/kvm-daemon is 0600, not 0644: it holds the panel key.
  non-standard-file-perm
)
while IFS= read -r line; do
  case "$line" in
    E:*) fail "lintian: $line" ;;
    W:*)
      tag=$(echo "$line" | awk '{print $3}')
      [[ " ${kept_warnings[*]} " == *" $tag "* ]] || fail "lintian: $line"
      ;;
  esac
done <"$tmp/lintian.out"
# A shallow clone cannot count the commits behind it: it makes no package,
# and says why, rather than one numbered below those already installed.
if git -C "$src" rev-parse HEAD >/dev/null 2>&1; then
  git clone --quiet --depth 1 "file://$(git -C "$src" rev-parse --show-toplevel)" "$tmp/shallow"
  cmake -S "$tmp/shallow" -B "$tmp/shallow-build" -DKVMD_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null \
    || fail "configuring a shallow clone"
  ! (cd "$tmp/shallow-build" && cpack -G DEB >"$tmp/shallow.out" 2>&1) || fail "a shallow clone made packages"
  # (cmake wraps the message's lines)
  tr -s ' \n' '  ' <"$tmp/shallow.out" | grep -q 'no packages: .* is a shallow clone' || fail "shallow clone: $(cat "$tmp/shallow.out")"
  ! cmake --build "$tmp/shallow-build" --target rpm >"$tmp/shallow.out" 2>&1 || fail "a shallow clone made RPMs"
  grep -q 'no packages: .* is a shallow clone' "$tmp/shallow.out" || fail "shallow clone, RPMs: $(cat "$tmp/shallow.out")"
fi
echo "packaging checks passed"
