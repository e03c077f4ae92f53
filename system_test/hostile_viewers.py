#!/usr/bin/python3
"""Hostile viewers against a running deployment's camera 0 RTSP server (127.0.0.1:5004).

Prints what it tried and what held: a TCP viewer that stops reading while a UDP viewer counts
its packets, 60 connections from one address, and 4,000 silent connections from as many
loopback addresses while a viewer asks for OPTIONS. Run by hostile_viewers.sh inside a network
namespace of its own."""
import os
import re
import socket
import subprocess
import sys
import threading
import time

PORT = int(os.environ.get("RTSP_PORT", "5004"))
URL = "rtsp://127.0.0.1:%d/video" % PORT


def answer(sock, text):
    sock.sendall(text.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n\r\n")[0].decode(errors="replace")


def options(source=None, timeout=3.0):
    sock = socket.socket()
    sock.settimeout(timeout)
    if source:
        sock.bind((source, 0))
    sock.connect(("127.0.0.1", PORT))
    sock.sendall(("OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % URL).encode())
    try:
        data = sock.recv(4096)
    except OSError as e:
        return sock, "no answer (%s)" % e
    return sock, data.split(b"\r\n")[0].decode(errors="replace") if data else "closed"


def stuck_viewer():
    viewer = subprocess.Popen(
        ["stdbuf", "-oL", "gst-launch-1.0", "-v", "rtspsrc", "location=" + URL, "protocols=udp",
         "latency=0", "!", "application/x-rtp,media=video", "!", "identity", "silent=false", "!",
         "fakesink"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    count = [0]

    def read():
        for line in viewer.stdout:
            if "chain" in line:
                count[0] += 1
    threading.Thread(target=read, daemon=True).start()
    time.sleep(10)
    print("UDP viewer: %d packets in its first 10 s" % count[0])
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", PORT))
    answer(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % URL)
    setup = answer(sock, "SETUP %s/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % URL)
    session = re.search(r"Session: *([^;\r\n]+)", setup).group(1)
    sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (URL, session)).encode())
    print("TCP viewer that reads nothing from now on: playing")
    worst = None
    for step in range(6):
        before = count[0]
        time.sleep(5)
        got = count[0] - before
        worst = got if worst is None else min(worst, got)
        print("  %2d s: UDP viewer got %d packets in 5 s" % ((step + 1) * 5, got))
    sock.settimeout(2)
    ended = False
    try:
        while True:
            if not sock.recv(1 << 20):
                ended = True
                break
    except OSError:
        pass
    viewer.kill()
    print("  the reading-nothing viewer was %s" % ("dropped" if ended else "kept"))
    return ended and worst > 0


def caps():
    held, answers = [], {}
    for _ in range(60):
        sock, first = options()
        held.append(sock)
        answers[first] = answers.get(first, 0) + 1
    print("60 connections from 127.0.0.1: %s" % answers)
    _, other = options("127.0.0.2")
    print("another address meanwhile: %s" % other)
    for sock in held:
        sock.close()
    silent = []
    for i in range(4000):
        sock = socket.socket()
        sock.bind(("127.0.%d.%d" % (1 + i // 250, 1 + i % 250), 0))
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", PORT))
        except BlockingIOError:
            pass
        silent.append(sock)
    time.sleep(1)
    _, flooded = options("127.200.0.1", 5)
    print("a viewer's OPTIONS with 4,000 silent connections open: %s" % flooded)
    for sock in silent:
        sock.close()
    return answers.get("RTSP/1.0 200 OK", 0) < 60 and other.startswith("RTSP/1.0 200") and \
        flooded.startswith("RTSP/1.0 200")


if __name__ == "__main__":
    held = stuck_viewer()
    held = caps() and held
    print("held" if held else "NOT HELD")
    sys.exit(0 if held else 1)
