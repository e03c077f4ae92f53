#!/usr/bin/env bash
# Installs what is missing (the tests' npm peer too), builds everything and runs every test. A
# test that cannot run for want of a test dependency fails the run and says what to install
# (PAYLOAD_TEST_STRICT, cmake/test/missing_dependency.cpp); PAYLOAD_TEST_STRICT=0 lets it skip.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup-deps.sh"
bash "$root/scripts/setup-test-deps.sh"
export PAYLOAD_TEST_STRICT=${PAYLOAD_TEST_STRICT:-1}
bash "$root/scripts/build.sh" "$@"
build=$(realpath -m "${BUILD_DIR:-$root/build}")  # a relative one is taken from where it was given
cd "$build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600
