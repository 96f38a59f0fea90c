#!/usr/bin/env bash
# Fuzzes every parser of outside text with libFuzzer, each target for
# FUZZ_SECONDS (default 20), starting from the seeds under tests/fuzz/corpus,
# as many targets at once as there are cores. Fails when any target finds a
# crash, a sanitizer report or a broken property; the input that did it is
# kept under build-asan/artifacts/.
#
#   scripts/fuzz.sh                  all targets
#   scripts/fuzz.sh numbers          only the named ones (numbers_fuzz alike)
#   FUZZ_SECONDS=300 scripts/fuzz.sh a longer run
. "$(dirname "$0")/lib.sh"
ensure_packages "${KVMD_BUILD_PACKAGES[@]}"

seconds=${FUZZ_SECONDS:-20}
# The AddressSanitizer tree, where the suite runs too (scripts/sanitizers.sh).
configure_asan_build
build=$asan_build
cmake --build "$build" --target kvmd_fuzz -j"$jobs"

names=()
for t in "$@"; do names+=("${t%_fuzz}"); done
if [ ${#names[@]} -eq 0 ]; then
  for src in tests/fuzz/*_fuzz.cc; do
    names+=("$(basename "$src" _fuzz.cc)")
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"

# fuzz NAME: runs one target; its summary line in $work/NAME.summary, and
# $work/NAME.failed when it found something.
fuzz() {
  local name=$1 t=$1_fuzz seeds=tests/fuzz/corpus/$1 start=$SECONDS
  # The run adds what it finds to a copy, so the seeds in the tree stay as
  # they were committed.
  mkdir -p "$work/$name" "$artifacts/$name"
  if [ -d "$seeds" ]; then cp -r "$seeds/." "$work/$name/"; fi
  local opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$artifacts/$name/")
  # Every target's longest useful input, set in its flags file.
  if [ -f "tests/fuzz/$name.flags" ]; then
    local extra
    read -r -a extra <"tests/fuzz/$name.flags"
    opts+=("${extra[@]}")
  fi
  if [ -f "tests/fuzz/$name.dict" ]; then opts+=(-dict="tests/fuzz/$name.dict"); fi
  local seeded
  seeded=$(ls "$work/$name" | wc -l)
  if "$build/tests/fuzz/$t" "${opts[@]}" "$work/$name" >"$work/$name.log" 2>&1; then
    { echo -n "=== $t: ${seconds}s from $seeded seeds: "
      awk -F': *' '/^stat::number_of_executed_units/ {n = $NF} /^stat::average_exec_per_sec/ {r = $NF}
        /^stat::new_units_added/ {u = $NF} /^stat::peak_rss_mb/ {m = $NF}
        END {printf "%s runs, %s/s, %s new inputs, %s MB peak", n, r, u, m}' "$work/$name.log"
      echo ", corpus $(ls "$work/$name" | wc -l), $((SECONDS - start))s"
    } >"$work/$name.summary"
  else
    { echo "=== $t: ${seconds}s from $seeded seeds"
      tail -n 60 "$work/$name.log"
      echo "!!! $t failed; the input is under $artifacts/$name/"
    } >"$work/$name.summary"
    touch "$work/$name.failed"
  fi
}

running=0
for name in "${names[@]}"; do
  if [ ! -x "$build/tests/fuzz/${name}_fuzz" ]; then
    echo "no fuzz target ${name}_fuzz" >&2
    exit 2
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz "$name" &
  running=$((running + 1))
done
wait

failed=()
for name in "${names[@]}"; do
  cat "$work/$name.summary"
  if [ -e "$work/$name.failed" ]; then failed+=("${name}_fuzz"); fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (${SECONDS}s in all)"
  exit 1
fi
echo "fuzzing found nothing in ${#names[@]} targets (${SECONDS}s in all)"
