#!/usr/bin/env bash
# Each supported release's own parts, for real: roots of Debian 12 and 13
# (made by mmdebstrap from Debian's package registry, kept in a cache) take
# the built .debs and run kvm-daemon-snapshot with that release's virsh,
# libvirt library and libcurl against libvirt's test driver (the
# hostile-names host) and, when KVMD_HYPERVISOR_URI names one, the host's
# libvirt daemon through its socket: the domains' records equal this host's.
# Then this build's daemon and HTTP client run with Debian 11's libcurl 7.74
# loaded (standing in for Ubuntu 22.04's 7.81 and EL9's 7.76). Last, the
# last release's .debs in a Debian 12 root, the key set as an operator sets
# it, are upgraded to this build's by apt-get with no terminal. Skipped, with
# a line saying so, where the registry cannot be reached.
# Usage: release_roots_test.sh SOURCE_DIR BUILD_DIR [--prepare]
#   --prepare: only make the cached roots and the last release's .debs (CI
#   makes them in the background).
# KVMD_RELEASES_CACHE: where the roots and the last release's .debs are kept
# (default ~/.cache/kvm-daemon-releases);
# KVMD_DEBIAN_MIRROR: the registry (default http://deb.debian.org/debian).
set -euo pipefail
src=$1
build=$2
prepare=${3:-}
cache=${KVMD_RELEASES_CACHE:-$HOME/.cache/kvm-daemon-releases}
mirror=${KVMD_DEBIAN_MIRROR:-http://deb.debian.org/debian}
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v mmdebstrap >/dev/null || fail "mmdebstrap is not installed (scripts/packages.sh lists it)"
if ! curl -fsS --max-time 20 -o /dev/null "$mirror/dists/bookworm/Release" 2>/dev/null; then
  echo "SKIP: Debian's package registry ($mirror) is unreachable; the release roots are not built"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$cache"

# The two releases' roots, with what the daemon's package depends on (dpkg
# -i installs nothing more), and Debian 11's libcurl with what it loads, and
# its adduser (3.118, as Ubuntu 22.04's); Debian 12's with systemd, whose
# units the upgraded unit is verified against.
declare -A packages=(
  [bookworm]="libvirt-clients,libvirt0,libcurl4,adduser,ca-certificates,systemd,procps,bc,iproute2"
  [trixie]="libvirt-clients,libvirt0,libcurl4t64,adduser,ca-certificates,procps,bc,iproute2"
  [bullseye]="libcurl4,adduser,passwd"
)
# tarball_of SUITE: where the suite's root is kept, a tarball made once (a new
# list of packages makes a new one).
tarball_of() { echo "$cache/$1-$(echo "${packages[$1]}" | md5sum | cut -c1-8).tar"; }
make_root() {
  local tarball
  tarball=$(tarball_of "$1")
  [ ! -s "$tarball" ] || return 0
  # mmdebstrap tells a tarball by its name's ending.
  mmdebstrap --quiet --variant=apt --include="${packages[$1]}" "$1" "$tarball.part.tar" "$mirror"
  mv "$tarball.part.tar" "$tarball"
}

# The release operators run: its .debs, built once from its commit as the
# packages are (Release, the programs alone) and kept by the commit's hash.
last_release=120dbab4efde493bf3d35b461cb376dceb5c6f7d
last_debs=$cache/debs-$last_release
last_release_debs() {
  [ ! -d "$last_debs" ] || return 0
  # A clone without it (a shallow one) cannot make them: the upgrade is
  # skipped, said so below, and the rest of the test runs.
  git -C "$src" cat-file -e "$last_release^{commit}" 2>/dev/null || return 0
  (
    work=$tmp/last-release
    git -C "$src" worktree add --quiet --detach "$work/src" "$last_release"
    trap 'git -C "$src" worktree remove --force "$work/src"' EXIT
    cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DKVMD_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
    nice -n 19 cmake --build "$work/build" -j2 >"$work/build.log" 2>&1 \
      || { tail -n 30 "$work/build.log" >&2; exit 1; }
    (cd "$work/build" && cpack -G DEB -B "$work/pkg" >/dev/null)
    mkdir "$last_debs.part"
    mv "$work"/pkg/*.deb "$last_debs.part/"
    mv "$last_debs.part" "$last_debs"
  ) || { rm -rf "$last_debs.part"; fail "building the last release's .debs"; }
}

# All made at once (the roots mostly wait on the registry), each in the
# background with its output kept.
declare -A making=()
for suite in bookworm trixie bullseye; do
  make_root "$suite" >"$tmp/making-$suite.log" 2>&1 &
  making[$suite]=$!
done
last_release_debs >"$tmp/making-last-release.log" 2>&1 &
making[last-release]=$!
for what in "${!making[@]}"; do
  wait "${making[$what]}" || fail "making $what: $(tail -n 20 "$tmp/making-$what.log")"
done
[ "$prepare" != --prepare ] || exit 0

# This build's packages.
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
debs=$tmp/pkg

# records SNAPSHOT-OUTPUT: the domains' records, the parts that do not change
# from one run to the next on the same libvirt: the counters, rates and shares
# (cpu_*, disk_*, net_*, *_usage) go, since they move between two runs (the
# test driver's CPU time is the clock's).
records() {
  jq -S '.metrics.kvm_details | map(with_entries(select(.key | test("^(cpu|disk|net)_|_usage$") | not)))' "$1"
}

# in_root ROOT COMMAND: runs the shell command in the root, in a mount
# namespace of its own with /proc, /dev and this host's libvirt sockets, and
# in a session of its own (no controlling terminal).
in_root() {
  unshare --mount --propagation private bash -c '
    root=$1
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" || exit 1
    if [ -d /run/libvirt ]; then
      mkdir -p "$root/run/libvirt" && mount --bind /run/libvirt "$root/run/libvirt" || exit 1
    fi
    exec setsid --wait chroot "$root" sh -c "$2"' sh "$@"
}

# This host's records: the built snapshot, without the statistics tool.
hostile=$src/tests/fixtures/kvm/hostile-host.xml
uris=("test://$hostile")
[ -z "${KVMD_HYPERVISOR_URI:-}" ] || uris+=("$KVMD_HYPERVISOR_URI")
for i in "${!uris[@]}"; do
  LIBVIRT_DEFAULT_URI=${uris[$i]} "$build/kvm-daemon-snapshot" >"$tmp/host-$i.json" 2>"$tmp/host-$i.err" \
    || fail "host snapshot of ${uris[$i]}"
done

for suite in bookworm trixie; do
  root=$tmp/$suite
  mkdir "$root"
  tar -xf "$(tarball_of "$suite")" -C "$root"
  mkdir -p "$root/debs" "$root/fixtures"
  cp "$debs"/*.deb "$root/debs/"
  cp "$hostile" "$root/fixtures/"
  # The daemon's package first, alone (the snapshot then runs no statistics
  # tool, as on this host), the tool's after.
  DEBIAN_FRONTEND=noninteractive in_root "$root" 'dpkg -i /debs/kvm-daemon_*.deb' >"$root/install.log" 2>&1 \
    || fail "$suite: installing kvm-daemon: $(tail -n 5 "$root/install.log")"
  for i in "${!uris[@]}"; do
    uri=${uris[$i]}
    [ "$i" != 0 ] || uri=test:///fixtures/${hostile##*/}
    LIBVIRT_DEFAULT_URI=$uri in_root "$root" /usr/bin/kvm-daemon-snapshot >"$root/snapshot-$i.json" 2>"$root/snapshot.err" \
      || fail "$suite: snapshot of $uri: $(tail -n 5 "$root/snapshot.err")"
    diff <(records "$tmp/host-$i.json") <(records "$root/snapshot-$i.json") >"$tmp/diff" \
      || fail "$suite: records of ${uris[$i]} differ from this host's: $(head -n 20 "$tmp/diff")"
    # Every host probe's program is there: no figure fell back to 0 that did
    # not on this host too.
    probes_failed() { grep -o 'Could not get [a-zA-Z ]*' "$1" | sort -u || true; }
    [ "$(probes_failed "$root/snapshot.err")" = "$(probes_failed "$tmp/host-$i.err")" ] \
      || fail "$suite: host probes failed: $(grep 'Could not get' "$root/snapshot.err")"
  done
  DEBIAN_FRONTEND=noninteractive in_root "$root" 'dpkg -i /debs/kvm-stats_*.deb' >>"$root/install.log" 2>&1 \
    || fail "$suite: installing kvm-stats: $(tail -n 5 "$root/install.log")"
  LIBVIRT_DEFAULT_URI=test:///default in_root "$root" /usr/bin/kvm-stats >"$root/stats.json" \
    || fail "$suite: kvm-stats failed"
  grep -q '"vm":"test","status":"OK"' "$root/stats.json" || fail "$suite: kvm-stats gives no document"
  grep -q '^kvm-daemon:' "$root/etc/passwd" || fail "$suite: no user kvm-daemon"
  echo "$suite: $(chroot "$root" dpkg-query -W -f='libvirt ${Version}' libvirt0), records equal for ${#uris[@]} libvirt(s)"
  rm -rf "$root"
done

# The maintainer scripts with Debian 11's adduser and its other tools (the
# oldest any supported release ships: Ubuntu 22.04 has the same adduser
# 3.118): the package is installed there with its library dependencies
# forced (its programs need a newer glibc), configured, and makes the
# daemon's account; then removed and purged.
root=$tmp/bullseye-scripts
mkdir "$root" "$root/debs"
tar -xf "$(tarball_of bullseye)" -C "$root"
cp "$debs"/kvm-daemon_*.deb "$root/debs/"
in_root "$root" 'dpkg --force-depends -i /debs/kvm-daemon_*.deb' </dev/null >"$tmp/bullseye.log" 2>&1 \
  || fail "bullseye: installing kvm-daemon: $(tail -n 15 "$tmp/bullseye.log")"
[ "$(chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}' kvm-daemon | tr -d ' ')" = ii ] \
  || fail "bullseye: kvm-daemon not configured: $(tail -n 15 "$tmp/bullseye.log")"
line=$(grep '^kvm-daemon:' "$root/etc/passwd") || fail "bullseye: no user kvm-daemon: $(tail -n 15 "$tmp/bullseye.log")"
IFS=: read -r _ _ uid gid gecos home shell <<<"$line"
[ "$uid" -lt 1000 ] && [ "${gecos%%,*}" = kvm-daemon ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] \
  && grep -q "^kvm-daemon:[^:]*:$gid:" "$root/etc/group" || fail "bullseye: user kvm-daemon is $line"
in_root "$root" 'dpkg --force-depends --purge kvm-daemon' </dev/null >>"$tmp/bullseye.log" 2>&1 \
  || fail "bullseye: purging kvm-daemon: $(tail -n 15 "$tmp/bullseye.log")"
echo "bullseye: adduser $(chroot "$root" dpkg-query -W -f='${Version}' adduser): the maintainer scripts install, make the user, purge"
rm -rf "$root"

# Debian 11's libcurl and the libraries it loads, without its C and C++
# runtimes (this build needs newer ones), first on LD_LIBRARY_PATH; every
# symbol bound at start (LD_BIND_NOW), so that one the old library lacks
# shows at once.
old=$tmp/bullseye
mkdir "$old" "$tmp/libs"
tar -xf "$(tarball_of bullseye)" -C "$old"
for lib in "$old"/usr/lib/x86_64-linux-gnu/*.so.*; do
  case ${lib##*/} in
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | libresolv.so.* | ld-linux* | \
      libstdc++.so.* | libgcc_s.so.* | libnss_* | libutil.so.* | libanl.so.*) ;;
    *) ln -s "$lib" "$tmp/libs/" ;;
  esac
