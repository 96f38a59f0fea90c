#!/usr/bin/env bash
# Checks the RPM packages: what they hold and require, rpmlint, and what they
# do when installed into a scratch root with rpm --root, upgraded to a newer
# build and erased, their scriptlets run.
# Usage: rpm_packaging_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in rpm rpmbuild rpmlint; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/packages.sh lists it)"
done

recipe=$build/packaging/rpm/kvm-daemon-rpm
version=$(sed -n 's/^Version: *//p' "$recipe")
release=$(sed -n 's/^Release: *//p' "$recipe")
[[ "$release" =~ ^[0-9]+$ ]] || fail "release $release is not a number"
# This build's packages, and a newer build's: the same with the next release.
rpmbuild -bb --quiet --define "_topdir $tmp/old" "$recipe" >/dev/null
sed "s/^Release: .*/Release: $((release + 1))/" "$recipe" >"$tmp/newer-rpm"
rpmbuild -bb --quiet --define "_topdir $tmp/new" "$tmp/newer-rpm" >/dev/null
arch=$(rpm --eval '%{_arch}')
old=("$tmp/old/RPMS/$arch/kvm-daemon-$version-$release.$arch.rpm"
  "$tmp/old/RPMS/$arch/kvm-stats-$version-$release.$arch.rpm")
new=("$tmp/new/RPMS/$arch/kvm-daemon-$version-$((release + 1)).$arch.rpm"
  "$tmp/new/RPMS/$arch/kvm-stats-$version-$((release + 1)).$arch.rpm")
ls "${old[@]}" "${new[@]}" >/dev/null || fail "packages not named <name>-$version-<release>.$arch.rpm"

# What each holds: mode, owner, flags (c: config, n: noreplace, l: licence,
# d: documentation) and path, files only.
contents() {
  rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEFLAGS:fflags} %{FILENAMES}\n]' "$1" \
    | grep -v ' /usr/lib/.build-id' | grep -v '^d' | awk '{print $NF "\t" $0}' | sort | cut -f2
}
want_daemon="-rw------- root:root cn /etc/sysconfig/kvm-daemon
-rwxr-xr-x root:root  /usr/bin/kvm-daemon
-rwxr-xr-x root:root  /usr/bin/kvm-daemon-snapshot
-rw-r--r-- root:root  /usr/lib/systemd/system/kvm-daemon.service
-rw-r--r-- root:root  /usr/lib/sysusers.d/kvm-daemon.conf
-rw-r--r-- root:root l /usr/share/licenses/kvm-daemon/copyright
-rw-r--r-- root:root d /usr/share/man/man8/kvm-daemon-snapshot.8.gz
-rw-r--r-- root:root d /usr/share/man/man8/kvm-daemon.8.gz"
[ "$(contents "${old[0]}")" = "$want_daemon" ] || fail "kvm-daemon holds: $(contents "${old[0]}")"
want_stats="-rwxr-xr-x root:root  /usr/bin/kvm-stats
-rw-r--r-- root:root l /usr/share/licenses/kvm-stats/copyright
-rw-r--r-- root:root d /usr/share/man/man8/kvm-stats.8.gz"
[ "$(contents "${old[1]}")" = "$want_stats" ] || fail "kvm-stats holds: $(contents "${old[1]}")"
# Requires: libcurl by name with the oldest version the daemon is run
# against, never Debian's symbol tag, which no EL libcurl provides; the tool
# needs libvirt's library and not libcurl.
rpm -qpR "${old[0]}" | grep -qx 'libcurl(x86-64) >= 7.74.0' || fail "kvm-daemon: no libcurl >= 7.74.0"
rpm -qpR "${old[0]}" | grep -q 'libcurl.so.4()' || fail "kvm-daemon: no libcurl.so.4"
rpm -qpR "${old[@]}" | grep -q 'CURL_OPENSSL' && fail "a package requires Debian's libcurl symbol tag"
rpm -qpR "${old[1]}" | grep -q '^libvirt.so.0()' || fail "kvm-stats: no libvirt.so.0"
rpm -qpR "${old[1]}" | grep -q 'curl' && fail "kvm-stats requires libcurl"
rpm -qp --recommends "${old[0]}" | sort | tr '\n' ' ' | grep -qx 'kvm-stats libvirt-client ' \
  || fail "kvm-daemon recommends: $(rpm -qp --recommends "${old[0]}")"
