#!/usr/bin/env bash
# Configures and builds the project into ./build (or $BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build}")  # a relative one is taken from where it was given
jobs=${JOBS:-$(nproc)}
# Compiler cache keyed on paths relative to the checkout, so another clone (CI) reuses it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ]; then generator=(-G Ninja); fi
type=${BUILD_TYPE:-RelWithDebInfo}
# A configured tree of the same type needs no explicit configure: the build runs CMake again by
# itself when a CMakeLists.txt or an included file changed. Skipping it saves seconds at every run.
cache="$build/CMakeCache.txt"
if [ $# -gt 0 ] || [ ! -f "$cache" ] || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$type" "$cache" ||
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$cache"; then
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
fi
cmake --build "$build" -j "$jobs"
