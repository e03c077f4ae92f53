#!/usr/bin/python3
"""Resident memory of every process of the deployment over a long run under load.

Run it in a network namespace of its own, with a DDS domain of its own:
  taskset -c 4-14 system_test/run_in_netns.sh env ROS_DOMAIN_ID=142 \\
      /usr/bin/python3 system_test/memory_soak.py --minutes 30

It copies deploy/ into a temporary folder (recordings go there, nothing is written back into the
tree), starts run.sh launch/services.yaml, lets it settle, then drives the field load: three RTSP
viewers per camera (two over TCP, one over UDP; a viewer that drops is started again), a
recording on both cameras, a ground station sending 50 MAVLink messages a second (a request
for a status message each time, a heartbeat every second) and follow-me on a tracker designated
on camera 0 (--roi sets the box's size). Every minute it prints RSS and anonymous memory of each process; at the end the
slope over the last half of the run (MiB a minute), then stops the load and prints memory once
the clients have left. A row ends with the events the deployment logged since the last one:
"rate" (a stream's frame rate changed in place), "rebuilt" (a stream's pipeline rebuilt),
"stamps" (a rate taken from the time stamps), each of which opens an encoder again, and
"respawn" (a process started again). With --heaptrack the video container runs under heaptrack (its profile is
left in the temporary folder, which is kept); --video-prefix starts it by any other program.
Every --smaps seconds the video container's mappings are sampled by kind (heap, malloc arenas,
the parts of them a library asked huge pages for, thread stacks, picture surfaces; see
smaps_by_kind.py) and the end compares the middle of the run with its end.
"""
import argparse
import os
import random
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import json

import proc_table

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))  # relative: from where it was given
BIN = os.path.join(BUILD, "prefix", "bin")
CLIENTS = ("gst-launch-1.0", "ground_command", "python3", "heaptrack", "ffprobe")


def log(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


# ---- per-process memory -------------------------------------------------------------------

def processes():
    """label -> (pid, rss KiB, anon KiB) for each process of the deployment."""
    out = {}
    for pid, name in proc_table.processes():
        program = name.split(":")[0]
        if program in ("?", "bash", "sh", "unshare", "node") or program in CLIENTS:
            continue
        fields = proc_table.memory_kib(pid)
        if "VmRSS" not in fields:
            continue  # a kernel thread or a zombie
        label = name
        n = 2
        while label in out:
            label = f"{name}#{n}"
            n += 1
        out[label] = (pid, fields["VmRSS"], fields.get("RssAnon", 0))
    return out


def slope(points):
    """Least-squares slope of [(minute, MiB)], MiB a minute."""
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / sxx if sxx else float("nan")


# ---- the load -----------------------------------------------------------------------------

class Viewers:
    """RTSP viewers that receive the stream without decoding it; one that ends is restarted."""

    def __init__(self, folder, specs):
        self.folder = folder
        self.specs = specs  # [(port, protocol)]
        self.children = [None] * len(specs)
        self.restarts = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start_one(self, i):
        port, protocol = self.specs[i]
        out = open(os.path.join(self.folder, f"viewer{i}.log"), "ab")
        self.children[i] = subprocess.Popen(
            ["gst-launch-1.0", "-q", "rtspsrc", f"location=rtsp://127.0.0.1:{port}/video",
             f"protocols={protocol}", "latency=200", "!", "fakesink", "sync=false"],
            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def run(self):
        for i in range(len(self.specs)):
            self.start_one(i)
        while not self.stopping:
            for i, child in enumerate(self.children):
                if child.poll() is not None and not self.stopping:
                    self.restarts += 1
                    self.start_one(i)
            time.sleep(1)

    def stop(self):
        self.stopping = True
        for child in self.children:
            if child is not None and child.poll() is None:
                os.killpg(child.pid, signal.SIGINT)
        for child in self.children:
            if child is None:
                continue
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()


def crc_x25(data, crc=0xFFFF):
    for b in data:
        tmp = b ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


class GroundStation:
    """A MAVLink ground station on 127.0.0.1:14550 (where the payload sends) talking to the
    payload's link on 127.0.0.1:14555 at `rate` messages a second."""

    HEARTBEAT = (0, 50)
    COMMAND_LONG = (76, 152)
    # Status messages a station asks for: gimbal manager status, camera capture status,
    # camera information, the payload's recording status.
    REQUESTED = (281, 262, 259, 65001)

    def __init__(self, rate):
        self.rate = rate
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 14550))
        self.sock.settimeout(0.2)
        self.seq = 0
        self.sent = 0
        self.received = 0
        self.stopping = False
        self.threads = [threading.Thread(target=self.send_loop, daemon=True),
                        threading.Thread(target=self.receive_loop, daemon=True)]

    def frame(self, message, payload):
        msgid, extra = message
        header = struct.pack("<BBBBBB", len(payload), 0, 0, self.seq & 0xFF, 255, 190) + \
            struct.pack("<I", msgid)[:3]
        self.seq += 1
        crc = crc_x25(bytes([extra]), crc_x25(header + payload))
        return b"\xfd" + header + payload + struct.pack("<H", crc)

    def send_loop(self):
        period = 1.0 / self.rate
        start = time.monotonic()
        i = 0
        while not self.stopping:
            if i % self.rate == 0:
                hb = struct.pack("<IBBBBB", 0, 6, 8, 0, 4, 3)  # GCS, no autopilot, active
                self.sock.sendto(self.frame(self.HEARTBEAT, hb), ("127.0.0.1", 14555))
            requested = self.REQUESTED[i % len(self.REQUESTED)]
            command = struct.pack("<7fHBBB", float(requested), 0, 0, 0, 0, 0, 0, 512, 1, 0, 0)
            self.sock.sendto(self.frame(self.COMMAND_LONG, command), ("127.0.0.1", 14555))
            self.sent += 1
            i += 1
            delay = start + i * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def receive_loop(self):
        while not self.stopping:
            try:
                self.sock.recv(65536)
                self.received += 1
            except socket.timeout:
                continue
            except OSError:
                return

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join(timeout=5)
        self.sock.close()


