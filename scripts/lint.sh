#!/usr/bin/env bash
# Runs clang-tidy with a small set of checks that find real faults (use after move, dangling
# handles, suspicious memory and string calls, lost exceptions, infinite loops, ...) over the
# project's own product code: every library and program compiled in the build, not the tests,
# benchmarks or fuzz targets. Fails, printing the findings, on any.
#   bash scripts/lint.sh [BUILD_DIR [REGEX]]  (default: ./build, configured and built; REGEX
#   keeps only the units whose path matches it)
# The checks are in .clang-tidy at the root. JOBS sets the parallel runs (default: all cores).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-${BUILD_DIR:-$root/build}}")
tidy=${CLANG_TIDY:-clang-tidy-14}
if ! command -v "$tidy" >/dev/null 2>&1; then
  . "$root/cmake/test/missing_dependency.sh"
  missing_dependency "$tidy (Debian package clang-tidy-14)"
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing: configure and build first (scripts/build.sh)" >&2
  exit 1
fi
units=$(mktemp)
db=$(mktemp -d)
trap 'rm -rf "$units" "$units".out "$db"' EXIT
/usr/bin/python3 - "$build/compile_commands.json" "$db" "${2:-}" >"$units" <<'PY'
import json, re, shlex, sys
entries = json.load(open(sys.argv[1]))
# GCC's precompiled headers mean nothing to clang: the units are read without them.
for entry in entries:
    args = shlex.split(entry.pop("command")) if "command" in entry else entry["arguments"]
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-include":
            skip = True
        elif arg.startswith("-Winvalid-pch") or arg.endswith((".hxx", ".gch")):
            pass
        else:
            kept.append(arg)
    entry["arguments"] = kept
json.dump(entries, open(sys.argv[2] + "/compile_commands.json", "w"))
db = entries
skip = ("_test", "_bench", "benchmark", "_fuzz", "_pch", "test_", "testing", "_probe", "/test/",
        "/bench/", "/fuzz/", "cmake_pch")
for entry in db:
    f = entry["file"]
    # Unity batches live under the target's folder: the target's name tells a test from a library.
    target = f.split("/CMakeFiles/")[1].split("/")[0] if "/CMakeFiles/" in f else f
    if any(s in target for s in skip) or any(s in f for s in ("/test/", "/bench/", "/fuzz/")):
        continue
    if sys.argv[3] and not re.search(sys.argv[3], f):
        continue
    print(f)
PY
count=$(wc -l <"$units")
# Only the project's own headers are reported (not the generated ones under the build folder);
# GCC-only options are unknown to clang.
folders=$(cd "$root" && git ls-files 2>/dev/null | grep -E '\.(h|hpp)$' | cut -d/ -f1 | sort -u | paste -sd'|')
[ -n "$folders" ] || folders='[a-z_]+'
xargs -a "$units" -P "${JOBS:-$(nproc)}" -n 1 "$tidy" -p "$db" --quiet \
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-unused-command-line-argument \
  --header-filter="^$root/($folders)/" >"$units".out 2>/dev/null
findings=$(grep -E '^/.*: (warning|error): ' "$units".out | sort -u)
if [ -n "$findings" ]; then
  echo "lint: clang-tidy findings in $count translation units:"
  grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed|^Use -header-filter|^$' "$units".out
  exit 1
fi
echo "lint: $count translation units, no findings"
