#!/usr/bin/python3
"""Compares the KLV of recorded streams with the pose each picture was rendered from.

A decoder of its own, independent of the project's KLV library: it reads the UAS Datalink
Local Set packets (16-byte universal key, BER length, BER-OID tags) out of a raw KLV byte
stream (as `ffmpeg -map 0:d -c copy -f data` writes a stream's data track), checks each
packet's running-sum checksum, and decodes the items it compares: Precision Time Stamp (2),
horizontal and vertical field of view (16, 17), sensor relative azimuth and elevation (18, 19).

The simulator writes the truth when GIMBAL_SIMU_POSE_LOG names a file: one line per picture,
"camera utc_us steady_ns pan_deg tilt_deg hfov_deg vfov_deg". Each packet is matched to the
picture of its camera whose UTC time is nearest its time stamp. The streaming server's
keep-alive packets (time stamp only, for a picture whose KLV did not come) are left aside.

  klv_truth.py --poses POSES --klv 0:cam0.klv --klv 1:cam1.klv [--json OUT]

Prints, per camera, for the moving pictures (the rendered pose changed since the picture
before) and for all: the count, the median and 95th percentile of the angle errors (degrees)
and of the field-of-view error (percent), the worst, and how far the time stamps were from
the pictures'.
"""
import argparse
import bisect
import json
import math
import statistics
import sys

UAS_LS_KEY = bytes.fromhex("060E2B34020B01010E01030101000000")


def ber_length(data, at):
    first = data[at]
    if first < 0x80:
        return first, at + 1
    n = first & 0x7F
    if n == 0 or n > 8 or at + 1 + n > len(data):
        raise ValueError("bad BER length")
    return int.from_bytes(data[at + 1:at + 1 + n], "big"), at + 1 + n


def ber_oid(data, at):
    value = 0
    while True:
        byte = data[at]
        at += 1
        value = (value << 7) | (byte & 0x7F)
        if byte < 0x80:
            return value, at


def checksum(packet):
    total = 0
    for i, byte in enumerate(packet):
        total += byte << 8 if i % 2 == 0 else byte
    return total & 0xFFFF


def unsigned_map(raw, low, high):
    return low + (high - low) * int.from_bytes(raw, "big") / (2 ** (8 * len(raw)) - 1)


def signed_map(raw, bound):
    value = int.from_bytes(raw, "big", signed=True)
    if value == -(2 ** (8 * len(raw) - 1)):
        return None  # the out-of-range code
    return bound * value / (2 ** (8 * len(raw) - 1) - 1)


DECODERS = {
    2: ("time_us", lambda raw: int.from_bytes(raw, "big")),
    16: ("hfov_deg", lambda raw: unsigned_map(raw, 0.0, 180.0)),
    17: ("vfov_deg", lambda raw: unsigned_map(raw, 0.0, 180.0)),
    18: ("azimuth_deg", lambda raw: unsigned_map(raw, 0.0, 360.0)),
    19: ("elevation_deg", lambda raw: signed_map(raw, 180.0)),
}


def vmti_targets(vmti):
    """The targets of a nested VMTI local set (its VTarget series, tag 101): for each, its id
    and its confidence (VTarget item 5, percent; None when left out)."""
    i = 0
    while i < len(vmti):
        tag, i = ber_oid(vmti, i)
        size, i = ber_length(vmti, i)
        if tag == 101:
            targets, j = [], i
            while j < i + size:
                pack, j = ber_length(vmti, j)
                end = j + pack
                target_id, k = ber_oid(vmti, j)
                confidence = None
                while k < end:
                    item, k = ber_oid(vmti, k)
                    length, k = ber_length(vmti, k)
                    if item == 5 and length == 1:
                        confidence = vmti[k]
                    k += length
                targets.append((target_id, confidence))
                j = end
            return targets
        i += size
    return []


def packets(data):
    """The decoded packets of a byte stream, and the count of refused ones."""
    out = []
    refused = 0
    at = data.find(UAS_LS_KEY)
    while at >= 0:
        try:
            length, body = ber_length(data, at + 16)
        except (ValueError, IndexError):
            refused += 1
            at = data.find(UAS_LS_KEY, at + 1)
            continue
        end = body + length
        if end > len(data):
            break
        packet = data[at:end]
        values = {}
        tags = set()
        vmti = None
        ok = len(packet) >= 4 and packet[-4:-2] == b"\x01\x02" and \
            checksum(packet[:-2]) == int.from_bytes(packet[-2:], "big")
        i = body
        try:
            while ok and i < end - 4:
                tag, i = ber_oid(data, i)
                size, i = ber_length(data, i)
                tags.add(tag)
                if tag == 74:
                    vmti = data[i:i + size]
                if tag in DECODERS and tag not in values:
                    name, decode = DECODERS[tag]
                    values[tag] = (name, decode(data[i:i + size]))
                i += size
        except (ValueError, IndexError):
            ok = False
        if ok and 2 in values:
            decoded = {name: value for name, value in values.values()}
            decoded["targets"] = vmti_targets(vmti) if vmti is not None else []
            # The server's keep-alive for a picture without KLV: time stamp, version, checksum.
            decoded["filler"] = tags <= {2, 65}
            out.append(decoded)
        else:
            refused += 1
        at = data.find(UAS_LS_KEY, end)
    return out, refused


