#!/usr/bin/env bash
# Starts a launch description of this folder (the nodes' working directory):
#   run.sh [LAUNCH_FILE]   relative to this folder; launch/system.yaml (the application) when
#                          none is given, which is how the discovery beacon runs it.
set -euo pipefail
deploy=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$deploy/.." && pwd)
# A relative build folder is taken from where it was given, for this script and what it starts
# (the beacon runs this script again from this folder).
build=$(realpath -m "${BUILD_DIR:-$root/build}")
export BUILD_DIR="$build"
prefix="$build/prefix"
launch_file="$deploy/${1:-launch/system.yaml}"
# The beacon runs this script again for the application: the paths are added once.
prepend() {
  case ":${!1:-}:" in
    *":$2:"*) ;;
    *) export "$1=$2${!1:+:${!1}}" ;;
  esac
}
prepend AMENT_PREFIX_PATH "$prefix"
# OpenBLAS (loaded with OpenCV by every process that uses the imaging library) starts a worker per
# core when it loads, and each spins on sched_yield for a while after it starts and after every
# threaded call. Nothing here needs its threads: OpenCV's and the GPU layer's calls run on threads
# of their own (docs/vision.md). One thread unless the caller chose otherwise.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
prepend LD_LIBRARY_PATH "$prefix/lib"
# The project's software stand-ins for the VPU encoders join the plugin path only on machines
# without a hardware encoder (a real vendor element must never be shadowed by a stand-in).
standins="$prefix/lib/gstreamer-1.0-standins"
if [ -d "$standins" ]; then
  others=$(printf '%s' "${GST_PLUGIN_PATH:-}" | tr ':' '\n' | { grep -vxF "$standins" || true; } | paste -sd: -)
  hardware=no
  for element in nvv4l2h264enc nvv4l2h265enc vpuenc_h264 vpuenc_hevc; do
    if GST_PLUGIN_PATH="$others" gst-inspect-1.0 "$element" >/dev/null 2>&1; then
      hardware=yes
      break
    fi
  done
  if [ "$hardware" = no ]; then
    export GST_PLUGIN_PATH="$standins${others:+:$others}"
  else
    export GST_PLUGIN_PATH="$others"
  fi
fi
# The algorithm plugins open their engines relative to the working directory ("models/...").
# A real models folder in deploy/ is used as it is; otherwise deploy/models points at the demo
# models the build generates.
if [ -L "$deploy/models" ] || [ ! -e "$deploy/models" ]; then
  ln -sfn "$build/models" "$deploy/models"
fi
# The simulator's default world, which the build renders, is offered in the web console's
# panorama list beside the uploaded panoramas (a file of the same name there is left alone).
for world in "$prefix/share/gimbal_simu/assets"/default_world_*.png; do
  [ -e "$world" ] || continue
  link="$deploy/web/panorama_images/$(basename "$world")"
  if [ -L "$link" ] || [ ! -e "$link" ]; then
    ln -sfn "$world" "$link"
  fi
done
cd "$deploy"
if [ -x "$prefix/bin/payload_launch" ]; then
  exec "$prefix/bin/payload_launch" "$launch_file"
fi
echo "run: no launcher at $prefix/bin/payload_launch (not built yet?); nothing to start" >&2
exit 1
