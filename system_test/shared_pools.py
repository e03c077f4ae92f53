#!/usr/bin/python3
"""A few addresses against the running deployment's shared pools, then the operator.

Camera 0's RTSP server (127.0.0.1:5004): 128 connections from 127.0.0.2-9 that each DESCRIBE,
SETUP and TEARDOWN once and then say nothing, then 128 from 38 addresses (the fewest that fill
the connections) that ask for OPTIONS once, then 126 that ask for OPTIONS every 20 s, then 4
addresses setting up 16 sessions each and keeping them alive; after each, a player from
127.0.0.1 must get pictures. The web console (127.0.0.1:8080): 257 addresses with 16 slow
connections each, while the operator asks for "/" 13 times. Prints what it saw; exit status 1
when the operator was kept out. Run it inside the namespace of a running deployment (see
docs/testing.md, "Shared pools against the deployment")."""
import re
import socket
import sys
import threading
import time

RTSP_PORT = 5004
URL = "rtsp://127.0.0.1:%d/video" % RTSP_PORT
WEB_PORT = 8080


def connect(port, source, timeout=3.0):
    sock = socket.socket()
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def ask(sock, text):
    """Sends one request; its answer's head, or "" when the connection closed."""
    try:
        sock.sendall(text.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return ""
            data += chunk
        return data.split(b"\r\n\r\n")[0].decode(errors="replace")
    except OSError:
        return ""


def setup(sock, cseq):
    head = ask(sock, "SETUP %s/stream=0 RTSP/1.0\r\nCSeq: %d\r\n"
               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % (URL, cseq))
    found = re.search(r"Session: *([^;\r\n]+)", head)
    return head.split("\r\n")[0], found.group(1) if found else None


def operator_gets_pictures(within=30.0):
    """Seconds until a player from 127.0.0.1 received 20 RTP packets, or None."""
    start = time.monotonic()
    while time.monotonic() - start < within:
        try:
            sock = connect(RTSP_PORT, "127.0.0.1")
            ask(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % URL)
            status, session = setup(sock, 2)
            if session:
                sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n"
                              % (URL, session)).encode())
                data, packets = b"", 0
                while packets < 20 and time.monotonic() - start < within:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                    packets = data.count(b"$\x00")
                sock.close()
                if packets >= 20:
                    return time.monotonic() - start
            sock.close()
        except OSError:
            pass
        time.sleep(0.5)
    return None


def sources(count):
    return ["127.0.0.%d" % (2 + i % 8) for i in range(count)]


def closed(sock):
    sock.settimeout(0.2)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def report(name, seconds):
    print("%s: %s" % (name, "operator got pictures after %.1f s" % seconds if seconds is not None
                      else "operator KEPT OUT"))
    return seconds is not None