def read_poses(path):
    poses = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 7:
                continue
            camera = int(parts[0])
            poses.setdefault(camera, []).append(
                (int(parts[1]), int(parts[2]), float(parts[3]), float(parts[4]), float(parts[5]),
                 float(parts[6])))
    for rows in poses.values():
        rows.sort()
    return poses


def wrap(d):
    return (d + 180.0) % 360.0 - 180.0


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    k = (len(ordered) - 1) * p
    lo = math.floor(k)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def summary(values):
    return {"n": len(values), "median": percentile(values, 0.5), "p95": percentile(values, 0.95),
            "max": max(values) if values else float("nan")}


def compare(camera, klv, rows, match_us):
    times = [row[0] for row in rows]
    groups = {"moving": {}, "all": {}}
    for g in groups.values():
        for name in ("azimuth", "elevation", "hfov_pct", "vfov_pct", "time_offset_ms",
                     "lag_ms"):
            g[name] = []
    missing = {"azimuth": 0, "elevation": 0, "hfov": 0}
    unmatched = 0
    for p in klv:
        t = p["time_us"]
        k = bisect.bisect_left(times, t)
        best = min((j for j in (k - 1, k) if 0 <= j < len(rows)),
                   key=lambda j: abs(times[j] - t), default=None)
        if best is None or abs(times[best] - t) > match_us:
            unmatched += 1
            continue
        utc, _, pan, tilt, hfov, vfov = rows[best]
        prev = rows[best - 1] if best > 0 else rows[best]
        moving = abs(wrap(pan - prev[2])) > 0.05 or abs(tilt - prev[3]) > 0.05 or \
            abs(hfov - prev[4]) > 0.005 * hfov
        targets = [groups["all"]] + ([groups["moving"]] if moving else [])
        # How late the KLV's angle is, from the truth's rate: a constant lag is a report delay
        # the configuration does not account for.
        dt = (utc - prev[0]) / 1e6
        rate = wrap(pan - prev[2]) / dt if dt > 0 else 0.0
        if abs(rate) > 30.0 and p.get("azimuth_deg") is not None:
            groups["moving"]["lag_ms"].append(-1000.0 * wrap(p["azimuth_deg"] - pan) / rate)
        for g in targets:
            g["time_offset_ms"].append((t - utc) / 1000.0)
            if p.get("azimuth_deg") is not None:
                g["azimuth"].append(abs(wrap(p["azimuth_deg"] - pan)))
            if p.get("elevation_deg") is not None:
                g["elevation"].append(abs(p["elevation_deg"] - tilt))
            if p.get("hfov_deg") is not None:
                g["hfov_pct"].append(100.0 * abs(p["hfov_deg"] - hfov) / hfov)
            if p.get("vfov_deg") is not None:
                g["vfov_pct"].append(100.0 * abs(p["vfov_deg"] - vfov) / vfov)
        if p.get("azimuth_deg") is None:
            missing["azimuth"] += 1
        if p.get("elevation_deg") is None:
            missing["elevation"] += 1
        if p.get("hfov_deg") is None:
            missing["hfov"] += 1
    result = {"camera": camera, "packets": len(klv), "unmatched": unmatched, "missing": missing}
    for group, values in groups.items():
        result[group] = {name: summary(v) for name, v in values.items()}
    return result


