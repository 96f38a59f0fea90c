#!/usr/bin/env bash
# Checks that the shipped programs need nothing that a supported release
# lacks (packaging/abi-baselines.txt): every library they need is on a
# "needed" line; every versioned symbol they reference is of a known kind
# (GLIBC_, GLIBCXX_, CXXABI_, GCC_, LIBVIRT_, libcurl's tag) and no higher
# than the lowest checked release provides; and every libcurl function they
# call came with a libcurl no newer than the oldest supported release's
# (weak references are left out: the code checks for those at run time).
# Prints what each program needs.
# Usage: check_abi.sh PROGRAM...   (built with the packages' configuration)
# KVMD_CURL_SYMBOLS: Debian's symbols file of libcurl4, where each function's
# first libcurl version is read (default: the installed package's).
set -euo pipefail
table=$(dirname "$0")/../packaging/abi-baselines.txt
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
curl_symbols=${KVMD_CURL_SYMBOLS:-$(ls /var/lib/dpkg/info/libcurl4*.symbols 2>/dev/null | head -n 1)}
[ -r "$curl_symbols" ] || { echo "FAIL: no symbols file of libcurl4 (install libcurl4-openssl-dev)" >&2; exit 2; }
families=(GLIBC GLIBCXX CXXABI GCC CURL libcurl LIBVIRT)

# lower A B: true when version A is below B.
lower() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1)" = "$1" ]; }

# The ceiling of each numbered family: the lowest of the checked releases.
declare -A ceiling=() ceiling_from=() curl_tags=() allowed=()
while read -r release checked rest; do
  if [ "$release" = needed ]; then
    allowed[$checked]=1
    continue
  fi
  [ "$checked" = yes ] || continue
  read -r -a row <<<"$rest"
  for i in 0 1 2 3 5 6; do
    f=${families[$i]} v=${row[$i]}
    if [ -z "${ceiling[$f]:-}" ] || lower "$v" "${ceiling[$f]}"; then
      ceiling[$f]=$v ceiling_from[$f]=$release
    fi
  done
  curl_tags[$release]=${row[4]}
done < <(sed 's/#.*//' "$table" | grep -v '^[[:space:]]*$')

failed=0
bad() { echo "FAIL: $*" >&2; failed=1; }
for program in "$@"; do
  line="$(basename "$program"):"
  for lib in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [ -n "${allowed[$lib]:-}" ] || bad "$program needs $lib, a library no \"needed\" line of $table names"
  done
  # Strong references only ("U"); each NAME@VERSION.
  refs=$(nm -D --undefined-only --with-symbol-versions "$program" | awk '$1 == "U" {print $2}')
  versions=$(echo "$refs" | grep -o '@.*' | sed 's/^@*//' | sort -u)
  weak_versions=$(nm -D --undefined-only --with-symbol-versions "$program" | awk '$1 == "w" {print $2}' \
    | grep -o '@.*' | sed 's/^@*//' | sort -u)
  declare -A top=()
  for v in $versions $weak_versions; do
    case $v in
      CURL_OPENSSL_*)
        for release in "${!curl_tags[@]}"; do
          provided=${curl_tags[$release]}
          [ "$provided" = - ] || [ "$provided" = "$v" ] || bad "$program needs libcurl's $v; $release's libcurl has $provided"
        done
        top[CURL]=$v
        continue ;;
    esac
    f=${v%%_*} n=${v#*_}
    case $f in
      GLIBC | GLIBCXX | CXXABI | GCC | LIBVIRT) ;;
      *) bad "$program needs the symbol version $v, of no kind $table knows"; continue ;;
    esac
    [[ "$n" =~ ^[0-9][0-9.]*$ ]] || { bad "$program needs the symbol version $v"; continue; }
    if [ -z "${top[$f]:-}" ] || lower "${top[$f]}" "$n"; then top[$f]=$n; fi
  done
  for f in GLIBC GLIBCXX CXXABI GCC LIBVIRT; do
    [ -n "${top[$f]:-}" ] || continue
    line+=" ${f}_${top[$f]}"
    if lower "${ceiling[$f]}" "${top[$f]}"; then
      bad "$program needs ${f}_${top[$f]}; ${ceiling_from[$f]} provides ${f}_${ceiling[$f]} at most"
    fi
  done
  # libcurl's functions, each by the version it came with.
  newest=
  for name in $(echo "$refs" | grep '^curl_' | sed 's/@.*//' | sort -u); do
    since=$(awk -v s="$name" '$1 ~ "^" s "@" {print $2; exit}' "$curl_symbols")
    [ -n "$since" ] || { bad "$program calls $name, which $curl_symbols does not name"; continue; }
    if lower "${ceiling[libcurl]}" "$since"; then
      bad "$program calls $name (libcurl $since); ${ceiling_from[libcurl]}'s libcurl is ${ceiling[libcurl]}"
    fi
    if [ -z "$newest" ] || lower "$newest" "$since"; then newest=$since; fi
  done
  [ -z "${top[CURL]:-}" ] || line+=" ${top[CURL]}"
  [ -z "$newest" ] || line+=" libcurl $newest"
  unset top
  echo "$line"
done
exit "$failed"
