# Sourced by every script under scripts/ but five that stand alone: the
# package helper it brings in (packages.sh), check_layers.sh (a folder to
# check as its argument), check_abi.sh and check_hardening.sh (the programs to
# check as their arguments) and demo_run.sh (a build folder as its argument,
# named from the caller's folder). It moves to the project's root, brings in
# the package helper, and configures build folders one way.
#
#   . "$(dirname "$0")/lib.sh"
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/packages.sh

jobs=$(nproc)

# configure_build DIR [CMAKE ARGS...]: the one configuration every script
# builds from: optimised with debug lines, installing under /usr, quiet.
configure_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
}

# clang_concepts_flags CXX: the flags by which clang 16 compiles the daemon's
# std::expected. Clang 16 implements what libstdc++'s <expected> relies on
# (conditionally trivial special members), but announces __cpp_concepts as
# 201907 until clang 19, which hides the header. Announce the full level
# where needed; nothing for a compiler that announces it.
clang_concepts_flags() {
  local concepts
  concepts=$(echo | "$1" -std=c++2b -dM -E -x c++ - | awk '$2 == "__cpp_concepts" {print $3}')
  if [ "${concepts%L}" -lt 202002 ]; then
    echo "-U__cpp_concepts -D__cpp_concepts=202002L"
  fi
}

# configure_asan_build: build-asan, the one tree of AddressSanitizer with
# UndefinedBehaviorSanitizer: clang 16, whose libFuzzer the fuzz targets need
# (scripts/fuzz.sh builds them here) and whose sanitizers run the whole suite
# (scripts/sanitizers.sh). Undefined behaviour stops a run like a crash. Sets
# asan_build.
configure_asan_build() {
  asan_build=build-asan
  # libFuzzer comes with clang. The daemon needs std::expected, which GCC 12's
  # library only declares for a compiler announcing C++20 concepts in full;
  # clang 14 cannot compile it, clang 16 can (clang_concepts_flags).
  ensure_packages clang-16 libclang-rt-16-dev
  local cxx=clang++-16 concepts_flags
  concepts_flags=$(clang_concepts_flags "$cxx")
  # -O1 with line tables builds a quarter faster than -O2 -g and runs as
  # fast; the tests themselves at -O0; assertions stay on. The benchmarks
  # are left out: they measure, they check nothing.
  local sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
  configure_build "$asan_build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only" \
    -DKVMD_FUZZ=ON -DKVMD_TEST_COMPILE_OPTIONS=-O0 -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DKVMD_HARDENING=OFF \
    -DCMAKE_CXX_FLAGS="$concepts_flags $sanitize -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize"
}

# The sanitizers' run-time settings, for the suite and the fuzz targets alike:
# the first report ends the run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The suppressions cover libvirt and GLib, which the statistics tool links.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"

# start_work: a temporary folder in $work and a list of background processes
# in $pids, both gone (the processes killed and reaped) when the script exits.
start_work() {
  work=$(mktemp -d)
  pids=()
  trap _stop_work EXIT
}
_stop_work() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# The machine's load, printed beside figures: taken while other work runs,
# they are worth less.
load() { cut -d' ' -f1-3 /proc/loadavg; }

# test_driver_host N [mixed]: a host of N domains for libvirt's test driver on
# standard output, each running with a disk, an interface and a balloon; with
# "mixed", every tenth is paused and every tenth shut off. Each has a UUID of
# its own: the test driver would otherwise make up new ones on every virsh
# run, and the daemon looks domains up by UUID.
test_driver_host() {
  local domains=$1 mixed=${2:-} i state
  echo "<node>"
  for i in $(seq 1 "$domains"); do
    state=1
    if [ "$mixed" = mixed ]; then
      case $((i % 10)) in
        8) state=3 ;;
        9) state=5 ;;
      esac
    fi
    cat <<XML
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>
    <name>vm$i</name>
    <uuid>$(printf '7e570000-0000-4000-8000-%012d' "$i")</uuid>
    <memory unit='KiB'>1048576</memory>
    <vcpu>2</vcpu>
    <os><type arch='x86_64'>hvm</type></os>
    <devices>
      <disk type='file' device='disk'>
        <source file='/guest/vm$i.img'/>
        <target dev='vda' bus='virtio'/>
      </disk>
      <interface type='network'>
        <mac address='52:54:00:00:$(printf '%02x:%02x' $((i / 256 % 256)) $((i % 256)))'/>
        <source network='default'/>
        <target dev='vnet$i'/>
      </interface>
      <memballoon model='virtio'/>
    </devices>
    <test:runstate>$state</test:runstate>
  </domain>
XML
  done
  echo "</node>"
}

# libvirt_daemon_pids: the running libvirt daemons (libvirtd, or the modular
# virtqemud), one number a line. pgrep matches a pattern against at most the
# 15 characters of a process name that the kernel keeps, and refuses a longer
# pattern outright, so each name is asked on its own.
libvirt_daemon_pids() {
  local name
  for name in libvirtd virtqemud; do
    pgrep -x "$name" || true
  done
}

# libvirt_daemon_cpu: CPU seconds the running libvirt daemons have used so
# far, read from /proc/PID/stat; 0 when none runs.
libvirt_daemon_cpu() {
  local pid total=0 hz
  hz=$(getconf CLK_TCK)
  for pid in $(libvirt_daemon_pids); do
    total=$(awk -v t="$total" -v hz="$hz" '{ sub(/^.*\) /, ""); printf "%.3f", t + ($12 + $13) / hz }' \
      "/proc/$pid/stat" 2>/dev/null || echo "$total")
  done
  echo "$total"
}

# collector_cycle BUILD MODE: one KVM collection cycle of kvmd_bench on the
# connection LIBVIRT_DEFAULT_URI names, MODE "batched" or "by-run", printed as
# "WALL CPU DAEMON" in seconds: the cycle's wall time, the CPU of the bench
# process and of every child it ran (the rusage bash's `time` reads), and what
# the libvirt daemon spent meanwhile.
collector_cycle() {
  local build=$1 by_run=0 before after times csv
  [ "$2" = by-run ] && by_run=1
  before=$(libvirt_daemon_cpu)
  csv=$(mktemp)
  times=$({ TIMEFORMAT='%U %S'; time KVMD_BENCH_RUN_BY_RUN=$by_run "$build/kvmd_bench" \
    --benchmark_filter='^BM_CollectorCycle/' --benchmark_format=csv >"$csv" 2>/dev/null; } 2>&1)
  after=$(libvirt_daemon_cpu)
  if grep -q '"ERROR OCCURRED' "$csv" || ! grep -q '^"\?BM_CollectorCycle' "$csv"; then
    cat "$csv" >&2
    rm -f "$csv"
    return 1
  fi
  awk -F, -v t="$times" -v b="$before" -v a="$after" '$1 ~ /BM_CollectorCycle/ {
    split(t, u, " "); printf "%.3f %.3f %.3f\n", $3 / 1000, u[1] + u[2], a - b }' "$csv"
  rm -f "$csv"
}
