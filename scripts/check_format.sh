#!/usr/bin/env bash
# Checks that every C++ file of the tree reads as .clang-format has it, with
# clang-format 16 (another version may break a line otherwise); names each
# file that does not and fails. `bash scripts/check_format.sh --fix` formats
# them in place instead.
. "$(dirname "$0")/lib.sh"

ensure_packages clang-format-16
if [ "${1:-}" = --fix ]; then
  git ls-files -z -- '*.cc' '*.h' | xargs -0 clang-format-16 -i
  echo "format: every C++ file formatted"
  exit 0
fi
if ! git ls-files -z -- '*.cc' '*.h' | xargs -0 clang-format-16 --dry-run --Werror; then
  echo "format: the files above do not read as .clang-format has them (scripts/check_format.sh --fix)" >&2
  exit 1
fi
echo "format: every C++ file reads as .clang-format has it"
