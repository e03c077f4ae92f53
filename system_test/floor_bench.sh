#!/bin/bash
# The floor benchmark (build/benchmarks/floor_bench) in a network namespace of its own, as the
# whole-system test runs (ROS_DOMAIN_ID as given):
#   bash system_test/floor_bench.sh [--runs N] [--seconds S] [--cpus LIST] [--client-cpus LIST]
#                                   [--perf DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build}")  # a relative one is taken from where it was given
export BUILD_DIR=$build
export AMENT_PREFIX_PATH=$build/prefix${AMENT_PREFIX_PATH:+:$AMENT_PREFIX_PATH}
export WHOLE_SYSTEM_DEPLOY=$root/deploy
exec "$here/run_in_netns.sh" "$build/benchmarks/floor_bench" "$@"
