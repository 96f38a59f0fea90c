#!/usr/bin/env bash
# Checks that programs are built as Debian and the EL family build their
# packages: position-independent (PIE), the relocations read-only after
# start (GNU_RELRO) with every symbol bound at start (BIND_NOW, FLAGS_1 NOW),
# the stack protector (__stack_chk_fail) and fortified calls (*_chk).
# Usage: check_hardening.sh [--no-fortified-calls NAME]... PROGRAM...
#   --no-fortified-calls NAME: the program of that name makes no call that
#   fortify can check (none whose buffer's size the compiler knows: the
#   statistics tool's copies are all the C++ library's, of sizes known at
#   run time only), so it has no *_chk call; the rest is checked.
set -euo pipefail
declare -A unfortified=()
while [ "${1:-}" = --no-fortified-calls ]; do
  unfortified[$2]=1
  shift 2
done
[ $# -gt 0 ] || { echo "usage: $0 [--no-fortified-calls NAME]... PROGRAM..." >&2; exit 2; }
failed=0
for program in "$@"; do
  missing=()
  dynamic=$(readelf -d "$program")
  grep -Eq '\(FLAGS_1\) +Flags: .*\bNOW\b' <<<"$dynamic" || missing+=("FLAGS_1 NOW")
  grep -Eq '\(BIND_NOW\)|\(FLAGS\) +.*\bBIND_NOW\b' <<<"$dynamic" || missing+=(BIND_NOW)
  grep -Eq '\(FLAGS_1\) +Flags: .*\bPIE\b' <<<"$dynamic" || missing+=(PIE)
  readelf -lW "$program" | grep -q 'GNU_RELRO' || missing+=(GNU_RELRO)
  symbols=$(nm -D --undefined-only "$program" | awk '{print $NF}')
  grep -q '^__stack_chk_fail' <<<"$symbols" || missing+=(__stack_chk_fail)
  [ -n "${unfortified[$(basename "$program")]:-}" ] || grep -Eq '^__[a-z_0-9]+_chk(@|$)' <<<"$symbols" \
    || missing+=("*_chk")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL: $program lacks: ${missing[*]}" >&2
    failed=1
  else
    fortified=fortified
    [ -z "${unfortified[$(basename "$program")]:-}" ] || fortified="no call fortify can check"
    echo "$(basename "$program"): PIE, full RELRO, BIND_NOW, stack protector, $fortified"
  fi
done
exit "$failed"
