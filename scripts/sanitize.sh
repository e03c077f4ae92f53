#!/usr/bin/env bash
# Builds the core libraries and their tests under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan) and under ThreadSanitizer (build-tsan), each in a build folder of its own, and runs
# those tests (docs/sanitizers.md). The core is what the other packages are built on: the utility
# library, the ROS client layer and its transports, the node base, the media layer, streaming,
# the recorder, the MAVLink link and manager, the task engine and the turret's link and device
# linker.
#
#   bash scripts/sanitize.sh            # both, in turn
#   bash scripts/sanitize.sh asan       # one of them (asan or tsan)
#   JOBS=4 bash scripts/sanitize.sh     # build and test jobs (default: every core)
#   TEST_JOBS=2 ...                     # test jobs alone (default: JOBS)
#   SANITIZE_DIRS="sw_utility node_utility" bash scripts/sanitize.sh tsan   # other folders
#
# It installs nothing: run scripts/setup-deps.sh and scripts/setup-test-deps.sh first (or
# scripts/test.sh once). The exit status is 1 when a build or a test failed; the folders whose
# tests failed are listed at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$jobs}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)
default_dirs="sw_utility stand_ins/ros2 node_utility media_backend server_streaming video_recorder
  mavlink_transport mavlink_manager task_engine core_network_tourelle core_device_linker"
read -r -a dirs <<<"$(echo ${SANITIZE_DIRS:-$default_dirs})"

# Compiler cache keyed on paths relative to the checkout, as scripts/build.sh does.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# A test whose dependency is missing fails here too, as under scripts/test.sh.
export PAYLOAD_TEST_STRICT=${PAYLOAD_TEST_STRICT:-1}

failed=()
for kind in "${kinds[@]}"; do
  case $kind in
    asan) option=-DPAYLOAD_SANITIZE_ADDRESS=ON ;;
    tsan) option=-DPAYLOAD_SANITIZE_THREAD=ON ;;
    *) echo "sanitize.sh: unknown sanitizer '$kind' (asan or tsan)" >&2; exit 2 ;;
  esac
  build=$(realpath -m "${SANITIZE_BUILD_PREFIX:-$root/build}-$kind")
  echo "== $kind: configuring $build"
  start=$(date +%s)
  # Benchmarks are left out: nothing here runs them.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" \
    -DPAYLOAD_BUILD_TESTS=ON -DPAYLOAD_BUILD_BENCHMARKS=OFF >/dev/null
  # Each folder's "all" target: its libraries, its test programs and what those depend on.
  targets=()
  for d in "${dirs[@]}"; do targets+=("$d/all"); done
  echo "== $kind: building ${dirs[*]}"
  if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}"; then
    failed+=("$kind: build")
    continue
  fi
  built=$(date +%s)
  echo "== $kind: built in $((built - start)) s"
  for d in "${dirs[@]}"; do
    echo "== $kind: testing $d"
    # The fuzz targets are sanitizer builds of their own (clang, in the normal suite). The
    # deployment's dry run checks that every deployed program was built, which a build of the
    # core alone is not (the launcher's parsing has its own tests here).
    if ! (cd "$build/$d" && ctest --output-on-failure -j "$test_jobs" -LE fuzz \
          -E '^deploy_launch_description_test$' --timeout 1800); then
      failed+=("$kind: $d")
    fi
  done
  echo "== $kind: tests in $(($(date +%s) - built)) s"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitize.sh: failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "sanitize.sh: every sanitizer build and test passed"
