#!/usr/bin/env bash
# Fails when a folder includes from a folder above it (or from a peer).
# The stack, lowest first; folders on one line are peers and may not include
# each other:
#   common                             shared by both programs
#   json  schema                       shared by both programs: the JSON writer,
#                                      the statistics document both programs read
#   kvm-daemon/wire                    what goes on the wire
#   kvm-daemon/host  kvm-daemon/kvm
#   kvm-daemon/main  kvm-stats         programs and what wires them together
# kvm-stats is a program of its own: it includes nothing from kvm-daemon/
# (its tests may, to read its document back with the daemon's reader).
# Tests, fakes and benchmarks under tests/ may include anything.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

level() {
  case "$1" in
    common) echo 0 ;;
    json | schema) echo 1 ;;
    kvm-daemon/wire) echo 2 ;;
    kvm-daemon/host | kvm-daemon/kvm) echo 3 ;;
    kvm-daemon/main | kvm-stats) echo 4 ;;
    *) echo "" ;;
  esac
}

bad=0
while IFS= read -r file; do
  from=$(dirname "$file")
  from_level=$(level "$from")
  if [ -z "$from_level" ]; then
    echo "layers: $file is in a folder outside the stack ($from)"
    bad=1
    continue
  fi
  while IFS= read -r inc; do
    to=$(dirname "$inc")
    [ "$to" = "$from" ] && continue
    to_level=$(level "$to")
    if [ "$from" = kvm-stats ] && [[ "$to" == kvm-daemon* ]] && [[ "$file" != *_test.cc ]]; then
      echo "layers: $file includes $inc, but kvm-stats includes nothing of the daemon's"
      bad=1
    elif [ -z "$to_level" ] || [ "$to_level" -ge "$from_level" ]; then
      echo "layers: $file includes $inc, which is not below $from"
      bad=1
    fi
  done < <(sed -n -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"((common|json|schema|kvm-daemon|kvm-stats)\/[^"]+)".*/\1/p' "$file")
done < <(find common json schema kvm-daemon kvm-stats \( -name "*.h" -o -name "*.cc" \) -not -name "*_bench.cc" 2>/dev/null | sort)

if [ "$bad" -ne 0 ]; then
  echo "layers: includes must point down the stack (see the top of scripts/check_layers.sh)"
  exit 1
fi
echo "layers: every include points down the stack"