# The unit reads the environment file where the EL family keeps it.
rpm2cpio "${old[0]}" | (mkdir "$tmp/x" && cd "$tmp/x" && cpio -id --quiet)
grep -qx 'EnvironmentFile=/etc/sysconfig/kvm-daemon' "$tmp/x/usr/lib/systemd/system/kvm-daemon.service" \
  || fail "the RPM's unit does not read /etc/sysconfig/kvm-daemon"
cmp -s "$src/packaging/kvm-daemon.env" "$tmp/x/etc/sysconfig/kvm-daemon" || fail "environment file differs"

# rpmlint with the family's settings: no error, and no warning beyond those
# the README explains (an error rpmlintrc lets pass is one of two there: the
# key file readable by root only, packages not signed).
rpmlint -c "$src/packaging/rpmlint.toml" -r "$src/packaging/rpmlintrc" "${old[@]}" >"$tmp/rpmlint.out" 2>&1 || true
kept_warnings=(
  # rpmlint 2.4 takes a manual page's section (8) for its name, so every
  # program with a page is said to have none.
  no-manual-page-for-binary
  # The licence is the project's own, in no list of free licences.
  invalid-license
)
grep -q ' 0 errors' "$tmp/rpmlint.out" || fail "rpmlint: $(cat "$tmp/rpmlint.out")"
while read -r _ level tag _; do
  [ "$level" = W: ] || continue
  [[ " ${kept_warnings[*]} " == *" $tag "* ]] || fail "rpmlint warns: $tag"
done < <(grep -E '^[^ ]+: [EW]: ' "$tmp/rpmlint.out")