def ground_command(folder, args, seconds=3):
    r = subprocess.run([os.path.join(BIN, "ground_command"), "--seconds", str(seconds)] + args,
                       capture_output=True, text=True, timeout=seconds + 40)
    with open(os.path.join(folder, "ground_command.log"), "a") as f:
        f.write(f"$ ground_command {' '.join(args)} -> {r.returncode}\n{r.stdout}{r.stderr}\n")
    return r.returncode == 0, r.stdout


# ---- the run ------------------------------------------------------------------------------

def prepare(folder, heaptrack, prefix):
    deploy = os.path.join(folder, "deploy")
    shutil.copytree(os.path.join(ROOT, "deploy"), deploy, symlinks=True)
    for name in ("models", "run.sh.pid"):
        path = os.path.join(deploy, name)
        if os.path.lexists(path):
            os.remove(path)
    shutil.rmtree(os.path.join(deploy, "secrets"), ignore_errors=True)
    for camera in (0, 1):
        path = os.path.join(deploy, "systemConfig/local", f"camera{camera}_Recorder.json")
        with open(path) as f:
            config = json.load(f)
        media = os.path.join(folder, "media")
        config["media_root"] = media
        config["vid_file_base"] = f"{media}/camera{camera}/rec_"
        config["pic_file_base"] = f"{media}/camera{camera}/snap_"
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
    if heaptrack:
        prefix = f"/usr/bin/heaptrack -o {shlex.quote(folder)}/heaptrack.video"
    if prefix:
        # The video container started by another program, in this copy only: its 'executable'
        # is a wrapper.
        wrapper = os.path.join(deploy, "launch", "video_wrapped.sh")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/bash\nexec {prefix} {shlex.quote(BIN)}/component_container \"$@\"\n")
        os.chmod(wrapper, 0o755)
        path = os.path.join(deploy, "launch", "system.yaml")
        with open(path) as f:
            text = f.read()
        text = text.replace("  - name: video\n", "  - name: video\n    executable: ./video_wrapped.sh\n", 1)
        with open(path, "w") as f:
            f.write(text)
    return deploy


