#!/usr/bin/env bash
# The RPM packages, as a packager of the EL family makes them: a tarball of
# the tree (the files git tracks or would, as they are in the work tree, every time
# the commit's), the source RPM of it and the build's configured
# kvm-daemon-rpm, then the binary RPMs rebuilt from that source RPM.
# Usage: make-rpms.sh SOURCE_DIR BUILD_DIR TOPDIR [RELEASE]
#   RELEASE: another release than the build's (the RPM test's newer build).
# Environment: SOURCE_DATE_EPOCH (the commit's time), KVMD_PACKAGE_REFUSAL
# (why this build makes no package, if it makes none), KVMD_COMPILER_LAUNCHER
# (the build's compiler launcher, such as ccache, used by the rebuild too).
set -euo pipefail
src=$1
build=$2
topdir=$3
release=${4:-}
if [ -n "${KVMD_PACKAGE_REFUSAL:-}" ]; then
  echo "no packages: $KVMD_PACKAGE_REFUSAL" >&2
  exit 1
fi
: "${SOURCE_DATE_EPOCH:?give the time of the commit}"
spec=$build/packaging/rpm/kvm-daemon-rpm
version=$(sed -n 's/^Version: *//p' "$spec")
mkdir -p "$topdir/SOURCES" "$topdir/SPECS"
if [ -n "$release" ]; then
  sed -e "s/^Release: .*/Release:        $release/" \
    -e "/^%changelog/,\$s/ - $version-[0-9]*\$/ - $version-$release/" "$spec" >"$topdir/SPECS/kvm-daemon.spec"
else
  cp "$spec" "$topdir/SPECS/kvm-daemon.spec"
fi
git -C "$src" ls-files -z --cached --others --exclude-standard | tar -C "$src" --null -T - --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
  --owner=0 --group=0 --numeric-owner --mode=u+w,go-w --transform "s,^,kvm-daemon-$version/," -cf - \
  | gzip -9n >"$topdir/SOURCES/kvm-daemon-$version.tar.gz"

# What the EL family's own macro packages define and Debian's rpm lacks or
# defines otherwise: systemd's folders, licence and documentation folders
# named by the package alone, and the debuginfo package made in %install.
# The packager is the builder's to name (a build system sets it), never the
# spec file's.
defines=(--define "_topdir $topdir" --define "packager kvm-daemon developers <kvm-daemon@example.org>"
  --define "_unitdir /usr/lib/systemd/system" --define "_sysusersdir /usr/lib/sysusers.d"
  --define "_docdir_fmt %%{NAME}"
  --define "_enable_debug_packages 1"
  --define "install %{?_enable_debug_packages:%{?buildsubdir:%{debug_package}}}%%install")
[ -z "${KVMD_COMPILER_LAUNCHER:-}" ] \
  || defines+=(--define "kvmd_cmake_args -DCMAKE_CXX_COMPILER_LAUNCHER=$KVMD_COMPILER_LAUNCHER")
# The build requirements are the EL family's packages: Debian's rpm database
# knows none of them.
rpmbuild -bs --quiet --nodeps "${defines[@]}" "$topdir/SPECS/kvm-daemon.spec" >/dev/null
srpm=$(ls -t "$topdir"/SRPMS/kvm-daemon-"$version"-*.src.rpm | head -n 1)
rpmbuild --rebuild --quiet --nodeps "${defines[@]}" "$srpm" >"$topdir/rebuild.log" 2>&1 \
  || { tail -n 40 "$topdir/rebuild.log" >&2; exit 1; }
echo "$srpm"
ls "$topdir"/RPMS/*/*.rpm