def silent_source(klv, window):
    """How long the angles and fields of view stayed in the KLV after the source fell silent."""
    start, end = window
    inside = [p for p in klv if start <= p["time_us"] <= end]
    out = {"packets": len(inside), "silence_s": (end - start) / 1e6}
    for name in ("azimuth_deg", "elevation_deg", "hfov_deg"):
        carried = [p["time_us"] for p in inside if p.get(name) is not None]
        # The last packet that still carried the value, after the silence began.
        out[name + "_last_after_ms"] = (max(carried) - start) / 1000.0 if carried else None
        out[name + "_packets_with"] = len(carried)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--poses", required=True)
    parser.add_argument("--klv", action="append", required=True, help="CAMERA:FILE")
    parser.add_argument("--match-ms", type=float, default=15.0,
                        help="largest distance of a packet's time from its picture's")
    parser.add_argument("--silence", help="file with the UTC microseconds at which the turret "
                        "link fell silent and came back, one a line")
    parser.add_argument("--lost", help="file with the UTC microseconds of the slew away from a "
                        "tracked target")
    parser.add_argument("--lost-target-x", type=float,
                        help="where the tracked target was across the picture (0 left, 1 right)")
    parser.add_argument("--json")
    args = parser.parse_args()
    poses = read_poses(args.poses)
    results = []
    for item in args.klv:
        camera, path = item.split(":", 1)
        with open(path, "rb") as f:
            klv, refused = packets(f.read())
        silence = None
        if args.silence:
            with open(args.silence) as f:
                silence = [int(line) for line in f if line.strip()][:2]
        fillers = sum(1 for p in klv if p["filler"])
        klv = [p for p in klv if not p["filler"]]
        outside = [p for p in klv if not silence or not silence[0] <= p["time_us"] <= silence[1]]
        result = compare(int(camera), outside, poses.get(int(camera), []),
                         args.match_ms * 1000.0)
        result["refused"] = refused
        result["fillers"] = fillers
        if silence:
            result["silence"] = silent_source(klv, silence)
        if args.lost:
            with open(args.lost) as f:
                slew = int(f.read().split()[0])
            before = [p for p in klv if p["time_us"] < slew and p["targets"]]
            after = [p["time_us"] for p in klv if p["time_us"] >= slew and p["targets"]]
            # The rendered pose's first move after the command: the slew as the picture shows it.
            rows = poses.get(int(camera), [])
            moved = next((r[0] for a, r in zip(rows, rows[1:])
                          if r[0] >= slew and abs(wrap(r[2] - a[2])) > 0.05), None)
            confident = [p["time_us"] for p in klv if p["time_us"] >= slew and
                         any(c for _, c in p["targets"])]
            # Each target of the last packet before the slew: when it was last in the KLV.
            last_before = max(before, key=lambda p: p["time_us"]) if before else None
            per_target = {}
            for target_id, _ in (last_before["targets"] if last_before else []):
                times = [p["time_us"] for p in klv if p["time_us"] >= slew and
                         any(i == target_id for i, _ in p["targets"])]
                per_target[str(target_id)] = (max(times) - slew) / 1000.0 if times else 0.0
            # When the designated target (at --lost-target-x of the picture's width when the slew
            # began, level) left the picture: its bearing out of the half field of view.
            left = None
            if args.lost_target_x is not None and rows:
                k = bisect.bisect_left([r[0] for r in rows], slew)
                if k < len(rows):
                    _, _, pan0, _, h0, _ = rows[k]
                    half = math.radians(h0 / 2.0)
                    bearing = pan0 + math.degrees(
                        math.atan((2.0 * args.lost_target_x - 1.0) * math.tan(half)))
                    left = next((r[0] for r in rows[k:]
                                 if abs(wrap(bearing - r[2])) > r[4] / 2.0), None)
            result["lost"] = {
                "targets_before_slew": len(before),
                "last_target_after_slew_ms": (max(after) - slew) / 1000.0 if after else None,
                "pose_moved_after_ms": (moved - slew) / 1000.0 if moved else None,
                "last_confident_after_slew_ms": (max(confident) - slew) / 1000.0
                if confident else None,
                "last_after_slew_ms_by_target": per_target,
                "target_left_picture_after_ms": (left - slew) / 1000.0 if left else None,
                # (ms after the command, [(target id, confidence %)]) of each packet until the
                # last with a target.
                "timeline": [(round((p["time_us"] - slew) / 1000.0), p["targets"]) for p in klv
                             if slew - 100000 <= p["time_us"] <= (max(after) if after else slew)]}
        results.append(result)
        print(f"camera {camera}: {len(klv)} packets ({refused} refused, {fillers} keep-alive "
              f"fillers left aside, "
              f"{result['unmatched']} without a picture within {args.match_ms} ms), "
              f"items missing: {result['missing']}")
        if "silence" in result:
            print(f"  silence: {result['silence']}")
        if "lost" in result:
            lost = {k: v for k, v in result["lost"].items() if k != "timeline"}
            print(f"  target left behind by a slew: {lost}")
        for group in ("moving", "all"):
            g = result[group]
            line = [f"  {group:6} n={g['azimuth']['n']:4}"]
            for name, unit in (("azimuth", "deg"), ("elevation", "deg"), ("hfov_pct", "%"),
                               ("vfov_pct", "%")):
                s = g[name]
                line.append(f"{name} median {s['median']:.3f} p95 {s['p95']:.3f} "
                            f"max {s['max']:.3f} {unit}")
            off = g["time_offset_ms"]
            line.append(f"time offset median {off['median']:.2f} ms")
            if g["lag_ms"]["n"]:
                line.append(f"azimuth lag median {g['lag_ms']['median']:.1f} ms "
                            f"(n={g['lag_ms']['n']})")
            print("; ".join(line))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
