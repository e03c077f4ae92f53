#!/usr/bin/python3
"""Stalls each process of the deployment, then kills it, and says what held.

For every process named (all of the deployment's by default) and every stall length (5, 20 and
60 s by default), the process is frozen with SIGSTOP, left frozen that long and let run again
with SIGCONT; then it is killed with SIGKILL and its launcher starts it again. After each fault
the same checks run, each given a bound to come back within:

  heartbeats   a MAVLink heartbeat of components 154, 171, 100 and 101, none CRITICAL
  gimbal       a pitch/yaw command through the gimbal manager is accepted and the pose the
               payload reports (MOUNT_ORIENTATION) reaches it
  rtsp, web    the streaming and web ports accept connections
  recording    camera 0's recording (started at the beginning, and again after a fault that
               ended it) is shown as it is: by ground control ("recordingCamMask.camera0") and
               over MAVLink (message 65001), recording while its segment grows, stopped when
               not
  follow-me    ground control shows follow-me (switched on at the beginning, and again after
               a fault that ended it) as active gimbal tracking has it: on, or off after the
               video process was started again ("activatedModes.followMeEnabled")
  stabilisation the same for camera 0's stabiliser ("stabilizationCamMask.camera0"): on, or
               off after the video process was started again (its manager starts none there)

and the line printed says which held and how long each took, and whether the launcher found the
stalled process silent and started it again (its liveliness check, docs/launch.md). The
deployment is the run
command's (deploy/run.sh launch/services.yaml) on a copy of deploy/ in a temporary folder, with
its recordings there too. Run it in a network namespace of its own, on a domain of its own:

  ROS_DOMAIN_ID=46 system_test/run_in_netns.sh /usr/bin/python3 system_test/stall_and_kill.py \\
      [--build build] [--processes links,rules] [--stalls 5,20,60] [--bound 60]
      [--liveliness 10]   # the launch files' liveliness_timeout, for every process

Exit status 0 when every check held after every fault, 1 otherwise.
"""
import argparse
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROCESSES = ["links", "rules", "mavlink", "video", "payload_console", "web_console",
             "presence_beacon"]
COMPONENTS = (154, 171, 100, 101)
MAV_STATE_CRITICAL = 5

# MAVLink 2, the few messages used: id -> (CRC extra, minimum length).
HEARTBEAT, COMMAND_LONG, COMMAND_ACK, MOUNT_ORIENTATION = 0, 76, 77, 265
CRC_EXTRA = {HEARTBEAT: 50, COMMAND_LONG: 152, COMMAND_ACK: 143, MOUNT_ORIENTATION: 26}
CMD_GIMBAL_MANAGER_PITCHYAW, CMD_GIMBAL_MANAGER_CONFIGURE = 1000, 1001
CMD_REQUEST_MESSAGE, RECORDING_STATUS = 512, 65001


def x25(data, crc=0xFFFF):
    for byte in data:
        tmp = byte ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


