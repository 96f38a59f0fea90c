#!/usr/bin/env bash
# Checks that the shipped programs need no symbol version above what every
# supported release provides (packaging/abi-baselines.txt): the highest
# GLIBC_, GLIBCXX_, CXXABI_ and LIBVIRT_ versions they reference, and
# libcurl's tags. Prints what each program needs.
# Usage: check_abi.sh PROGRAM...   (built with the packages' configuration)
set -euo pipefail
table=$(dirname "$0")/../packaging/abi-baselines.txt
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
families=(GLIBC GLIBCXX CXXABI CURL LIBVIRT)

# highest VERSION...: the highest by version order.
highest() { printf '%s\n' "$@" | sort -V | tail -n 1; }

# The ceiling of each numbered family: the lowest of the checked releases.
declare -A ceiling=() ceiling_from=() curl_tags=()
while read -r release checked glibc glibcxx cxxabi curl libvirt _; do
  [ "$checked" = yes ] || continue
  row=("$glibc" "$glibcxx" "$cxxabi" "" "$libvirt")
  for i in 0 1 2 4; do
    f=${families[$i]} v=${row[$i]}
    if [ -z "${ceiling[$f]:-}" ] || [ "$(printf '%s\n%s\n' "$v" "${ceiling[$f]}" | sort -V | head -n 1)" = "$v" ]; then
      ceiling[$f]=$v ceiling_from[$f]=$release
    fi
  done
  curl_tags[$release]=$curl
done < <(grep -v '^#' "$table" | grep -v '^[[:space:]]*$')

failed=0
for program in "$@"; do
  needed=$(objdump -T "$program" | grep -oE '\b(GLIBC|GLIBCXX|CXXABI|CURL|LIBVIRT)_[A-Z0-9_.]+' | sort -u)
  line="$(basename "$program"):"
  for f in GLIBC GLIBCXX CXXABI LIBVIRT; do
    versions=$(echo "$needed" | sed -n "s/^${f}_\([0-9][0-9.]*\)\$/\1/p")
    [ -n "$versions" ] || continue
    top=$(highest $versions)
    line+=" ${f}_$top"
    if [ "$(highest "$top" "${ceiling[$f]}")" != "${ceiling[$f]}" ]; then
      echo "FAIL: $program needs ${f}_$top; ${ceiling_from[$f]} provides ${f}_${ceiling[$f]} at most" >&2
      failed=1
    fi
  done
  for tag in $(echo "$needed" | grep '^CURL_' || true); do
    line+=" $tag"
    for release in "${!curl_tags[@]}"; do
      provided=${curl_tags[$release]}
      if [ "$provided" != - ] && [ "$provided" != "$tag" ]; then
        echo "FAIL: $program needs libcurl's $tag; $release's libcurl has $provided" >&2
        failed=1
      fi
    done
  done
  echo "$line"
done
exit "$failed"
