#!/usr/bin/python3
"""CPU and wakeups of the deployment at rest, per process and per thread name.

Run it in a network namespace of its own, so that the deployment's sockets stay there:
  system_test/run_in_netns.sh env ROS_DOMAIN_ID=42 /usr/bin/python3 system_test/cpu_at_rest.py --fps

It starts deploy/run.sh launch/services.yaml (the build of BUILD_DIR, default build/), lets it
settle for --warm seconds, reads utime + stime of every thread of every process from /proc over
--window seconds and prints % of one core, and how often each process and thread woke (voluntary
context switches per second). With --max-wakeups N it exits 1 when a process without work at rest
(every one but those named with --busy) woke more than N times a second. With --fps it then counts the video packets an RTSP
client (ffprobe) receives in 6 s from each camera's stream. The deployment is stopped at the end.
"""
import argparse
import collections
import os
import signal
import subprocess
import sys
import time

import proc_table

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def snapshot():
    """(pid, tid) -> (process label, thread name, CPU seconds, voluntary context switches)."""
    out = {}
    for pid, label in proc_table.processes():
        switches = proc_table.thread_wakeups(pid)
        for tid, (name, cpu) in proc_table.thread_cpu(pid).items():
            if tid in switches:
                out[(pid, tid)] = (label, name, cpu, switches[tid][1])
    return out


def over_limit(wakeups, elapsed, limit, busy):
    """The processes (label -> wakeups a second) above the limit, but for those whose label
    starts with one of `busy`."""
    return {label: n / elapsed for label, n in wakeups.items()
            if n / elapsed > limit and not any(label.startswith(b) for b in busy)}


def count_packets(port):
    try:
        r = subprocess.run(
            ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+6",
             "-select_streams", "v", "-count_packets", "-show_entries",
             "stream=width,height,nb_read_packets", "-of", "csv=p=0",
             f"rtsp://127.0.0.1:{port}/video"], capture_output=True, text=True, timeout=40)
        return (r.stdout.strip() or "none") + (" " + r.stderr.strip()[:200] if r.stderr else "")
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"no answer ({e})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--warm", type=float, default=35, help="seconds before the window")
    ap.add_argument("--window", type=float, default=20, help="seconds measured")
    ap.add_argument("--top", type=int, default=30, help="thread lines printed")
    ap.add_argument("--fps", action="store_true", help="count both streams' packets after")
    ap.add_argument("--log", default="/tmp/cpu_at_rest.log", help="the deployment's output")
    ap.add_argument("--max-wakeups", type=float, default=None,
                    help="fail when a process without work wakes more often a second")
    ap.add_argument("--busy", action="append", default=[],
                    help="label (or its start) of a process with work at rest, e.g. "
                    "component_container:video for its streams; repeatable")
    a = ap.parse_args()
    status = 0
    with open(a.log, "w") as log:
        deployment = subprocess.Popen(["bash", os.path.join(ROOT, "deploy/run.sh"),
                                       "launch/services.yaml"], stdout=log,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        try:
            time.sleep(a.warm)
            with open("/proc/loadavg") as f:
                load = f.read().split()[0]
            t0 = time.monotonic()
            before = snapshot()
            time.sleep(a.window)
            after = snapshot()
            elapsed = time.monotonic() - t0
            threads = collections.defaultdict(float)
            processes = collections.defaultdict(float)
            thread_wakes = collections.defaultdict(int)
            process_wakes = collections.defaultdict(int)
            for key, (label, name, cpu, switches) in after.items():
                was = before.get(key, (label, name, 0.0, 0))
                spent = cpu - was[2]
                woke = switches - was[3]
                if spent > 0:
                    threads[(label, name)] += spent
                    processes[label] += spent
                thread_wakes[(label, name)] += woke
                process_wakes[label] += woke
            total = sum(processes.values())
            print(f"load {load}, window {elapsed:.1f} s: {100 * total / elapsed:.1f} % of a core")
            print(f"  {'process':40s} {'% core':>6s} {'wakes/s':>8s}")
            for label in sorted(process_wakes, key=lambda x: -processes.get(x, 0.0)):
                print(f"  {label:40s} {100 * processes.get(label, 0.0) / elapsed:6.1f} "
                      f"{process_wakes[label] / elapsed:8.0f}")
            print(f"    {'thread, by CPU':49s} {'% core':>6s} {'wakes/s':>8s}")
            for (label, name), spent in sorted(threads.items(), key=lambda x: -x[1])[:a.top]:
                print(f"    {label[:32]:32s} {name:16s} {100 * spent / elapsed:6.1f} "
                      f"{thread_wakes[(label, name)] / elapsed:8.0f}")
            print(f"    {'thread, by wakeups':49s} {'% core':>6s} {'wakes/s':>8s}")
            for (label, name), woke in sorted(thread_wakes.items(), key=lambda x: -x[1])[:a.top]:
                print(f"    {label[:32]:32s} {name:16s} "
                      f"{100 * threads.get((label, name), 0.0) / elapsed:6.1f} {woke / elapsed:8.0f}")
            failed = {}
            if a.max_wakeups is not None:
                failed = over_limit(process_wakes, elapsed, a.max_wakeups, a.busy)
                for label, rate in sorted(failed.items()):
                    print(f"FAIL {label}: {rate:.0f} wakeups a second at rest "
                          f"(limit {a.max_wakeups:g})")
            if a.fps:
                for port in (5004, 5006):
                    print(f"  rtsp://127.0.0.1:{port}/video, 6 s (width,height,packets):",
                          count_packets(port))
            if failed:
                status = 1
        finally:
            os.killpg(deployment.pid, signal.SIGINT)
            try:
                deployment.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(deployment.pid, signal.SIGKILL)
                deployment.wait()
    return status


if __name__ == "__main__":
    sys.exit(main())
