#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ file does not match the .clang-format that applies
# to it (the root's, or a folder's own). `bash scripts/check-format.sh --fix` formats them instead.
# The formatter's version is pinned: another version lays out some constructs differently.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
formatter=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$formatter" >/dev/null 2>&1; then
  if [ -f "$root/cmake/test/missing_dependency.sh" ]; then
    . "$root/cmake/test/missing_dependency.sh"
    missing_dependency "$formatter (Debian package clang-format-14)"
  fi
  echo "check-format: $formatter not found (Debian package clang-format-14)" >&2
  exit 1
fi
cd "$root" || exit 1
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')
else
  mapfile -d '' files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0)
fi
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 50 -P "$(nproc)" "$formatter" -i
  exit $?
fi
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -r -n 50 -P "$(nproc)" "$formatter" --dry-run 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "check-format: these files do not match their .clang-format (bash scripts/check-format.sh --fix):"
  printf '  %s\n' $bad
  exit 1
fi
echo "check-format: ${#files[@]} files match their .clang-format"
