#!/usr/bin/env python3
"""Small bounded TCP/UDP endpoints for the router end-to-end test.

    netprobe.py tcp-serve PORT SECONDS     echo every TCP connection back; one line
                                           "accepted ADDR" per connection; ends after SECONDS
    netprobe.py tcp HOST PORT SIZE TIMEOUT connect, send SIZE random bytes, read them back;
                                           exit 0 only when the echo is identical
    netprobe.py udp-serve PORT SECONDS     print every datagram received as one line
    netprobe.py udp HOST PORT TEXT         send TEXT as one datagram

Every operation has its own time limit, so no call can hang the test.
"""
import os
import select
import socket
import sys
import time


def tcp_serve(port, seconds):
    end = time.monotonic() + seconds
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", port))
    srv.listen(8)
    while time.monotonic() < end:
        ready, _, _ = select.select([srv], [], [], 0.5)
        if not ready:
            continue
        conn, peer = srv.accept()
        print("accepted %s" % peer[0], flush=True)
        conn.settimeout(5)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        finally:
            conn.close()
    return 0


def tcp_client(host, port, size, timeout):
    payload = os.urandom(size)
    try:
        s = socket.create_connection((host, port), timeout=timeout)
    except OSError as e:
        print("connect %s:%d: %s" % (host, port, e), file=sys.stderr)
        return 1
    s.settimeout(timeout)
    got = bytearray()
    try:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        while len(got) < size:
            data = s.recv(65536)
            if not data:
                break
            got += data
    except OSError as e:
        print("exchange with %s:%d: %s" % (host, port, e), file=sys.stderr)
        return 1
    finally:
        s.close()
    if bytes(got) != payload:
        print("echo from %s:%d differs: %d of %d bytes" % (host, port, len(got), size), file=sys.stderr)
        return 1
    return 0


def udp_serve(port, seconds):
    end = time.monotonic() + seconds
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    while time.monotonic() < end:
        ready, _, _ = select.select([s], [], [], 0.5)
        if ready:
            data, peer = s.recvfrom(2048)
            print("%s from %s" % (data.decode(errors="replace"), peer[0]), flush=True)
    return 0


def udp_send(host, port, text):
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(text.encode(), (host, port))
    return 0


def main(argv):
    try:
        cmd = argv[1]
        if cmd == "tcp-serve":
            return tcp_serve(int(argv[2]), float(argv[3]))
        if cmd == "tcp":
            return tcp_client(argv[2], int(argv[3]), int(argv[4]), float(argv[5]))
        if cmd == "udp-serve":
            return udp_serve(int(argv[2]), float(argv[3]))
        if cmd == "udp":
            return udp_send(argv[2], int(argv[3]), argv[4])
    except (IndexError, ValueError):
        pass
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
