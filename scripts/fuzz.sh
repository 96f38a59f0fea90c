#!/usr/bin/env bash
# Fuzzes every parser of outside text with libFuzzer, each target for
# FUZZ_SECONDS (default 20), starting from the seeds under tests/fuzz/corpus.
# Fails when any target finds a crash, a sanitizer report or a broken
# property; the input that did it is kept under build-fuzz/artifacts/.
#
#   scripts/fuzz.sh                  all targets
#   scripts/fuzz.sh numbers_fuzz     only the named ones
#   FUZZ_SECONDS=300 scripts/fuzz.sh a longer run
. "$(dirname "$0")/lib.sh"

# libFuzzer comes with clang. The daemon needs std::expected, which GCC 12's
# library only declares for a compiler announcing C++20 concepts in full;
# clang 14 cannot compile it, clang 16 can (see the flags below).
ensure_packages "${KVMD_BUILD_PACKAGES[@]}" clang-16 libclang-rt-16-dev

seconds=${FUZZ_SECONDS:-20}
build=build-fuzz
export CC=clang-16 CXX=clang++-16

# Clang 16 implements what libstdc++'s <expected> relies on (conditionally
# trivial special members), but announces __cpp_concepts as 201907 until
# clang 19, which hides the header. Announce the full level where needed.
concepts=$(echo | "$CXX" -std=c++2b -dM -E -x c++ - | awk '$2 == "__cpp_concepts" {print $3}')
concepts_flags=""
if [ "${concepts%L}" -lt 202002 ]; then
  concepts_flags="-U__cpp_concepts -D__cpp_concepts=202002L"
fi

# Everything carries coverage and the sanitizers; undefined behaviour stops
# the run like a crash. Only the fuzz programs link libFuzzer's driver. -O1
# with line tables builds a quarter faster than -O2 -g and runs as fast.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only" \
  -DKVMD_FUZZ=ON -DKVMD_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$concepts_flags -fsanitize=fuzzer-no-link $sanitize -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize"
cmake --build "$build" --target kvmd_fuzz -j"$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*_fuzz.cc; do
    targets+=("$(basename "$src" .cc)")
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  seeds=tests/fuzz/corpus/$name
  # The run adds what it finds to a copy, so the seeds in the tree stay as
  # they were committed.
  mkdir -p "$work/$name" "$artifacts/$name"
  if [ -d "$seeds" ]; then cp -r "$seeds/." "$work/$name/"; fi
  opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/$name/")
  # Every target's longest useful input, set in its flags file.
  if [ -f "tests/fuzz/$name.flags" ]; then
    read -r -a extra <"tests/fuzz/$name.flags"
    opts+=("${extra[@]}")
  fi
  if [ -f "tests/fuzz/$name.dict" ]; then opts+=(-dict="tests/fuzz/$name.dict"); fi
  echo "=== $t: ${seconds}s from $(ls "$work/$name" | wc -l) seeds"
  start=$SECONDS
  if "$build/tests/fuzz/$t" "${opts[@]}" "$work/$name" >"$work/$name.log" 2>&1; then
    awk -F': *' '/^stat::number_of_executed_units/ {n = $NF} /^stat::average_exec_per_sec/ {r = $NF}
      /^stat::new_units_added/ {u = $NF} /^stat::peak_rss_mb/ {m = $NF}
      END {printf "%s runs, %s/s, %s new inputs, %s MB peak", n, r, u, m}' "$work/$name.log"
    echo ", corpus $(ls "$work/$name" | wc -l), $((SECONDS - start))s"
  else
    tail -n 60 "$work/$name.log"
    echo "!!! $t failed; the input is under $artifacts/$name/"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (${SECONDS}s in all)"
  exit 1
fi
echo "fuzzing found nothing in ${#targets[@]} targets (${SECONDS}s in all)"
