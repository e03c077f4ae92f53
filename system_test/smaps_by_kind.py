#!/usr/bin/python3
"""Where a process's anonymous memory lives, by kind of mapping, over time.

  smaps_by_kind.py sample PID OUT.jsonl [--every 30] [--count N]
  smaps_by_kind.py report OUT.jsonl [--from MINUTE] [--series]

"sample" appends one line per sample: every mapping of /proc/PID/smaps with its resident,
anonymous and transparent-huge-page KiB and a kind: "heap" (the main arena), "arena" (a thread
arena of glibc: a 64 MiB-aligned reservation without swap space; ", huge asked" where a library
asked for huge pages with madvise), "stack" (a mapping holding a thread's
stack pointer, read from /proc/PID/task/*/syscall; the threads' names go with it), "memfd:NAME",
"file" (a file's private copy-on-write pages) or "anon" (any other anonymous mapping: large
malloc blocks, pools of libraries). "report" prints, per kind, the MiB at the first sample from
--from on and at the last, then the mappings that grew most (--series: every sample's MiB). Reading smaps stops nothing; it
needs the right to read the process's memory map (same user, or root).
"""
import argparse
import json
import os
import sys
import time

ARENA = 64 << 20  # glibc's HEAP_MAX_SIZE on 64-bit


def thread_stacks(pid):
    """[(stack pointer, thread name)] of every thread that is blocked or running."""
    out = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        # "nr args... sp pc" when blocked in a call, "-1 sp pc" in a fault, "running" otherwise
        if len(fields) >= 3 and fields[0] != "running":
            try:
                out.append((int(fields[-2], 16), comm))
            except ValueError:
                pass
    return out


def read_smaps(pid):
    maps = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                name = head[5].strip() if len(head) > 5 else ""
                current = {"lo": lo, "hi": hi, "perms": head[1], "name": name,
                           "rss": 0, "anon": 0, "thp": 0, "flags": ()}
                maps.append(current)
            elif current is not None:
                key = head[0]
                if key == "Rss:":
                    current["rss"] = int(head[1])
                elif key == "Anonymous:":
                    current["anon"] = int(head[1])
                elif key == "AnonHugePages:":
                    current["thp"] = int(head[1])
                elif key == "VmFlags:":
                    current["flags"] = line.split()[1:]
    return maps


def classify(maps, stacks):
    for m in maps:
        name = m["name"]
        if name == "[heap]":
            kind = "heap"
        elif name == "[stack]":
            kind = "stack"
        elif name.startswith("memfd:"):
            kind = name.split(" ")[0]
        elif name and not name.startswith("["):
            kind = "file"
        elif name:
            kind = name
        elif "nr" in m["flags"] and m["lo"] // ARENA == (m["hi"] - 1) // ARENA:
            # A thread arena of glibc: reserved without swap space (MAP_NORESERVE) in a 64 MiB
            # aligned window; a part some library asked huge pages for (MADV_HUGEPAGE) is a
            # mapping of its own.
            kind = "arena, huge asked" if "hg" in m["flags"] else "arena"
        else:
            kind = "anon, huge asked" if "hg" in m["flags"] else "anon"
            owners = sorted({comm for sp, comm in stacks if m["lo"] <= sp < m["hi"]})
            if owners:
                kind = "stack"
                m["threads"] = owners
        m["kind"] = kind
    return maps


def sample(args):
    t0 = time.monotonic()
    n = 0
    with open(args.out, "a") as out:
        while args.count <= 0 or n < args.count:
            try:
                stacks = thread_stacks(args.pid)
                maps = classify(read_smaps(args.pid), stacks)
            except OSError as e:
                print(f"smaps_by_kind: process {args.pid}: {e}", file=sys.stderr)
                return 1
            rows = [[m["lo"], m["hi"], m["perms"], m["kind"], m["rss"], m["anon"], m["thp"],
                     ",".join(m.get("threads", []))]
                    for m in maps if m["rss"] or m["kind"] != "file"]
            json.dump({"time": time.time(), "minute": (time.monotonic() - t0) / 60,
                       "threads": len(stacks), "maps": rows}, out)
            out.write("\n")
            out.flush()
            n += 1
            if args.count > 0 and n >= args.count:
                break
            time.sleep(max(0.0, t0 + n * args.every - time.monotonic()))
    return 0