def table(samples, minute, labels):
    row = f"{minute:6.1f}"
    for label in labels:
        s = samples.get(label)
        row += f" {s[1] / 1024:9.1f}/{s[2] / 1024:7.1f}" if s else f" {'-':>17}"
    return row


# Lines of the deployment's log that mark a stream's encoder opened again (a new rate, a rebuilt
# pipeline) or a process started again: each leaves buffers of its own behind for a while.
EVENTS = (("rate", "applied in place"),
          ("rebuilt", "[ensureVideoFormat] Reconfiguring pipeline"),
          ("stamps", "[StreamPts] frame rate read from the time stamps"),
          ("respawn", "respawning '"))


def count_events(folder):
    counts = dict.fromkeys((name for name, _ in EVENTS), 0)
    try:
        with open(os.path.join(folder, "deployment.log"), errors="replace") as f:
            for line in f:
                for name, text in EVENTS:
                    if text in line:
                        counts[name] += 1
    except OSError:
        pass
    return counts


def stop_on_signal(signum, frame):
    raise SystemExit(f"stopped by signal {signum}")


def main():
    # A run started in the background of a script inherits SIGINT ignored: both signals end the
    # load and the deployment cleanly.
    signal.signal(signal.SIGINT, stop_on_signal)
    signal.signal(signal.SIGTERM, stop_on_signal)
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--minutes", type=float, default=30, help="minutes under load")
    ap.add_argument("--warm", type=float, default=60, help="seconds at rest before the load")
    ap.add_argument("--after", type=float, default=120, help="seconds measured after the clients left")
    ap.add_argument("--every", type=float, default=60, help="seconds between samples")
    ap.add_argument("--rate", type=int, default=50, help="ground-station messages a second")
    ap.add_argument("--heaptrack", action="store_true", help="run the video container under heaptrack")
    ap.add_argument("--video-prefix", default="",
                    help="a command line the video container's program is started by (shell words)")
    ap.add_argument("--smaps", type=float, default=30,
                    help="seconds between samples of the video container's mappings by kind (0: none)")
    ap.add_argument("--no-follow", action="store_true", help="leave follow-me off")
    ap.add_argument("--roi", nargs=2, type=float, default=(0.06, 0.05), metavar=("W", "H"),
                    help="width and height of the designated box, fractions of the picture (a "
                         "large target is what makes the tracker's working set large)")
    a = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="memory_soak_")
    deploy = prepare(folder, a.heaptrack, a.video_prefix)
    log(f"folder {folder} (the deployment's output: deployment.log)")
    env = dict(os.environ, BUILD_DIR=BUILD)
    deployment = subprocess.Popen(["bash", os.path.join(deploy, "run.sh"), "launch/services.yaml"],
                                  stdout=open(os.path.join(folder, "deployment.log"), "w"),
                                  stderr=subprocess.STDOUT, start_new_session=True, env=env)
    history = {}  # label -> [(minute, rss MiB)]
    labels = []
    t0 = None

    seen_events = count_events(folder)

    def sample(minute, tag=""):
        nonlocal labels, seen_events
        now = processes()
        events = count_events(folder)
        changes = {k: events[k] - seen_events[k] for k in events if events[k] != seen_events[k]}
        seen_events = events
        if changes:
            tag += "  " + " ".join(f"{k}+{v}" for k, v in changes.items())
        for label in now:
            if label not in labels:
                labels.append(label)
        if minute is not None:
            for label, s in now.items():
                history.setdefault(label, []).append((minute, s[1] / 1024, s[0]))
        log(table(now, minute if minute is not None else -1, labels) + tag)
        return now

    viewers = gcs = sampler = None
    smaps_file = None
    try:
        time.sleep(a.warm)
        at_rest = processes()
        labels = sorted(at_rest)
        log("columns: minute, then RSS/anon MiB of " + ", ".join(labels))
        sample(None, "  at rest")
        video = at_rest.get("component_container:video")
        if a.smaps and video:
            smaps_file = os.path.join(folder, "smaps_video.jsonl")
            sampler = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(ROOT, "system_test", "smaps_by_kind.py"),
                 "sample", str(video[0]), smaps_file, "--every", str(a.smaps)])
        viewers = Viewers(folder, [(5004, "tcp"), (5004, "tcp"), (5004, "udp"),
                                   (5006, "tcp"), (5006, "tcp"), (5006, "udp")])
        viewers.thread.start()
        gcs = GroundStation(a.rate)
        gcs.start()
        ok, out = ground_command(folder, ["0x20", "recording=true", "targetcammask=3"])
        log(f"recording on both cameras: {'acknowledged' if ok else 'FAILED'}")
        if not a.no_follow:
            ok, out = ground_command(folder, ["0x00", "trackingPosX=0.55", "trackingPosY=0.55",
                                              f"roiWidth={a.roi[0]}", f"roiHeight={a.roi[1]}",
                                              "targetcammask=1",
                                              "algorithmName=CSRTTrackingAlgo"], 15)
            # The tracker's count is sent once, when the tracker is made: on a loaded machine
            # that can be several seconds after the acknowledgement, hence the longer listen.
            log(f"tracker designated on camera 0: {'yes' if 'numTrackers = 1' in out else 'NO'}")
            ok, out = ground_command(folder, ["0x01", "trackingState=true", "camId=0", "trackerId=0"])
            log(f"follow-me: {'on' if 'followMeEnabled = true' in out else 'NOT ON'}")
        t0 = time.monotonic()
        sample(0.0)
        n = 1
        while time.monotonic() - t0 < a.minutes * 60:
            due = t0 + n * a.every
            time.sleep(max(0.0, due - time.monotonic()))
            sample((time.monotonic() - t0) / 60)
            n += 1
            if deployment.poll() is not None:
                log("the deployment ended")
                break
        if sampler is not None:
            sampler.terminate()  # the mappings compared are those under load
        log(f"load: viewer restarts {viewers.restarts}, MAVLink sent {gcs.sent}, received {gcs.received}")
        log("in the deployment's log so far: " +
            ", ".join(f"{k} {v}" for k, v in count_events(folder).items()))
    finally:
        if gcs is not None:
            gcs.stop()
        if viewers is not None:
            viewers.stop()
        if t0 is not None and deployment.poll() is None:
            ground_command(folder, ["0x01", "trackingState=false", "camId=0", "trackerId=0"])
            ground_command(folder, ["0x20", "recording=false", "targetcammask=3"])
            time.sleep(a.after)
            sample(None, f"  {a.after:.0f} s after the clients left")
        print()
        print(f"{'process':32} {'pid':>8} {'start':>9} {'end':>9} {'max':>9}  slope of last half (MiB/min)")
        for label in labels:
            points = history.get(label, [])
            if not points:
                continue
            half = [p[:2] for p in points if p[0] >= points[-1][0] / 2]
            pids = sorted({p[2] for p in points})
            print(f"{label:32} {','.join(map(str, pids)):>8} {points[0][1]:9.1f} {points[-1][1]:9.1f} "
                  f"{max(p[1] for p in points):9.1f}  {slope(half):+.2f}")
        sys.stdout.flush()
        if deployment.poll() is None:
            os.killpg(deployment.pid, signal.SIGINT)
            try:
                deployment.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(deployment.pid, signal.SIGKILL)
        if sampler is not None:
            if sampler.poll() is None:
                sampler.terminate()
            sampler.wait()
            print(f"\nvideo container under load, by kind of mapping (system_test/smaps_by_kind.py report {smaps_file}):")
            sys.stdout.flush()
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "system_test", "smaps_by_kind.py"),
                            "report", smaps_file, "--from", str(a.minutes / 2), "--top", "10", "--series"])
        if not a.heaptrack:
            shutil.rmtree(os.path.join(folder, "media"), ignore_errors=True)
        log(f"done; folder {folder}")


if __name__ == "__main__":
    main()