# A scratch root for rpm --root. rpm runs the scriptlets chrooted into it, so
# it holds what a minimal EL host gives them: a shell, getent and
# systemd-sysusers (this machine's, with the libraries they load), and a stub
# systemctl that records its calls. /run/systemd/system is there when
# systemd is to look like PID 1.
copy_program() {
  local root=$1 program=$2 lib
  cp -L "$program" "$root$program"
  for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
make_root() {
  local root=$1 systemd=$2
  mkdir -p "$root"/usr/{bin,sbin,lib,lib64} "$root"/etc "$root"/run "$root"/var/lib/rpm "$root"/tmp "$root"/dev
  mknod -m 666 "$root/dev/null" c 1 3
  for d in bin sbin lib lib64; do ln -s usr/$d "$root/$d"; done
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
  copy_program "$root" "$(readlink -f /bin/sh)"
  ln -sf "$(readlink -f /bin/sh)" "$root/usr/bin/sh"
  copy_program "$root" /usr/bin/getent
  copy_program "$root" /usr/bin/systemd-sysusers
  printf '#!/bin/sh\necho "systemctl $*" >>/stub.log\n' >"$root/usr/bin/systemctl"
  chmod 755 "$root/usr/bin/systemctl"
  [ "$systemd" = no ] || mkdir -p "$root/run/systemd/system"
  rpm --root "$root" --dbpath /var/lib/rpm --initdb
}
# Debian's rpm asks for --force-debian before it installs anything.
rpm_opts=(--dbpath /var/lib/rpm --nodeps)
rpm --help | grep -q -- --force-debian && rpm_opts+=(--force-debian)
# in_root ROOT RPM-ARGS...: rpm's output, then its calls of systemctl joined
# by "; " after "calls:".
in_root() {
  local root=$1
  shift
  : >"$root/stub.log"
  rpm --root "$root" "${rpm_opts[@]}" "$@" 2>&1 || fail "rpm $*"
  echo "calls: $(paste -sd';' "$root/stub.log" | sed 's/;/; /g')"
}
# Files and links of a root, without rpm's database and the stub's record.
files_of() {
  (cd "$1" && find . ! -type d ! -path './var/lib/rpm/*' ! -path ./stub.log | sort)
}
check_user() {
  local root=$1 line uid gid
  line=$(grep '^kvm-daemon:' "$root/etc/passwd") || fail "no user kvm-daemon"
  IFS=: read -r _ _ uid gid _ home shell <<<"$line"
  [ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] \
    || fail "user kvm-daemon is $line"
  grep -q "^kvm-daemon:[^:]*:$gid:" "$root/etc/group" || fail "no group kvm-daemon of gid $gid"
}
svc=kvm-daemon.service

# Installed, upgraded and erased where systemd is PID 1.
root=$tmp/root
make_root "$root" yes
before=$(files_of "$root")
out=$(in_root "$root" -i "${old[@]}")
[ "$(echo "$out" | tail -n 1)" = "calls: systemctl --no-reload preset $svc; systemctl daemon-reload" ] \
  || fail "install: $out"
echo "$out" | grep -q 'warning' && fail "install warns: $out"
check_user "$root"
[ "$(stat -c '%a %U' "$root/etc/sysconfig/kvm-daemon")" = "600 root" ] || fail "environment file mode"
[ "$(stat -c '%a %U' "$root/usr/bin/kvm-daemon")" = "755 root" ] || fail "program mode"
"$root/usr/bin/kvm-daemon" --version | grep -q "^Quarno KVM Daemon $version " || fail "version line"
passwd_then=$(grep '^kvm-daemon:' "$root/etc/passwd")
# The operator sets the key; the upgrade keeps the file as it is and
# restarts a running daemon (the old package's %postun does it).
echo 'REPORTING_KEY=the-operators-key' >>"$root/etc/sysconfig/kvm-daemon"
edited=$(cat "$root/etc/sysconfig/kvm-daemon")
out=$(in_root "$root" -U "${new[@]}")
[ "$(echo "$out" | tail -n 1)" = "calls: systemctl daemon-reload; systemctl daemon-reload; systemctl try-restart $svc" ] \
  || fail "upgrade: $out"
[ "$(rpm --root "$root" --dbpath /var/lib/rpm -q kvm-daemon kvm-stats | tr '\n' ' ')" = \
  "kvm-daemon-$version-$((release + 1)).$arch kvm-stats-$version-$((release + 1)).$arch " ] || fail "upgrade: versions"
[ "$(cat "$root/etc/sysconfig/kvm-daemon")" = "$edited" ] || fail "upgrade changed the environment file"
[ ! -e "$root/etc/sysconfig/kvm-daemon.rpmnew" ] || fail "upgrade left an .rpmnew"
[ "$(grep '^kvm-daemon:' "$root/etc/passwd")" = "$passwd_then" ] || fail "upgrade changed the user"
# Erased: the daemon stopped and disabled; the edited configuration kept
# aside, the user kept, nothing else left.
out=$(in_root "$root" -e kvm-daemon kvm-stats)
[ "$(echo "$out" | tail -n 1)" = "calls: systemctl --no-reload disable --now $svc; systemctl daemon-reload" ] \
  || fail "erase: $out"
[ "$(cat "$root/etc/sysconfig/kvm-daemon.rpmsave")" = "$edited" ] || fail "erase: configuration not kept"
check_user "$root"
left=$(comm -13 <(echo "$before") <(files_of "$root") | grep -v -E '^\./etc/(passwd|group|shadow|gshadow)-?$|^\./etc/\.pwd\.lock$' || true)
[ "$left" = ./etc/sysconfig/kvm-daemon.rpmsave ] || fail "erase left: $left"

# Without systemd as PID 1: the preset and the disabling only; nothing is
# started, stopped or reloaded. A kvm-daemon account made before as a login
# account is taken, with a warning.
root=$tmp/root-no-systemd
make_root "$root" no
printf 'kvm-daemon:x:1001:1001:someone:/home/kvm-daemon:/bin/bash\n' >>"$root/etc/passwd"
printf 'kvm-daemon:x:1001:\n' >>"$root/etc/group"
out=$(in_root "$root" -i "${old[@]}")
[ "$(echo "$out" | tail -n 1)" = "calls: systemctl --no-reload preset $svc" ] || fail "install without systemd: $out"
echo "$out" | grep -q 'warning: the existing account kvm-daemon is not a system account (uid 1001, home /home/kvm-daemon, shell /bin/bash)' \
  || fail "no warning about a login account: $out"
out=$(in_root "$root" -U "${new[@]}")
[ "$(echo "$out" | tail -n 1)" = "calls: " ] || fail "upgrade without systemd: $out"
out=$(in_root "$root" -e kvm-daemon kvm-stats)
[ "$(echo "$out" | tail -n 1)" = "calls: systemctl --no-reload disable $svc" ] || fail "erase without systemd: $out"
echo "RPM packaging checks passed"