done
export LD_LIBRARY_PATH=$tmp/libs LD_BIND_NOW=1
# The HTTP client's own tests with the old library: requests, redirects,
# schemes refused, TLS. Left out are those that expect libcurl's own words
# or limits of a newer one: the texts of URLs that do not parse (7.80), of a
# missing CA bundle and of a connection reset once the request is read, and
# the 300 KB cap on an answer's whole header (7.88; an older libcurl caps
# each header line alone, the request's time limit the rest).
old_curl_skips=HttpClientTest.NoAnswer:HttpsTrustTest.PrivateCAFromABundleOrAHashedDirectory
old_curl_skips+=:HttpClientTest.EveryRequestStartsCleanWhateverThePreviousOneLeft:HttpClientTest.AnswerHeaderTooLarge
"$build/kvmd_unit_tests" --gtest_brief=1 --gtest_filter="HttpClient*:HttpsTrust*:ProtocolOptions*:-$old_curl_skips" \
  >"$tmp/unit.log" 2>&1 || fail "HTTP client with Debian 11's libcurl: $(tail -n 30 "$tmp/unit.log")"
# The daemon itself: it starts, and its heartbeats reach a loopback panel.
python3 - "$build/kvm-daemon" <<'PANEL' || fail "daemon with Debian 11's libcurl"
import http.server, os, subprocess, sys, threading
got = threading.Event()
class Panel(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
        got.set()
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Panel)
threading.Thread(target=server.serve_forever, daemon=True).start()
env = dict(os.environ, PANEL_URL="http://127.0.0.1:%d" % server.server_port, REPORTING_KEY="k",
           HEARTBEAT_INTERVAL_SECONDS="1", LIBVIRT_DEFAULT_URI="test:///default")