class Station:
    """A ground station on 127.0.0.1:14550, where the deployed link sends."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 14550))
        self.sock.settimeout(0.2)
        self.seq = 0

    def send(self, msgid, payload):
        header = struct.pack("<BBBBBBBHB", 0xFD, len(payload), 0, 0, self.seq & 0xFF, 255, 190,
                             msgid & 0xFFFF, msgid >> 16)
        self.seq += 1
        crc = x25(bytes([CRC_EXTRA[msgid]]), x25(header[1:] + payload))
        self.sock.sendto(header + payload + struct.pack("<H", crc), ("127.0.0.1", 14555))

    def frames(self, seconds):
        """The frames received within `seconds`: (component, message id, payload)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            at = 0
            while at + 12 <= len(data):
                if data[at] != 0xFD:
                    at += 1
                    continue
                length = data[at + 1]
                flags = data[at + 2]
                compid = data[at + 6]
                msgid = data[at + 7] | data[at + 8] << 8 | data[at + 9] << 16
                payload = data[at + 10:at + 10 + length] + bytes(64)  # trailing zeros are cut
                yield compid, msgid, payload
                at += 12 + length + (13 if flags & 1 else 0)

    def command(self, target, command, params, seconds=3.0):
        """Sends COMMAND_LONG once a second until its ACK; the result, or None."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            p = [float("nan") if v is None else float(v) for v in params]
            self.send(COMMAND_LONG, struct.pack("<7fHBBB", *p, command, 1, target, 0))
            for _, msgid, payload in self.frames(1.0):
                if msgid == COMMAND_ACK:
                    cmd, result = struct.unpack_from("<HB", payload)
                    if cmd == command:
                        return result
        return None


class GroundStatus:
    """Ground control's device values as a station hears them: ground_command listening."""

    LINE = re.compile(r"^(\d+) (0x[0-9A-Fa-f]+) (\S+) = (.*)$")

    def __init__(self, build):
        self.bin = os.path.join(os.path.abspath(build), "prefix/bin/ground_command")
        self.env = dict(os.environ)
        self.env.pop("PAYLOAD_ROS_TRANSPORT", None)
        self.values = {}  # key -> (text, monotonic time heard)
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([self.bin, "--seconds", "1000000"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=self.env,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            found = self.LINE.match(line.strip())
            if found:
                with self.lock:
                    self.values[found.group(3)] = (found.group(4), time.monotonic())

    def latest(self, key, since=None):
        """The last value of `key` (heard after `since` when given), or None."""
        with self.lock:
            value = self.values.get(key)
        if value is None or (since is not None and value[1] < since):
            return None
        return value[0]

    def command(self, *args):
        """Sends one group (item, then key=value) through ground_command; True on exit 0."""
        try:
            return subprocess.run([self.bin, "--seconds", "3"] + list(args), env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=90).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def mavlink_recording_mask(station):
    """Camera mask of the payload's recording status (MAVLink 65001), asked once; or None."""
    station.send(COMMAND_LONG, struct.pack("<7fHBBB", float(RECORDING_STATUS), 0, 0, 0, 0, 0, 0,
                                           CMD_REQUEST_MESSAGE, 1, 154, 0))
    for _, msgid, payload in station.frames(1.5):
        if msgid == RECORDING_STATUS:
            return payload[32]
    return None


def segment_growing(folder, seconds=3.0):
    """Whether the newest recording segment in `folder` grows within `seconds`."""
    def newest():
        try:
            names = [os.path.join(folder, n) for n in os.listdir(folder)
                     if n.startswith("rec_") and n.endswith(".ts")]
            if not names:
                return None, 0
            path = max(names, key=os.path.getmtime)
            return path, os.path.getsize(path)
        except OSError:
            return None, 0
    path, size = newest()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.25)
        now_path, now_size = newest()
        if now_path is not None and (now_path != path or now_size > size):
            return True
    return False


def check_recording(station, status, folder, bound):
    """Ground control and MAVLink show camera 0 recording exactly while it records."""
    start = time.monotonic()
    last = "nothing heard"
    while time.monotonic() - start < bound:
        asked = time.monotonic()
        actual = segment_growing(folder)
        # Ground control says it every second.
        shown = status.latest("recordingCamMask.camera0", since=asked)
        mask = mavlink_recording_mask(station)
        last = "segment %s, ground control %s, MAVLink mask %s" % (
            "growing" if actual else "still", shown, mask)
        if shown is not None and mask is not None and \
                (shown == "true") == actual and bool(mask & 1) == actual:
            return True, time.monotonic() - start, "recording" if actual else "stopped"
    return False, bound, last


def check_follow_me(status, expected, bound, since=None):
    """Ground control's last word on follow-me (said after `since`, when given: a ground control
    started again has to say it anew) is `expected`."""
    start = time.monotonic()
    shown = None
    while time.monotonic() - start < bound:
        shown = status.latest("activatedModes.followMeEnabled", since)
        if shown == ("true" if expected else "false"):
            return True, time.monotonic() - start, "on" if expected else "off"
        time.sleep(0.5)
    return False, bound, "shown %s, active gimbal tracking %s" % (shown,
                                                                  "on" if expected else "off")


def check_stabilisation(status, expected, bound, since=None):
    """Ground control's last word on camera 0's stabiliser is what its manager runs."""
    start = time.monotonic()
    shown = None
    while time.monotonic() - start < bound:
        shown = status.latest("stabilizationCamMask.camera0", since)
        if shown == ("true" if expected else "false"):
            return True, time.monotonic() - start, "on" if expected else "off"
        time.sleep(0.5)
    return False, bound, "shown %s, the manager runs %s" % (shown, "one" if expected else "none")


def start_recording_and_follow_me(status, folder, bound):
    """Camera 0 recording and follow-me on (a tracker id no track has: the gimbal stays the
    pointing checks'), each asked again until it shows; what did not come."""
    missing = []
    end = time.monotonic() + bound
    while time.monotonic() < end and not segment_growing(folder, 1.0):
        status.command("0x20", "recording=true", "targetcammask=1")
        segment_growing(folder, 5.0)
    if not segment_growing(folder):
        missing.append("recording")
    while time.monotonic() < end and status.latest("activatedModes.followMeEnabled") != "true":
        status.command("0x01", "trackingState=true", "camId=0", "trackerId=99")
    if status.latest("activatedModes.followMeEnabled") != "true":
        missing.append("follow-me")
    while time.monotonic() < end and status.latest("stabilizationCamMask.camera0") != "true":
        status.command("0x05", "stabilization=true", "targetcammask=1",
                       "algorithmName=SimpleStabAlgo")
    if status.latest("stabilizationCamMask.camera0") != "true":
        missing.append("stabilisation")
    return missing


def tcp_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def check_heartbeats(station, bound):
    start = time.monotonic()
    while time.monotonic() - start < bound:
        seen = {}
        for compid, msgid, payload in station.frames(2.5):
            if msgid == HEARTBEAT:
                seen[compid] = payload[7]  # system_status
        if all(c in seen for c in COMPONENTS) and all(seen[c] != MAV_STATE_CRITICAL
                                                      for c in COMPONENTS):
            return True, time.monotonic() - start, ""
    missing = [c for c in COMPONENTS if c not in seen]
    critical = [c for c in COMPONENTS if seen.get(c) == MAV_STATE_CRITICAL]
    return False, bound, "missing %s, critical %s" % (missing, critical)


def check_gimbal(station, bound, pitch, yaw):
    start = time.monotonic()
    last = "no answer"
    while time.monotonic() - start < bound:
        configured = station.command(171, CMD_GIMBAL_MANAGER_CONFIGURE, [-2, -2, -1, -1, 0, 0, 0])
        pointed = station.command(171, CMD_GIMBAL_MANAGER_PITCHYAW,
                                  [pitch, yaw, None, None, 0, 0, 0])
        last = "configure %s, pitch/yaw %s" % (configured, pointed)
        if pointed != 0:
            # Asked again at a station's pace: refusals come back at once, and a loop without a
            # pause sent tens of thousands of commands in the bound.
            time.sleep(0.5)
            continue
        for _, msgid, payload in station.frames(5.0):
            if msgid == MOUNT_ORIENTATION:
                _, _, p, y = struct.unpack_from("<I3f", payload)
                last = "pose %.1f/%.1f" % (p, y)
                if abs(p - pitch) < 2 and abs(((y - yaw + 180) % 360) - 180) < 2:
                    return True, time.monotonic() - start, ""
    return False, bound, last


def check_port(port, bound):
    start = time.monotonic()
    while time.monotonic() - start < bound:
        if tcp_open(port):
            return True, time.monotonic() - start, ""
        time.sleep(0.5)
    return False, bound, "port %d closed" % port


class Deployment:
    def __init__(self, build, liveliness=None):
        self.dir = tempfile.mkdtemp(prefix="stall_and_kill_")
        self.deploy = os.path.join(self.dir, "deploy")
        shutil.copytree(os.path.join(ROOT, "deploy"), self.deploy, symlinks=True,
                        ignore=shutil.ignore_patterns("models", "secrets", "run.sh.pid*"))
        media = os.path.join(self.dir, "media")
        for camera in (0, 1):
            path = os.path.join(self.deploy, "systemConfig/local/camera%d_Recorder.json" % camera)
            with open(path) as f:
                settings = json.load(f)
            folder = os.path.join(media, "camera%d" % camera)
            settings.update(media_root=media, vid_file_base=folder + "/rec_",
                            pic_file_base=folder + "/snap_")
            with open(path, "w") as f:
                json.dump(settings, f, indent=2)
        if liveliness is not None:
            for name in ("system.yaml", "services.yaml"):
                path = os.path.join(self.deploy, "launch", name)
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(re.sub(r"liveliness_timeout: [0-9.]+",
                                   "liveliness_timeout: %g" % liveliness, text))
        self.log_path = os.path.join(self.dir, "deployment.log")
        self.log = open(self.log_path, "w+")
        env = dict(os.environ, BUILD_DIR=os.path.abspath(build))
        self.proc = subprocess.Popen(["bash", os.path.join(self.deploy, "run.sh"),
                                      "launch/services.yaml"], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def pids(self):
        return dict(re.findall(r"process '([^']+)' started with pid (\d+)", self.text()))

    def silence(self, name, pid):
        """The launcher's line on killing `pid` for silence: how long it was silent, or None."""
        found = re.search(r"process '%s' \(pid %s\) silent for ([0-9.]+) s" % (re.escape(name), pid),
                          self.text())
        return float(found.group(1)) if found else None

    def await_restart(self, name, old, bound):
        start = time.monotonic()
        while time.monotonic() - start < bound:
            pid = self.pids().get(name)
            if pid is not None and pid != old:
                return pid
            time.sleep(0.2)
        return None

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def run_checks(station, bound, aim, status=None, folder=None, follow_me=True, since=None):
    checks = [("heartbeats", lambda: check_heartbeats(station, bound)),
              ("gimbal", lambda: check_gimbal(station, bound, *aim)),
              ("rtsp", lambda: check_port(5004, bound)),
              ("web", lambda: check_port(8080, bound))]
    if status is not None:
        checks += [("recording", lambda: check_recording(station, status, folder, bound)),
                   ("follow-me", lambda: check_follow_me(status, follow_me, bound, since)),
                   ("stabilisation",
                    lambda: check_stabilisation(status, follow_me, bound, since))]
    results = []
    for name, check in checks:
        held, took, why = check()
        results.append((name, held, took, why))
    return results


def report(fault, results):
    parts = []
    for name, held, took, why in results:
        if held:
            parts.append("%s held%s in %.1f s" % (name, " (%s)" % why if why else "", took))
        else:
            parts.append("%s LOST (%s)" % (name, why))
    print("%-58s %s" % (fault, "; ".join(parts)), flush=True)
    return all(held for _, held, _, _ in results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--processes", default=",".join(PROCESSES))
    parser.add_argument("--stalls", default="5,20,60")
    parser.add_argument("--bound", type=float, default=60.0,
                        help="seconds each check is given to hold after a fault")
    parser.add_argument("--liveliness", type=float,
                        help="seconds of silence after which the launcher restarts a process "
                             "(default: the launch files')")
    args = parser.parse_args()
    stalls = [float(s) for s in args.stalls.split(",") if s]
    deployment = Deployment(args.build, args.liveliness)
    print("deployment in %s (ROS_DOMAIN_ID %s)" % (deployment.dir,
                                                  os.environ.get("ROS_DOMAIN_ID", "0")),
          flush=True)
    station = Station()
    status = GroundStatus(args.build)
    folder = os.path.join(deployment.dir, "media", "camera0")
    ok = True

    def checks(aim, before, fault_at):
        # A video process started again has ended the recording and follow-me: they are shown
        # ended, then started again for the next fault.
        now = deployment.pids()
        video_kept = now.get("video") == before.get("video")
        console_kept = now.get("payload_console") == before.get("payload_console")
        results = run_checks(station, args.bound, aim, status, folder, follow_me=video_kept,
                             since=None if console_kept else fault_at)
        missing = start_recording_and_follow_me(status, folder, args.bound)
        if missing:
            results.append(("started again", False, args.bound,
                            "%s not started again" % " and ".join(missing)))
        return results

    try:
        ok = report("at start", run_checks(station, 120.0, (0, 0))) and ok
        missing = start_recording_and_follow_me(status, folder, 120.0)
        if missing:
            print("at start: %s could not be started" % " and ".join(missing), flush=True)
            ok = False
        aims = [(-10, 20), (0, 0)]
        turn = 0
        for name in [p for p in args.processes.split(",") if p]:
            for stall in stalls:
                pid = deployment.pids().get(name)
                if pid is None:
                    print("%s: never started" % name, flush=True)
                    ok = False
                    break
                before = deployment.pids()
                fault_at = time.monotonic()
                os.kill(int(pid), signal.SIGSTOP)
                time.sleep(stall)  # the fault under test: the process stands still this long
                try:
                    os.kill(int(pid), signal.SIGCONT)
                except ProcessLookupError:
                    pass  # its launcher found it silent and killed it
                fault = "%s stopped %g s" % (name, stall)
                silent = deployment.silence(name, pid)
                if silent is not None:
                    fresh = deployment.await_restart(name, pid, args.bound)
                    fault += " (restarted after %.1f s silent%s)" % (
                        silent, "" if fresh else ", NOT STARTED AGAIN")
                ok = report(fault, checks(aims[turn % 2], before, fault_at)) and ok
                turn += 1
            pid = deployment.pids().get(name)
            if pid is None:
                continue
            before = deployment.pids()
            fault_at = time.monotonic()
            os.kill(int(pid), signal.SIGKILL)
            fresh = deployment.await_restart(name, pid, args.bound)
            if fresh is None:
                print("%-58s not started again within %g s" % (name + " killed", args.bound),
                      flush=True)
                ok = False
                continue
            ok = report("%s killed" % name, checks(aims[turn % 2], before, fault_at)) and ok
            turn += 1
    finally:
        status.stop()
        deployment.stop()
        lines = [l for l in deployment.text().splitlines()
                 if "exited unexpectedly" in l or "respawning" in l or "ending the process" in l
                 or ") silent for " in l]
        print("launcher and watchdog lines:\n  " + "\n  ".join(lines[-40:]), flush=True)
        print("log kept: %s" % deployment.log_path, flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
