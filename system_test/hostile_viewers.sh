#!/bin/bash
# Starts the deployment (a copy of deploy/, with a PNG declaring 100000 x 100000 pixels
# selected as camera 0's panorama) in a network namespace of its own, then runs
# hostile_viewers.py against camera 0 and prints what held. About two minutes.
#   system_test/hostile_viewers.sh       (BUILD_DIR defaults to ./build; pick a ROS_DOMAIN_ID)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
if [ "${HOSTILE_IN_NETNS:-}" != 1 ]; then
  HOSTILE_IN_NETNS=1 exec "$here/run_in_netns.sh" "$0" "$@"
fi
BUILD_DIR=$(realpath -m "${BUILD_DIR:-$root/build}")  # relative: from where it was given
export BUILD_DIR
work=$(mktemp -d /tmp/hostile_viewers_XXXXXX)
cp -a "$root/deploy" "$work/deploy"
rm -rf "$work/deploy/secrets" "$work/deploy/models" "$work/deploy/run.sh.pid"
mkdir -p "$work/deploy/web/panorama_images"
/usr/bin/python3 - "$work" <<'PY'
import json, struct, sys, zlib
work = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(b"")) + chunk(b"IEND", b""))
bomb = work + "/deploy/web/panorama_images/bomb.png"
open(bomb, "wb").write(png)
path = work + "/deploy/systemConfig/local/lumaTide_GimbalSimu.json"
settings = json.load(open(path))
settings["camera0.panorama_path"] = bomb
json.dump(settings, open(path, "w"), indent=2)
PY
ulimit -n 16384
bash "$work/deploy/run.sh" launch/services.yaml > "$work/deployment.log" 2>&1 &
run=$!
for _ in $(seq 1 90); do (exec 3<>/dev/tcp/127.0.0.1/5004) 2>/dev/null && break; sleep 2; done
/usr/bin/python3 "$here/hostile_viewers.py"
status=$?
if grep -q "still image refused" "$work/deployment.log"; then
  echo "camera 0's panorama bomb: refused, the simulator shows its synthetic scene"
else
  echo "camera 0's panorama bomb: NOT refused"; status=1
fi
kill -INT "$run"; for _ in $(seq 1 25); do kill -0 "$run" 2>/dev/null || break; sleep 1; done
kill -KILL "$run" 2>/dev/null
echo "log: $work/deployment.log"
exit $status
