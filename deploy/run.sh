#!/usr/bin/env bash
# Starts the system's deployment from this folder (the nodes' working directory).
set -euo pipefail
deploy=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$deploy/.." && pwd)
build=${BUILD_DIR:-$root/build}
prefix="$build/prefix"
export AMENT_PREFIX_PATH="$prefix${AMENT_PREFIX_PATH:+:$AMENT_PREFIX_PATH}"
export LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
cd "$deploy"
if [ -x "$prefix/bin/payload_launch" ]; then
  exec "$prefix/bin/payload_launch" "$deploy/launch/system.yaml"
fi
echo "run: the launcher is not built yet; nothing to start" >&2
exit 1
