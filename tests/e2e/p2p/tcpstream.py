#!/usr/bin/env python3
"""A paced TCP stream that must survive a path change, and its echo server.

    tcpstream.py serve PORT SECONDS
        echo every TCP connection back (several at once), with no idle time-out: a
        connection may stay silent while the tunnel moves from one path to another.
        The server ends after SECONDS.
    tcpstream.py stream HOST PORT SECONDS KBPS DEADLINE
        connect, send pseudo-random bytes at KBPS kilobytes per second for SECONDS while
        reading the echo, then wait for the rest of the echo until DEADLINE seconds after
        the start. Prints "sent N echoed M longest_stall S" and exits 0 only when every
        byte came back intact and in order.

Every loop is bounded by a deadline, so no call can hang the test.
"""
import random
import select
import socket
import sys
import threading
import time


def serve(port, seconds):
    end = time.monotonic() + seconds
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", port))
    srv.listen(8)

    def echo(conn):
        conn.setblocking(False)
        pending = b""
        try:
            while time.monotonic() < end:
                want_w = [conn] if pending else []
                r, w, _ = select.select([conn], want_w, [], 0.5)
                if r:
                    data = conn.recv(65536)
                    if not data:
                        break
                    pending += data
                if pending and (w or r):
                    try:
                        n = conn.send(pending)
                        pending = pending[n:]
                    except BlockingIOError:
                        pass
            # flush what is left, bounded by the server's end
            while pending and time.monotonic() < end:
                _, w, _ = select.select([], [conn], [], 0.5)
                if w:
                    pending = pending[conn.send(pending):]
        except OSError:
            pass
        conn.close()

    while time.monotonic() < end:
        r, _, _ = select.select([srv], [], [], 0.5)
        if r:
            conn, peer = srv.accept()
            print("accepted %s" % peer[0], flush=True)
            threading.Thread(target=echo, args=(conn,), daemon=True).start()
    return 0


def stream(host, port, seconds, kbps, deadline):
    start = time.monotonic()
    stop_send = start + seconds
    end = start + deadline
    s = socket.create_connection((host, port), timeout=10)
    s.setblocking(False)
    rng = random.Random(20261213)
    sent = bytearray()  # what was sent and not yet echoed
    total_sent = 0
    echoed = 0
    bad = False
    last_echo = time.monotonic()
    stall = 0.0
    rate = kbps * 1024.0
    while time.monotonic() < end:
        now = time.monotonic()
        due = int((min(now, stop_send) - start) * rate)
        chunk = b""
        if total_sent < due:
            n = min(due - total_sent, 16384)
            chunk = rng.randbytes(n)
        r, w, _ = select.select([s], [s] if chunk else [], [], 0.05)
        if w and chunk:
            try:
                n = s.send(chunk)
            except BlockingIOError:
                n = 0
            sent += chunk[:n]
            total_sent += n
        if r:
            data = s.recv(65536)
            if not data:
                break
            if sent[: len(data)] != data:
                bad = True
                break
            del sent[: len(data)]
            echoed += len(data)
            t = time.monotonic()
            stall = max(stall, t - last_echo)
            last_echo = t
        if now >= stop_send and not sent:
            break
    stall = max(stall, time.monotonic() - last_echo) if sent else stall
    s.close()
    print("sent %d echoed %d longest_stall %.1f%s" % (total_sent, echoed, stall, " CORRUPT" if bad else ""),
          flush=True)
    return 0 if (not bad and total_sent > 0 and echoed == total_sent) else 1


def main(argv):
    if len(argv) == 4 and argv[1] == "serve":
        return serve(int(argv[2]), float(argv[3]))
    if len(argv) == 7 and argv[1] == "stream":
        return stream(argv[2], int(argv[3]), float(argv[4]), float(argv[5]), float(argv[6]))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
