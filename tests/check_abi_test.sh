#!/usr/bin/env bash
# scripts/check_abi.sh against small programs built here: one that needs only
# what every supported release has passes; each that needs something new
# (another library, a newer symbol version, a newer libcurl function, a
# symbol version of an unknown kind) fails, naming it.
# Usage: check_abi_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# lib NAME: the path of an installed shared library (no development package needed).
lib() { cc -print-file-name="$1"; }
# program NAME BODY LIBRARY...: a C program calling what BODY calls.
program() {
  local name=$1 body=$2
  shift 2
  printf '%s\nint main(void) { %s return 0; }\n' "$decls" "$body" >"$tmp/$name.c"
  cc -O0 -o "$tmp/$name" "$tmp/$name.c" "$@" 2>"$tmp/$name.log" || fail "building $name: $(cat "$tmp/$name.log")"
}
decls='void *curl_easy_init(void); int curl_easy_header(void *, const char *, unsigned long, unsigned, int, void *);
unsigned zlibVersion(void); int OPENSSL_init_ssl(unsigned long, const void *); unsigned arc4random(void);'
curl=$(lib libcurl.so.4)
program old-curl 'curl_easy_init();' "$curl"
program zlib 'zlibVersion();' "$curl" "$(lib libz.so.1)"
program openssl 'OPENSSL_init_ssl(0, 0);' "$(lib libssl.so.3)"
program new-curl 'curl_easy_header(0, "", 0, 0, 0, 0);' "$curl"
program new-glibc 'arc4random();'
# Each case: program | how check_abi.sh ends (pass, or the line it must print)
while IFS='|' read -r name want; do
  status=0
  bash "$src/scripts/check_abi.sh" "$tmp/$name" >"$tmp/out" 2>&1 || status=$?
  if [ "$want" = pass ]; then
    [ "$status" = 0 ] || fail "$name: check_abi.sh failed: $(cat "$tmp/out")"
  else
    [ "$status" = 1 ] && grep -qF "$want" "$tmp/out" || fail "$name: want \"$want\", got status $status: $(cat "$tmp/out")"
  fi
done <<'CASES'
old-curl|pass
zlib|needs libz.so.1, a library no "needed" line
openssl|needs libssl.so.3, a library no "needed" line
openssl|needs the symbol version OPENSSL_3.0.0, of no kind
new-curl|calls curl_easy_header (libcurl 7.83.0); el-9's libcurl is 7.76.1
new-glibc|needs GLIBC_2.36; el-9 provides GLIBC_2.34 at most
CASES
echo "check_abi.sh checks passed"
