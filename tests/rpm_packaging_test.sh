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
cpack_config=$build/CPackConfig.cmake
refusal=$(sed -n 's/^set(CPACK_KVMD_PACKAGE_REFUSAL "\(.*\)")$/\1/p' "$cpack_config")
if [ -n "$refusal" ]; then
  echo "SKIP: this build makes no packages: $refusal"
  exit 77
fi
version=$(sed -n 's/^Version: *//p' "$recipe")
release=$(sed -n 's/^Release: *//p' "$recipe")
[[ "$release" =~ ^[0-9]+$ ]] || fail "release $release is not a number"
# The source RPM and this build's packages rebuilt from it, then a newer
# build's (the next release), then this build's again: the same bytes. All
# in one folder of the build's, where the build's compiler launcher finds
# the first rebuild's objects, and those of the test's last run (ccache,
# where installed, when the build names none).
top=$build/rpm-test
rm -rf "$top"
launcher=$(sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$launcher" ] || ! command -v ccache >/dev/null || launcher=ccache
make_rpms() {
  env SOURCE_DATE_EPOCH="$(sed -n 's/^set(CPACK_KVMD_SOURCE_DATE_EPOCH "\(.*\)")$/\1/p' "$cpack_config")" \
    KVMD_COMPILER_LAUNCHER="$launcher" \
    bash "$src/packaging/make-rpms.sh" "$src" "$build" "$top" "$@" >/dev/null || fail "make-rpms.sh $*"
}
arch=$(rpm --eval '%{_arch}')
rpms=$top/RPMS/$arch
make_rpms
mkdir "$tmp/first"
cp "$rpms"/*.rpm "$top/SRPMS"/*.rpm "$tmp/first/"
make_rpms "$((release + 1))"
make_rpms
for first in "$tmp"/first/*.rpm; do
  again=$rpms/${first##*/}
  [[ "$first" == *.src.rpm ]] && again=$top/SRPMS/${first##*/}
  cmp -s "$first" "$again" || fail "two builds of one commit differ: ${first##*/}"
done
old=("$rpms/kvm-daemon-$version-$release.$arch.rpm" "$rpms/kvm-stats-$version-$release.$arch.rpm")
new=("$rpms/kvm-daemon-$version-$((release + 1)).$arch.rpm" "$rpms/kvm-stats-$version-$((release + 1)).$arch.rpm")
srpm=$top/SRPMS/kvm-daemon-$version-$release.src.rpm
debuginfo=$rpms/kvm-daemon-debuginfo-$version-$release.$arch.rpm
ls "${old[@]}" "${new[@]}" "$srpm" "$debuginfo" >/dev/null || fail "packages not named <name>-$version-<release>.$arch.rpm"
# The binary packages name the source package that was made; it holds the
# tarball of the tree and the RPM recipe (kvm-daemon.spec).
[ "$(rpm -qp --qf '%{SOURCERPM}' "${old[0]}")" = "${srpm##*/}" ] || fail "SOURCERPM: $(rpm -qp --qf '%{SOURCERPM}' "${old[0]}")"
[ "$(rpm -qpl "$srpm" | sort | tr '\n' ' ')" = "kvm-daemon-$version.tar.gz kvm-daemon.spec " ] \
  || fail "source package holds: $(rpm -qpl "$srpm")"
grep -q '^/usr/lib/debug/usr/bin/kvm-daemon-.*\.debug$' <<<"$(rpm -qpl "$debuginfo")" || fail "no debugging sections of kvm-daemon"
# The programs as the EL family's packagers require them: full RELRO, bound
# at start, position-independent, fortified, with the stack protector.
rpm2cpio "${old[0]}" | (mkdir "$tmp/hardened" && cd "$tmp/hardened" && cpio -id --quiet)
bash "$src/scripts/check_hardening.sh" "$tmp/hardened/usr/bin/kvm-daemon" "$tmp/hardened/usr/bin/kvm-daemon-snapshot" \
  || fail "the RPM's programs are not hardened"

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
# Each package owns its licence folder, so that erasing it leaves none.
# (The lists are read whole: grep -q would end rpm's output early.)
grep -qx /usr/share/licenses/kvm-daemon <<<"$(rpm -qpl "${old[0]}")" || fail "kvm-daemon does not own its licence folder"
grep -qx /usr/share/licenses/kvm-stats <<<"$(rpm -qpl "${old[1]}")" || fail "kvm-stats does not own its licence folder"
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
# What the host probes run, and what makes the account before the files
# are in place.
requires=$(rpm -qpR "${old[0]}")
for needed in procps-ng bc iproute gawk; do
  grep -qx "$needed" <<<"$requires" || fail "kvm-daemon does not require $needed"
done
grep -qx 'pre shadow-utils' <<<"$(rpm -qp --qf '[%{REQUIREFLAGS:deptype} %{REQUIRENAME}\n]' "${old[0]}")" \
  || fail "kvm-daemon: no Requires(pre) on shadow-utils"
rpm -qp --recommends "${old[0]}" | sort | tr '\n' ' ' | grep -qx 'kvm-stats libvirt-client ' \
  || fail "kvm-daemon recommends: $(rpm -qp --recommends "${old[0]}")"
# The unit reads the environment file where the EL family keeps it.
rpm2cpio "${old[0]}" | (mkdir "$tmp/x" && cd "$tmp/x" && cpio -id --quiet)
grep -qx 'EnvironmentFile=/etc/sysconfig/kvm-daemon' "$tmp/x/usr/lib/systemd/system/kvm-daemon.service" \
  || fail "the RPM's unit does not read /etc/sysconfig/kvm-daemon"
cmp -s "$src/packaging/kvm-daemon.env" "$tmp/x/etc/sysconfig/kvm-daemon" || fail "environment file differs"

# The installed scriptlet as rpm wrote it: the checks it shares with the
# .deb's postinst, whole (rpm expands macros in scriptlets; a % left single
# would be eaten), then run as a host runs it after an upgrade, on the trust
# store cases the .deb's test runs too.
rpm -qp --scripts "${old[0]}" | awk '/^postinstall scriptlet/ {on = 1; next} /scriptlet \(using/ {on = 0} on' \
  >"$tmp/post.sh"
grep -v '^$' "$tmp/post.sh" >"$tmp/post-lines"
lost=$(sed 's/\t/  /g' "$src/packaging/install-checks.sh" | grep -v '^$' | grep -vxF -f "$tmp/post-lines" || true)
[ -z "$lost" ] || fail "lines of packaging/install-checks.sh not in the installed %post: $lost"
if unshare --mount --propagation private true 2>/dev/null && command -v runuser >/dev/null; then
  etc=$tmp/etc
  cp -a /etc "$etc"
  sed -i '/^kvm-daemon:/d' "$etc/passwd" "$etc/group"
  echo 'kvm-daemon:x:998:998:kvm-daemon:/nonexistent:/usr/sbin/nologin' >>"$etc/passwd"
  echo 'kvm-daemon:x:998:' >>"$etc/group"
  mkdir -p "$etc/sysconfig"
  # trust_warnings FILE-LINE DIR-LINE: the warnings of the %post (an upgrade:
  # it calls no systemd helper) for an environment file with these lines.
  trust_warnings() {
    printf '%s\n%s\n' "$1" "$2" >"$etc/sysconfig/kvm-daemon"
    unshare --mount --propagation private sh -c 'mount --bind "$1" /etc && mount -t tmpfs tmpfs /run && exec sh "$2" 2' \
      sh "$etc" "$tmp/post.sh" 2>&1 >/dev/null | sed 's/^kvm-daemon: warning: //'
  }
  . "$src/tests/support/trust_store_cases.sh"
  check_trust_store_cases /etc/sysconfig/kvm-daemon "$etc"
else
  echo "the %post's trust store checks not run: no private mount namespace or no runuser here"
fi

# rpmlint with the family's settings: no error, and no warning beyond those
# the README explains (an error rpmlintrc lets pass is one of two there: the
# key file readable by root only, packages not signed), on the binary and
# source packages and on the RPM recipe (kvm-daemon.spec).
rpmlint -c "$src/packaging/rpmlint.toml" -r "$src/packaging/rpmlintrc" "${old[@]}" "$srpm" >"$tmp/rpmlint.out" 2>&1 || true
cp "$recipe" "$tmp/kvm-daemon.spec"
rpmlint -c "$src/packaging/rpmlint.toml" "$tmp/kvm-daemon.spec" >"$tmp/rpmlint-spec.out" 2>&1 || true
kept_warnings=(
  # rpmlint 2.4 takes a manual page's section (8) for its name, so every
  # program with a page is said to have none.
  no-manual-page-for-binary
  # The licence is the project's own, in no list of free licences.
  invalid-license
)
grep -q ' 0 errors' "$tmp/rpmlint.out" || fail "rpmlint: $(cat "$tmp/rpmlint.out")"
grep -q ' 0 errors, 0 warnings' "$tmp/rpmlint-spec.out" || fail "rpmlint on kvm-daemon.spec: $(cat "$tmp/rpmlint-spec.out")"
while read -r _ level tag _; do
  [ "$level" = W: ] || continue
  [[ " ${kept_warnings[*]} " == *" $tag "* ]] || fail "rpmlint warns: $tag"
done < <(grep -E '^[^ ]+: [EW]: ' "$tmp/rpmlint.out")

# A scratch root for rpm --root. rpm runs the scriptlets chrooted into it, so
# it holds what a minimal EL host gives them: a shell and getent (this
# machine's, with the libraries they load). SYSTEMD=yes: a host with systemd,
# its systemd-sysusers and a stub systemd-update-helper that records its
# calls; no: neither, and useradd and groupadd make the account.
copy_program() {
  local root=$1 program=$2 lib
  cp -L "$program" "$root$program"
  for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
make_root() {
  local root=$1 systemd=$2 program
  mkdir -p "$root"/usr/{bin,sbin,lib,lib64} "$root"/etc "$root"/run "$root"/var/lib/rpm "$root"/tmp "$root"/dev
  mknod -m 666 "$root/dev/null" c 1 3
  for d in bin sbin lib lib64; do ln -s usr/$d "$root/$d"; done
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
  copy_program "$root" "$(readlink -f /bin/sh)"
  ln -sf "$(readlink -f /bin/sh)" "$root/usr/bin/sh"
  copy_program "$root" /usr/bin/getent
  if [ "$systemd" = yes ]; then
    copy_program "$root" /usr/bin/systemd-sysusers
    mkdir -p "$root/usr/lib/systemd"
    printf '#!/bin/sh\necho "systemd-update-helper $*" >>/stub.log\n' >"$root/usr/lib/systemd/systemd-update-helper"
    chmod 755 "$root/usr/lib/systemd/systemd-update-helper"
  else
    for program in /usr/sbin/useradd /usr/sbin/groupadd; do copy_program "$root" "$program"; done
    touch "$root/etc/shadow" "$root/etc/gshadow"
    chmod 600 "$root/etc/shadow" "$root/etc/gshadow"
  fi
  rpm --root "$root" --dbpath /var/lib/rpm --initdb
}
# Debian's rpm asks for --force-debian before it installs anything.
rpm_opts=(--dbpath /var/lib/rpm --nodeps)
rpm --help | grep -q -- --force-debian && rpm_opts+=(--force-debian)
# in_root ROOT RPM-ARGS...: rpm's output, then its calls of the helper joined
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
[ "$(echo "$out" | tail -n 1)" = "calls: systemd-update-helper install-system-units $svc" ] \
  || fail "install: $out"
echo "$out" | grep -q 'warning' && fail "install warns: $out"
check_user "$root"
[ "$(stat -c '%a %U' "$root/etc/sysconfig/kvm-daemon")" = "600 root" ] || fail "environment file mode"
[ "$(stat -c '%a %U' "$root/usr/bin/kvm-daemon")" = "755 root" ] || fail "program mode"
"$root/usr/bin/kvm-daemon" --version | grep -q "^Quarno KVM Daemon $version " || fail "version line"
passwd_then=$(grep '^kvm-daemon:' "$root/etc/passwd")
# The operator sets the key; the upgrade keeps the file as it is and marks
# the unit for a restart (the old package's %postun does it; systemd's
# trigger restarts it when the transaction ends, if it runs).
echo 'REPORTING_KEY=the-operators-key' >>"$root/etc/sysconfig/kvm-daemon"
edited=$(cat "$root/etc/sysconfig/kvm-daemon")
out=$(in_root "$root" -U "${new[@]}")
[ "$(echo "$out" | tail -n 1)" = "calls: systemd-update-helper mark-restart-system-units $svc" ] \
  || fail "upgrade: $out"
[ "$(rpm --root "$root" --dbpath /var/lib/rpm -q kvm-daemon kvm-stats | tr '\n' ' ')" = \
  "kvm-daemon-$version-$((release + 1)).$arch kvm-stats-$version-$((release + 1)).$arch " ] || fail "upgrade: versions"
[ "$(cat "$root/etc/sysconfig/kvm-daemon")" = "$edited" ] || fail "upgrade changed the environment file"
[ ! -e "$root/etc/sysconfig/kvm-daemon.rpmnew" ] || fail "upgrade left an .rpmnew"
[ "$(grep '^kvm-daemon:' "$root/etc/passwd")" = "$passwd_then" ] || fail "upgrade changed the user"
# Erased: the daemon stopped and disabled; the edited configuration kept
# aside, the user kept, nothing else left.
out=$(in_root "$root" -e kvm-daemon kvm-stats)
[ "$(echo "$out" | tail -n 1)" = "calls: systemd-update-helper remove-system-units $svc" ] \
  || fail "erase: $out"
[ "$(cat "$root/etc/sysconfig/kvm-daemon.rpmsave")" = "$edited" ] || fail "erase: configuration not kept"
check_user "$root"
left=$(comm -13 <(echo "$before") <(files_of "$root") | grep -v -E '^\./etc/(passwd|group|shadow|gshadow)-?$|^\./etc/\.pwd\.lock$' || true)
[ "$left" = ./etc/sysconfig/kvm-daemon.rpmsave ] || fail "erase left: $left"
for dir in /usr/share/licenses/kvm-daemon /usr/share/licenses/kvm-stats; do
  [ ! -e "$root$dir" ] || fail "erase left $dir"
done

# Without systemd: nothing to enable, stop or restart; useradd makes the
# account. A kvm-daemon account made before as a login account is taken,
# with a warning.
root=$tmp/root-no-systemd
make_root "$root" no
out=$(in_root "$root" -i "${old[@]}")
[ "$(echo "$out" | tail -n 1)" = "calls: " ] || fail "install without systemd: $out"
check_user "$root"
out=$(in_root "$root" -U "${new[@]}")
[ "$(echo "$out" | tail -n 1)" = "calls: " ] || fail "upgrade without systemd: $out"
out=$(in_root "$root" -e kvm-daemon kvm-stats)
[ "$(echo "$out" | tail -n 1)" = "calls: " ] || fail "erase without systemd: $out"
sed -i '/^kvm-daemon:/d' "$root/etc/passwd" "$root/etc/group" "$root/etc/shadow" "$root/etc/gshadow"
printf 'kvm-daemon:x:1001:1001:someone:/home/kvm-daemon:/bin/bash\n' >>"$root/etc/passwd"
printf 'kvm-daemon:x:1001:\n' >>"$root/etc/group"
out=$(in_root "$root" -i "${old[@]}")
echo "$out" | grep -q 'warning: the existing account kvm-daemon is not a system account (uid 1001, home /home/kvm-daemon, shell /bin/bash)' \
  || fail "no warning about a login account: $out"
echo "RPM packaging checks passed"
