#!/bin/bash
# Measures the KLV against the simulator's truth on the whole deployment: full-rate slews of
# the gimbal and full zooms of both cameras, a turret link that falls silent, both streams'
# KLV pulled over RTSP, every packet compared (system_test/klv_truth.py) with the pose its
# picture was rendered from (GIMBAL_SIMU_POSE_LOG). Run it in a namespace of its own:
#   ROS_DOMAIN_ID=<n> system_test/run_in_netns.sh bash system_test/klv_truth.sh OUT_DIR
# OUT_DIR gets poses.txt, cam0.klv, cam1.klv, deployment.log, silence.txt and the printed
# figures (figures.txt, figures.json); lost.txt the time of the slew away from a tracked target,
# load.txt the load average at the start and the end. KLV_TRUTH_MOVES=other drives another set
# of moves.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
out=$(realpath -m "${1:?give an output folder}")
mkdir -p "$out"
export BUILD_DIR=$(realpath -m "${BUILD_DIR:-$root/build}")
peer="$root/tools/mavlink_peer"
work=$(mktemp -d /tmp/klv_truth_XXXXXX)
# The deployment as it is in the tree, nothing written back into it.
cp -a "$root/deploy" "$work/deploy"
rm -rf "$work/deploy/secrets" "$work/deploy/run.sh.pid"
: > "$out/poses.txt"
export GIMBAL_SIMU_POSE_LOG="$out/poses.txt"
setsid bash "$work/deploy/run.sh" launch/services.yaml > "$out/deployment.log" 2>&1 &
deployment=$!
stop() {
  kill -TERM -- -"$deployment" 2>/dev/null
  wait "$deployment" 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT

send() { node "$peer/send.js" --wait 300 "$@" > /dev/null 2>&1; }

# Up: both streams answer and the simulated cameras render (their poses are logged).
for _ in $(seq 1 180); do
  if [ -s "$out/poses.txt" ] &&
     timeout 10 ffprobe -v quiet -rtsp_transport tcp rtsp://127.0.0.1:5006/video; then
    break
  fi
  sleep 1
done
[ -s "$out/poses.txt" ] || { echo "the simulated cameras never rendered"; exit 1; }
# Take the gimbal manager, asking again until it is accepted (MAVLink comes up last, later on a
# busy machine), and bring the gimbal home.
taken=""
for _ in $(seq 1 120); do
  if node "$peer/send.js" --wait 1000 --to 171 1001 -2 -2 -1 -1 2>/dev/null | grep -q ACCEPTED &&
     node "$peer/send.js" --wait 1000 --to 154 60105 0 0 150 0 2>/dev/null | grep -q ACCEPTED; then
    taken=1
    break
  fi
  sleep 1
done
[ -n "$taken" ] || { echo "the gimbal manager never accepted (is tools/mavlink_peer installed?)"; exit 1; }
sleep 3

# The machine's load while measuring (at the start of the moves and at the end).
cat /proc/loadavg > "$out/load.txt"
pulls=()
for camera in 0 1; do
  timeout 80 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:500$((4 + 2 * camera))/video" \
    -map 0:d -c copy -f data -t 58 "$out/cam$camera.klv" &
  pulls+=($!)
done
sleep 4
# Full-rate slews (pan and tilt at 150 deg/s) while both lenses zoom through their whole range.
# KLV_TRUTH_MOVES=other: another set (other targets and rates, the zooms stopping short), to
# check figures on moves nothing was tuned on.
if [ "${KLV_TRUTH_MOVES:-}" = other ]; then
  send --to 100 531 2 70
  send --to 101 531 2 100
  send --to 154 60105 -120 20 120 0
  sleep 2.5
  send --to 100 531 2 10
  send --to 154 60105 60 -45 150 0
  sleep 3
  send --to 101 531 2 0
  send --to 100 531 2 100
  send --to 154 60105 160 -5 100 0
  sleep 3
  send --to 154 60105 20 -85 150 0
  sleep 2
  send --to 100 531 2 0
  send --to 101 531 2 40
  send --to 154 60105 -60 10 150 0
  sleep 3
else
  send --to 100 531 2 100
  send --to 101 531 2 100
  send --to 154 60105 150 -10 150 0
  sleep 2.5
  send --to 100 531 2 0
  send --to 101 531 2 0
  send --to 154 60105 -150 -80 150 0
  sleep 3
  send --to 100 531 2 100
  send --to 101 531 2 100
  send --to 154 60105 30 30 150 0
  sleep 2.5
  send --to 154 60105 -30 -60 150 0
  sleep 2
  send --to 100 531 2 0
  send --to 101 531 2 0
  send --to 154 60105 90 0 150 0
  sleep 3
fi
# The turret link falls silent: the links container stops (SIGSTOP) for 4 s.
links=$(pgrep -f -- "__node:=links" | head -1)
if [ -z "$links" ]; then
  links=$(ps -eo pid,args | awk '/component_container/ && /links/ {print $1; exit}')
fi
date +%s%6N > "$out/silence.txt"
if [ -n "$links" ]; then kill -STOP "$links"; fi
sleep 4
# The end of the silence is taken before the link resumes: its first report may otherwise fall
# inside the window on a busy machine.
date +%s%6N >> "$out/silence.txt"
if [ -n "$links" ]; then kill -CONT "$links"; fi
# A tracked target that leaves the picture: the white truck of camera 0 designated at rest,
# then a full-rate slew away from it.
send --to 154 60105 0 0 150 0
sleep 3
"$BUILD_DIR/prefix/bin/ground_command" --seconds 4 0x00 trackingPosX=0.618 trackingPosY=0.8125 \
  roiWidth=0.06 roiHeight=0.05 targetcammask=1 algorithmName=CSRTTrackingAlgo > "$out/designate.txt" 2>&1
sleep 3
date +%s%6N > "$out/lost.txt"
if [ "${KLV_TRUTH_MOVES:-}" = other ]; then
  send --to 154 60105 -150 0 150 0   # the target leaves at the right
else
  send --to 154 60105 150 0 150 0
fi
wait "${pulls[@]}" 2>/dev/null
cat /proc/loadavg >> "$out/load.txt"
/usr/bin/python3 "$here/klv_truth.py" --poses "$out/poses.txt" --klv "0:$out/cam0.klv" \
  --klv "1:$out/cam1.klv" --silence "$out/silence.txt" --lost "$out/lost.txt" --lost-target-x 0.618 --json "$out/figures.json" | tee "$out/figures.txt"
