#!/usr/bin/python3
"""Hostile viewers against a running deployment's camera 0 RTSP server (127.0.0.1:5004).

Prints what it tried and what held: a TCP viewer that stops reading while a UDP viewer counts
its packets, a TCP viewer that reads a third of the stream in bursts and then leaves, an RTCP
flood from other addresses against a UDP session, 60 connections from one address, and 4,000
silent connections from as many loopback addresses while a viewer asks for OPTIONS. Run by
hostile_viewers.sh inside a network namespace of its own."""
import os
import random
import re
import socket
import struct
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


def udp_viewer():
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
    return viewer, count


def tcp_play(sock):
    answer(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % URL)
    setup = answer(sock, "SETUP %s/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % URL)
    session = re.search(r"Session: *([^;\r\n]+)", setup).group(1)
    sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (URL, session)).encode())


def stuck_viewer():
    viewer, count = udp_viewer()
    time.sleep(10)
    print("UDP viewer: %d packets in its first 10 s" % count[0])
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", PORT))
    tcp_play(sock)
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


def slow_viewer():
    viewer, count = udp_viewer()
    time.sleep(5)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", PORT))
    tcp_play(sock)
    sock.settimeout(1)
    got, start = 0, time.time()
    while time.time() - start < 1:
        try:
            got += len(sock.recv(65536))
        except OSError:
            break
    rate = max(got, 30000)
    print("TCP viewer reading a third of the stream (%d B/s) in a burst each second" % rate)
    ended, worst = False, None
    for step in range(8):
        before = count[0]
        for _ in range(5):
            left, t0 = rate // 3, time.time()
            while left > 0 and time.time() - t0 < 0.5 and not ended:
                try:
                    data = sock.recv(min(left, 65536))
                except socket.timeout:
                    break
                except OSError:
                    ended = True
                    break
                if not data:
                    ended = True
                    break
                left -= len(data)
            time.sleep(max(0.0, 1.0 - (time.time() - t0)))
        got = count[0] - before
        worst = got if worst is None else min(worst, got)
        print("  %2d s: UDP viewer got %d packets in 5 s%s" %
              ((step + 1) * 5, got, ", slow viewer dropped" if ended else ""))
    sock.close()
    before = count[0]
    time.sleep(5)
    after = count[0] - before
    print("  after the slow viewer left: UDP viewer got %d packets in 5 s" % after)
    viewer.kill()
    return after > 0 and worst > 0


def rtcp_packet(ssrc, bye):
    cname = b"viewer@127.0.0.1"
    sdes_body = struct.pack(">IBB", ssrc, 1, len(cname)) + cname + b"\0"
    sdes_body += b"\0" * (-len(sdes_body) % 4)
    out = struct.pack(">BBHI", 0x80, 201, 1, ssrc)
    out += struct.pack(">BBH", 0x81, 202, len(sdes_body) // 4) + sdes_body
    if bye:
        out += struct.pack(">BBHI", 0x81, 203, 1, ssrc)
    return out


def rtcp_flood():
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    port = rtp.getsockname()[1]
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.bind(("127.0.0.1", port + 1))
    sock = socket.socket()
    sock.settimeout(5)
    sock.connect(("127.0.0.1", PORT))
    answer(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % URL)
    setup = answer(sock, "SETUP %s/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;"
                   "client_port=%d-%d\r\n\r\n" % (URL, port, port + 1))
    session = re.search(r"Session: *([^;\r\n]+)", setup).group(1)
    server_rtp, server_rtcp = map(int, re.search(r"server_port=(\d+)-(\d+)", setup).groups())
    answer(sock, "PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (URL, session))
    ssrc = 0x5eed1234
    rtcp.sendto(rtcp_packet(ssrc, False), ("127.0.0.1", server_rtcp))

    def packets(seconds):
        n, end = 0, time.time() + seconds
        rtp.settimeout(0.2)
        while time.time() < end:
            try:
                rtp.recv(2048)
                n += 1
            except socket.timeout:
                pass
        return n
    print("UDP session (RTCP to port %d): %d packets in 5 s" % (server_rtcp, packets(5)))
    senders = []
    for host in range(2, 10):
        for _ in range(4):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.%d" % host, 0))
            senders.append(s)
    junk, sent, start = os.urandom(900), 0, time.time()
    while time.time() - start < 10:
        for s in senders:
            for data, to in ((rtcp_packet(random.getrandbits(32), False), server_rtcp),
                             (rtcp_packet(random.getrandbits(32), True), server_rtcp),
                             (rtcp_packet(ssrc, True), server_rtcp), (junk, server_rtcp),
                             (junk, server_rtp)):
                try:
                    s.sendto(data, ("127.0.0.1", to))
                    sent += 1
                except OSError:
                    pass
        if sent % 5000 < 160:
            rtcp.sendto(rtcp_packet(ssrc, False), ("127.0.0.1", server_rtcp))
    rtcp.sendto(rtcp_packet(ssrc, False), ("127.0.0.1", server_rtcp))
    after = packets(5)
    print("RTCP flood: %d datagrams from 32 sockets on 8 other addresses in 10 s (junk, forged "
          "reports and BYEs, BYEs naming the session's source)" % sent)
    print("  after it: %d packets in 5 s" % after)
    alive = answer(sock, "GET_PARAMETER %s RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\n\r\n" %
                   (URL, session)).split("\r\n")[0]
    print("  the session: %s" % alive)
    sock.close()
    return after > 0 and alive.startswith("RTSP/1.0 200")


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
    held = slow_viewer() and held
    held = rtcp_flood() and held
    held = caps() and held
    print("held" if held else "NOT HELD")
    sys.exit(0 if held else 1)
