#!/usr/bin/env bash
# Checks that every C++ file of src, tests and bench is as clang-format-14
# writes it by the top .clang-format, naming each line that is not; with
# --fix, formats those files in place instead.
#
#   scripts/check-format.sh [--fix]
#
# The files are those git tracks there and new ones it does not ignore, so
# a file not yet added is checked too (outside a git checkout: every .cc and
# .h there). Exits with 0 when all are formatted, 1 when one is not, and 77
# (CTest's skip) when clang-format-14 is missing: Debian's clang-format-14,
# which scripts/install-deps.sh installs. Another version would format
# differently, so no other is taken in its place.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *)
    echo "usage: $0 [--fix]" >&2
    exit 2
    ;;
esac

if ! command -v clang-format-14 >/dev/null; then
  echo "skipped: clang-format-14 is not installed (Debian's clang-format-14; scripts/install-deps.sh installs it)" >&2
  exit 77
fi

files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r file; do
    # A file deleted but not yet committed is still listed.
    [[ -f "$file" ]] && files+=("$file")
  done < <(git ls-files --cached --others --exclude-standard -- \
    'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' | sort -u)
else
  while IFS= read -r file; do files+=("$file"); done < <(find src tests bench -type f \( -name '*.cc' -o -name '*.h' \) | sort)
fi

if ((fix)); then
  clang-format-14 -i "${files[@]}"
  echo "formatted ${#files[@]} files"
  exit 0
fi
if ! clang-format-14 --dry-run --Werror "${files[@]}"; then
  echo "not formatted as .clang-format says: scripts/check-format.sh --fix formats the files above" >&2
  exit 1
fi
echo "all ${#files[@]} files formatted"
