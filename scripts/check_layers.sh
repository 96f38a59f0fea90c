#!/usr/bin/env bash
# Fails when a folder includes from a folder above it (or from a peer), or
# when files include each other in a circle (a.h and a.cc count as one file).
# The stack, lowest first; folders on one line are peers and may not include
# each other:
#   common                             shared by both programs
#   json  schema                       shared by both programs: the JSON writer,
#                                      the statistics document both programs read
#   kvm-daemon/runner                  the daemon's process runner
#   kvm-daemon/records                 the records every daemon folder fills or reads
#   kvm-daemon/virsh                   libvirt's client as the daemon runs it: calls,
#                                      batches, the kept session
#   kvm-daemon/wire  kvm-daemon/host  kvm-daemon/kvm
#                                      what goes on the wire, the host's figures,
#                                      the domains' records
#   kvm-daemon/main  kvm-stats         programs and what wires them together
# kvm-stats is a program of its own: it includes nothing from kvm-daemon/
# (its tests may, to read its document back with the daemon's reader).
# Tests, fakes and benchmarks under tests/ may include anything.
#
# The build enforces most of this itself (CMakeLists.txt): one library per
# folder, linking only the folders below it, and an include root per library
# holding its own folder alone, so a use or an include up the stack or across
# to a peer fails to link or to compile. This script stays for what the build
# cannot see, and runs without a build: files that include each other in a
# circle within a folder; a header that no file of its own folder compiles
# (all of kvm-daemon/records/, which is headers only), whose includes are
# resolved only in the higher folder that includes it; and the same stack for
# a tree that is not built.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

level() {
  case "$1" in
    common) echo 0 ;;
    json | schema) echo 1 ;;
    kvm-daemon/runner) echo 2 ;;
    kvm-daemon/records) echo 3 ;;
    kvm-daemon/virsh) echo 4 ;;
    kvm-daemon/wire | kvm-daemon/host | kvm-daemon/kvm) echo 5 ;;
    kvm-daemon/main | kvm-stats) echo 6 ;;
    *) echo "" ;;
  esac
}

bad=0
# "from to" per include between files, each named without its extension.
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r file; do
  from=$(dirname "$file")
  from_level=$(level "$from")
  if [ -z "$from_level" ]; then
    echo "layers: $file is in a folder outside the stack ($from)"
    bad=1
    continue
  fi
  while IFS= read -r inc; do
    echo "${file%.*} ${inc%.*}" >>"$edges"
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

# tsort names the files of every circle it meets on standard error.
if ! loops=$(awk '$1 != $2' "$edges" | tsort 2>&1 >/dev/null); then
  echo "layers: files include each other in a circle:"
  echo "$loops" | sed -n '/input contains a loop/d; s/^tsort: /  /p'
  bad=1
fi

if [ "$bad" -ne 0 ]; then
  echo "layers: includes must point down the stack, in no circle (see the top of scripts/check_layers.sh)"
  exit 1
fi
echo "layers: every include points down the stack, and no files include each other"