def totals(rows):
    by = {}
    for lo, hi, perms, kind, rss, anon, thp, threads in rows:
        t = by.setdefault(kind, [0, 0, 0, 0])
        t[0] += 1 if rss else 0
        t[1] += rss
        t[2] += anon
        t[3] += thp
    return by


def report(args):
    samples = []
    with open(args.out) as f:
        for line in f:
            if line.strip():
                samples.append(json.loads(line))
    if not samples:
        print("no samples")
        return 1
    start = min(samples[0]["time"] + args.start * 60, samples[-1]["time"])
    first = next(s for s in samples if s["time"] >= start)
    last = samples[-1]
    span = (last["time"] - first["time"]) / 60
    print(f"{len(samples)} samples; compared: {time.strftime('%H:%M:%S', time.localtime(first['time']))}"
          f" and {time.strftime('%H:%M:%S', time.localtime(last['time']))} ({span:.1f} min),"
          f" threads {first['threads']} -> {last['threads']}")
    if args.series:
        kinds = sorted({r[3] for s in samples for r in s["maps"] if r[5] and r[3] != "file"})
        print("minute " + " ".join(f"{k:>17}" for k in kinds) + "  THP MiB")
        for s in samples:
            t = totals(s["maps"])
            print(f"{(s['time'] - samples[0]['time']) / 60:6.1f} " +
                  " ".join(f"{t.get(k, [0] * 4)[2] / 1024:17.1f}" for k in kinds) +
                  f" {sum(v[3] for v in t.values()) / 1024:8.1f}")
    a, b = totals(first["maps"]), totals(last["maps"])
    print(f"{'kind':24} {'mappings':>13} {'anonymous MiB':>17} {'of it THP MiB':>17} {'delta anon':>11}")
    for kind in sorted(set(a) | set(b), key=lambda k: -(b.get(k, [0] * 4)[2])):
        x, y = a.get(kind, [0] * 4), b.get(kind, [0] * 4)
        if not (x[2] or y[2]):
            continue
        print(f"{kind:24} {x[0]:6} -> {y[0]:<5} {x[2] / 1024:7.1f} -> {y[2] / 1024:<7.1f}"
              f" {x[3] / 1024:7.1f} -> {y[3] / 1024:<7.1f} {(y[2] - x[2]) / 1024:+10.1f}")
    # Mappings that grew or shrank most, matched by their start address.
    before = {r[0]: r for r in first["maps"]}
    changes = []
    for r in last["maps"]:
        old = before.get(r[0])
        delta = r[5] - (old[5] if old else 0)
        dthp = r[6] - (old[6] if old else 0)
        if delta or dthp:
            changes.append((delta, dthp, r, old is None))
    gone = [r for lo, r in before.items() if lo not in {x[0] for x in last["maps"]} and r[5]]
    changes.sort(key=lambda c: -abs(c[0]))
    print(f"mappings changed {len(changes)}, new {sum(1 for c in changes if c[3])}, gone {len(gone)}"
          f" ({sum(r[5] for r in gone) / 1024:.1f} MiB anonymous)")
    for delta, dthp, r, new in changes[:args.top]:
        lo, hi, perms, kind, rss, anon, thp, threads = r
        print(f"  {lo:012x} {(hi - lo) / 1048576:8.1f} MiB {perms} {kind:10} anon {anon / 1024:7.1f}"
              f" ({delta / 1024:+6.1f}) thp {thp / 1024:6.1f} ({dthp / 1024:+5.1f})"
              f"{' new' if new else ''} {threads}")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    s = sub.add_parser("sample")
    s.add_argument("pid", type=int)
    s.add_argument("out")
    s.add_argument("--every", type=float, default=30)
    s.add_argument("--count", type=int, default=0, help="samples (0: until the process ends)")
    r = sub.add_parser("report")
    r.add_argument("out")
    r.add_argument("--from", dest="start", type=float, default=0, help="minute of the first sample compared")
    r.add_argument("--top", type=int, default=25)
    r.add_argument("--series", action="store_true", help="also the anonymous MiB of each kind at every sample")
    a = ap.parse_args()
    return sample(a) if a.command == "sample" else report(a)


if __name__ == "__main__":
    sys.exit(main())
