#!/bin/bash
# The whole-system benchmark (build/benchmarks/whole_system_bench) in a network namespace of its
# own, as the whole-system test runs:  bash system_test/whole_system_bench.sh [minutes]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build}")  # a relative one is taken from where it was given
export BUILD_DIR=$build
export AMENT_PREFIX_PATH=$build/prefix${AMENT_PREFIX_PATH:+:$AMENT_PREFIX_PATH}
export WHOLE_SYSTEM_DEPLOY=$root/deploy
exec "$here/run_in_netns.sh" "$build/benchmarks/whole_system_bench" "$@"