daemon = subprocess.Popen([sys.argv[1]], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
ok = got.wait(120)
daemon.terminate()
err = daemon.communicate()[1].decode(errors="replace")
if not ok:
    sys.exit("no heartbeat reached the panel: " + err[-2000:])
PANEL
grep -q 'libcurl.so.4 => '"$tmp/libs" <(ldd "$build/kvm-daemon") || fail "Debian 11's libcurl was not the one loaded"
echo "Debian 11's libcurl $(chroot "$old" dpkg-query -W -f='${Version}' libcurl4): HTTP client tests and heartbeats pass"
unset LD_LIBRARY_PATH LD_BIND_NOW

# Upgrades that need nobody: the last release's packages in a Debian 12 root,
# the key and panel set in the environment file as an operator sets them,
# then this build's packages by apt-get -y with no terminal (standard input
# /dev/null, no controlling terminal): it completes, asks nothing, keeps the
# edited file, and leaves the daemon's user and a unit that can start.
if [ ! -d "$last_debs" ]; then
  echo "SKIP: upgrade from the last release: its commit $last_release is not in this clone (a shallow one?)"
  exit 0
fi
root=$tmp/upgrade
mkdir "$root"
tar -xf "$(tarball_of bookworm)" -C "$root"
mkdir "$root/old" "$root/new"
cp "$last_debs"/*.deb "$root/old/"
cp "$debs"/*.deb "$root/new/"
in_root "$root" 'apt-get install -y ./old/*.deb' </dev/null >"$tmp/old.log" 2>&1 \
  || fail "upgrade: installing the last release: $(tail -n 10 "$tmp/old.log")"
old_version=$(chroot "$root" dpkg-query -W -f='${Version}' kvm-daemon)
env_file=$root/etc/default/kvm-daemon
sed -i -e 's|^PANEL_URL=.*|PANEL_URL=https://panel.example.net|' \
  -e 's|^REPORTING_KEY=$|REPORTING_KEY=operator-set-key|' "$env_file"
grep -qx 'REPORTING_KEY=operator-set-key' "$env_file" || fail "upgrade: the last release's file has no empty REPORTING_KEY="
cp -p "$env_file" "$tmp/edited"
status=0
in_root "$root" 'apt-get install -y ./new/*.deb' </dev/null >"$tmp/new.log" 2>&1 || status=$?
states=$(chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}${Version}\n' kvm-daemon kvm-stats | tr -s ' ' | sort -u)
new_version=$(dpkg-deb -f "$(ls "$debs"/kvm-daemon_*.deb)" Version)
[ "$status" = 0 ] && [ "$states" = "ii $new_version" ] \
  || fail "upgrade from $old_version: apt-get exit status $status, packages $(echo $states): $(tail -n 15 "$tmp/new.log")"
! grep -q 'Configuration file' "$tmp/new.log" || fail "upgrade: dpkg asked about a configuration file: $(cat "$tmp/new.log")"
cmp -s "$tmp/edited" "$env_file" || fail "upgrade: the edited environment file changed"
[ "$(stat -c '%a %U' "$env_file")" = "600 root" ] || fail "upgrade: environment file mode $(stat -c '%a %U' "$env_file")"
! ls "$env_file".dpkg-* >/dev/null 2>&1 || fail "upgrade: dpkg left $(ls "$env_file".dpkg-*)"
# The unit as systemd reads it in that root: its program, its user and its
# environment file there.
unit=$root/lib/systemd/system/kvm-daemon.service
user=$(sed -n 's/^User=//p' "$unit")
[ -n "$user" ] && grep -q "^$user:" "$root/etc/passwd" || fail "upgrade: the unit's user '$user' is not in the root's passwd"
[ -f "$root$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")" ] || fail "upgrade: the unit's environment file is missing"
systemd-analyze --root="$root" --man=no verify /lib/systemd/system/kvm-daemon.service >"$tmp/verify.log" 2>&1 \
  || fail "upgrade: systemd-analyze verify: $(cat "$tmp/verify.log")"
chroot "$root" /usr/bin/kvm-daemon --version >/dev/null || fail "upgrade: the installed daemon does not run"
echo "upgrade from $old_version to $new_version without a terminal: completed, environment file kept, user $user, unit verified"
echo "release roots checks passed"
