#!/usr/bin/env bash
# Each supported release's own parts, for real: roots of Debian 12 and 13
# (made by mmdebstrap from Debian's package registry, kept in a cache) take
# the built .debs and run kvm-daemon-snapshot with that release's virsh,
# libvirt library and libcurl against libvirt's test driver (the
# hostile-names host) and, when KVMD_HYPERVISOR_URI names one, the host's
# libvirt daemon through its socket: the domains' records equal this host's.
# Then this build's daemon and HTTP client run with Debian 11's libcurl 7.74
# loaded (standing in for Ubuntu 22.04's 7.81 and EL9's 7.76). Skipped, with
# a line saying so, where the registry cannot be reached.
# Usage: release_roots_test.sh SOURCE_DIR BUILD_DIR [--prepare]
#   --prepare: only make the cached roots (CI makes them in the background).
# KVMD_RELEASES_CACHE: where the roots are kept (default ~/.cache/kvm-daemon-releases);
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

# root_of SUITE PACKAGES: a tarball of the suite's root with the packages, made
# once (a new list of packages makes a new one).
root_of() {
  local suite=$1 packages=$2 tarball
  tarball=$cache/$suite-$(echo "$packages" | md5sum | cut -c1-8).tar
  if [ ! -s "$tarball" ]; then
    # mmdebstrap tells a tarball by its name's ending.
    mmdebstrap --quiet --variant=apt --include="$packages" "$suite" "$tarball.part.tar" "$mirror" >&2
    mv "$tarball.part.tar" "$tarball"
  fi
  echo "$tarball"
}
# The two releases' roots and Debian 11's libcurl with what it loads.
declare -A packages=(
  [bookworm]="libvirt-clients,libvirt0,libcurl4,adduser,ca-certificates"
  [trixie]="libvirt-clients,libvirt0,libcurl4t64,adduser,ca-certificates"
  [bullseye]="libcurl4"
)
declare -A tarballs=()
for suite in bookworm trixie bullseye; do
  tarballs[$suite]=$(root_of "$suite" "${packages[$suite]}")
done
[ "$prepare" != --prepare ] || exit 0

# This build's packages.
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
debs=$tmp/pkg

# records SNAPSHOT-OUTPUT: the domains' records, the parts that do not change
# from one run to the next on the same libvirt.
records() { jq -S '.metrics.kvm_details' "$1"; }

# This host's records: the built snapshot, without the statistics tool.
hostile=$src/tests/fixtures/kvm/hostile-host.xml
uris=("test://$hostile")
[ -z "${KVMD_HYPERVISOR_URI:-}" ] || uris+=("$KVMD_HYPERVISOR_URI")
for i in "${!uris[@]}"; do
  LIBVIRT_DEFAULT_URI=${uris[$i]} "$build/kvm-daemon-snapshot" >"$tmp/host-$i.json" 2>/dev/null \
    || fail "host snapshot of ${uris[$i]}"
done

for suite in bookworm trixie; do
  root=$tmp/$suite
  mkdir "$root"
  tar -xf "${tarballs[$suite]}" -C "$root"
  mkdir -p "$root/debs" "$root/fixtures"
  cp "$debs"/*.deb "$root/debs/"
  cp "$hostile" "$root/fixtures/"
  # In a mount namespace of its own: /proc, /dev and libvirt's sockets of
  # this host; the daemon's package first, alone (the snapshot then runs no
  # statistics tool, as on this host), the tool's after.
  unshare --mount --propagation private bash -c '
    set -e
    root=$1 n=$2
    shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    if [ -d /run/libvirt ]; then mkdir -p "$root/run/libvirt"; mount --bind /run/libvirt "$root/run/libvirt"; fi
    DEBIAN_FRONTEND=noninteractive chroot "$root" sh -c "dpkg -i /debs/kvm-daemon_*.deb" >"$root/install.log" 2>&1
    i=0
    for uri in "$@"; do
      [ $i = 0 ] && uri=test:///fixtures/${uri##*/}
      LIBVIRT_DEFAULT_URI=$uri chroot "$root" /usr/bin/kvm-daemon-snapshot >"$root/snapshot-$i.json" 2>/dev/null
      i=$((i + 1))
    done
    chroot "$root" sh -c "dpkg -i /debs/kvm-stats_*.deb" >>"$root/install.log" 2>&1
    LIBVIRT_DEFAULT_URI=test:///default chroot "$root" /usr/bin/kvm-stats >"$root/stats.json"
  ' sh "$root" "${#uris[@]}" "${uris[@]}" || fail "$suite: $(tail -n 5 "$root/install.log" 2>/dev/null)"
  for i in "${!uris[@]}"; do
    diff <(records "$tmp/host-$i.json") <(records "$root/snapshot-$i.json") >"$tmp/diff" \
      || fail "$suite: records of ${uris[$i]} differ from this host's: $(head -n 20 "$tmp/diff")"
  done
  grep -q '"vm":"test","status":"OK"' "$root/stats.json" || fail "$suite: kvm-stats gives no document"
  grep -q '^kvm-daemon:' "$root/etc/passwd" || fail "$suite: no user kvm-daemon"
  echo "$suite: $(chroot "$root" dpkg-query -W -f='libvirt ${Version}' libvirt0), records equal for ${#uris[@]} libvirt(s)"
done

# Debian 11's libcurl and the libraries it loads, without its C and C++
# runtimes (this build needs newer ones), first on LD_LIBRARY_PATH; every
# symbol bound at start (LD_BIND_NOW), so that one the old library lacks
# shows at once.
old=$tmp/bullseye
mkdir "$old" "$tmp/libs"
tar -xf "${tarballs[bullseye]}" -C "$old"
for lib in "$old"/usr/lib/x86_64-linux-gnu/*.so.*; do
  case ${lib##*/} in
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | libresolv.so.* | ld-linux* | \
      libstdc++.so.* | libgcc_s.so.* | libnss_* | libutil.so.* | libanl.so.*) ;;
    *) ln -s "$lib" "$tmp/libs/" ;;
  esac
done
export LD_LIBRARY_PATH=$tmp/libs LD_BIND_NOW=1
# The HTTP client's own tests with the old library: requests, redirects,
# schemes refused, TLS. The texts of URLs that do not parse are libcurl's
# own from 7.80 on, so that one test is left out.
"$build/kvmd_unit_tests" --gtest_brief=1 --gtest_filter='HttpClient*:HttpsTrust*:-HttpClientTest.NoAnswer' \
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
echo "Debian 11's libcurl $(readlink -f "$tmp/libs/libcurl.so.4" | sed 's/.*\.so\.//'): HTTP client tests and heartbeats pass"
echo "release roots checks passed"