def torn_down_then_silent():
    held = []
    for i, source in enumerate(sources(128)):
        try:
            sock = connect(RTSP_PORT, source)
        except OSError:
            continue
        described = ask(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % URL)
        status, session = setup(sock, 2)
        if session:
            ask(sock, "TEARDOWN %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (URL, session))
        if described:
            held.append(sock)
    print("RTSP, DESCRIBE+SETUP+TEARDOWN then silent: %d of 128 connections admitted" % len(held))
    ok = report("  a player from a new address", operator_gets_pictures())
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and not all(closed(s) for s in held):
        time.sleep(2)
    still = sum(1 for s in held if not closed(s))
    print("  %d of them still open %.0f s later" % (still, 90 - (deadline - time.monotonic())))
    for s in held:
        s.close()
    return ok and still == 0


def options_once(addresses):
    """A connection from each address that asked for OPTIONS once, those admitted."""
    held = []
    for source in addresses:
        try:
            sock = connect(RTSP_PORT, source)
            if ask(sock, "OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % URL):
                held.append(sock)
        except OSError:
            pass
    return held


def thirty_eight_addresses():
    """The fewest addresses that fill the connections: 6 at 16, then 32 at one."""
    held = options_once(["127.0.1.%d" % (1 + i // 16) for i in range(96)] +
                        ["127.0.2.%d" % (1 + i) for i in range(32)])
    print("RTSP, 38 addresses, OPTIONS once then silent: %d of 128 connections admitted"
          % len(held))
    time.sleep(6)
    ok = report("  a player from a new address", operator_gets_pictures())
    print("  %d of them closed to make room" % sum(1 for s in held if closed(s)))
    for s in held:
        s.close()
    return ok


def options_every_20s():
    held = options_once(sources(126))
    stop = threading.Event()

    def keep_alive():
        cseq = 2
        while not stop.wait(20):
            for s in held:
                ask(s, "OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (URL, cseq))
            cseq += 1
    threading.Thread(target=keep_alive, daemon=True).start()
    print("RTSP, OPTIONS every 20 s: %d of 126 connections admitted" % len(held))
    time.sleep(6)
    ok = report("  a player from a new address", operator_gets_pictures())
    stop.set()
    for s in held:
        s.close()
    return ok


def sessions_of_four_addresses():
    held, sessions = [], 0
    for a in range(4):
        for i in range(16):
            try:
                # The first SETUP may wait for the media to be prepared again.
                sock = connect(RTSP_PORT, "127.0.0.%d" % (2 + a), timeout=10.0)
            except OSError:
                continue
            status, session = setup(sock, 1)
            if session:
                sessions += 1
                held.append((sock, session))
            else:
                sock.close()
    stop = threading.Event()

    def keep_alive():
        while not stop.wait(10):
            for sock, session in held:
                ask(sock, "GET_PARAMETER %s RTSP/1.0\r\nCSeq: 9\r\nSession: %s\r\n\r\n"
                    % (URL, session))
    threading.Thread(target=keep_alive, daemon=True).start()
    print("RTSP, 4 addresses x 16 sessions kept alive: %d sessions set up" % sessions)
    ok = report("  a player from a new address", operator_gets_pictures())
    stop.set()
    for sock, _ in held:
        sock.close()
    return ok


def web_console_slow_clients():
    held = []
    stop = threading.Event()

    def trickle():  # from the first connection on, so that none reaches the receive time-out
        while not stop.wait(1):
            for s in list(held):
                try:
                    s.send(b"a")
                except OSError:
                    pass
    threading.Thread(target=trickle, daemon=True).start()
    for a in range(257):
        source = "127.0.%d.%d" % (1 + a // 250, 2 + a % 250)
        for _ in range(16):
            try:
                sock = connect(WEB_PORT, source, timeout=1.0)
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                held.append(sock)
            except OSError:
                pass
    answers = []
    for _ in range(13):
        try:
            sock = connect(WEB_PORT, "127.0.0.1", timeout=5.0)
            head = ask(sock, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answers.append(head.split("\r\n")[0].split(" ")[1] if head else "closed")
            sock.close()
        except OSError as e:
            answers.append("error %s" % e)
        time.sleep(0.5)
    stop.set()
    # Those the server still reads, closed (their place given to a later address that held
    # fewer) and refused (503).
    waiting = closed_count = busy = 0
    for s in held:
        s.setblocking(False)
        try:
            data = s.recv(64)
            closed_count += 1 if not data else 0
            busy += 1 if data.startswith(b"HTTP/1.0 503") else 0
        except BlockingIOError:
            waiting += 1
        except OSError:
            closed_count += 1
    refused = sum(1 for a in answers if a in ("503", "closed") or a.startswith("error"))
    print("web console, 257 addresses x 16 slow connections: %d opened, %d still waiting at the "
          "end, %d closed for later addresses, %d refused; the operator's GET / answered %s"
          % (len(held), waiting, closed_count, busy, " ".join(answers)))
    for s in held:
        s.close()
    return refused == 0


def main():
    results = []
    for scenario in (torn_down_then_silent, thirty_eight_addresses, options_every_20s,
                     sessions_of_four_addresses, web_console_slow_clients):
        results.append(scenario())
        time.sleep(2)  # the server sees the last scenario's connections close
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
