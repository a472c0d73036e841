#!/usr/bin/env python3
"""Bounded UDP endpoints for the connection-tracking end-to-end test.

    udpflows.py responder PORT SECONDS
        answers every datagram "ask DELAY TAG" with "answer TAG", sent back to its sender
        DELAY seconds after it arrived; one line per question and per answer
    udpflows.py ask HOST PORT SPORT DELAY TAG WAIT
        from local port SPORT, asks HOST:PORT for an answer after DELAY seconds and waits
        WAIT seconds; exit 0 when the answer came (line "answer TAG after X s"), 1 if not
    udpflows.py listen PORT SECONDS
        prints every datagram received on PORT as one line "TEXT from ADDR"
    udpflows.py send SPORT HOST PORT TEXT
        sends TEXT as one datagram from local port SPORT
    udpflows.py sink PORTS SECONDS
        counts the datagrams arriving on the comma-separated PORTS; prints "received N"
        whenever the count changed, at most twice a second
    udpflows.py flood SRC DST DPORTS FIRST COUNT RATE SECONDS
        COUNT distinct UDP flows from SRC to DST, one 8-byte datagram each, written as raw
        IPv4 packets: source ports FIRST, FIRST+1, ... up to 65535 towards the first
        destination port, then again from FIRST towards the next one (DPORTS is a
        comma-separated list); at most RATE packets a second and no longer than SECONDS.
        Prints "sent N flows in T s, last SPORT DPORT, N_RETRY retries"; exit 0 when all
        COUNT were sent

Every operation has its own time limit, so no call can hang the test.
"""
import errno
import select
import socket
import struct
import sys
import time


def responder(port, seconds):
    end = time.monotonic() + seconds
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    pending = []  # (due, text, addr)
    while time.monotonic() < end:
        now = time.monotonic()
        for item in [p for p in pending if p[0] <= now]:
            pending.remove(item)
            s.sendto(item[1].encode(), item[2])
            print("answered %s to %s:%d" % (item[1], item[2][0], item[2][1]), flush=True)
        wait = min([p[0] for p in pending] + [now + 0.2]) - now
        ready, _, _ = select.select([s], [], [], max(wait, 0.0))
        if not ready:
            continue
        data, peer = s.recvfrom(2048)
        words = data.decode(errors="replace").split()
        if len(words) != 3 or words[0] != "ask":
            continue
        try:
            delay = float(words[1])
        except ValueError:
            continue
        print("asked %s from %s:%d, answer in %g s" % (words[2], peer[0], peer[1], delay), flush=True)
        pending.append((time.monotonic() + delay, "answer " + words[2], peer))
    return 0


def ask(host, port, sport, delay, tag, wait):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", sport))
    start = time.monotonic()
    s.sendto(("ask %g %s" % (delay, tag)).encode(), (host, port))
    end = start + wait
    while True:
        left = end - time.monotonic()
        if left <= 0:
            print("no answer %s within %g s" % (tag, wait), flush=True)
            return 1
        ready, _, _ = select.select([s], [], [], left)
        if not ready:
            continue
        data, _ = s.recvfrom(2048)
        if data.decode(errors="replace") == "answer " + tag:
            print("answer %s after %.1f s" % (tag, time.monotonic() - start), flush=True)
            return 0


def listen(port, seconds):
    end = time.monotonic() + seconds
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    while time.monotonic() < end:
        ready, _, _ = select.select([s], [], [], 0.5)
        if ready:
            data, peer = s.recvfrom(2048)
            print("%s from %s" % (data.decode(errors="replace"), peer[0]), flush=True)
    return 0


def send(sport, host, port, text):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", sport))
    s.sendto(text.encode(), (host, port))
    return 0


def sink(ports, seconds):
    end = time.monotonic() + seconds
    socks = []
    for p in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # The answers of the test are sent from these ports while the sink holds them.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind(("0.0.0.0", p))
        s.setblocking(False)
        socks.append(s)
    count, shown, last_show = 0, 0, 0.0
    while time.monotonic() < end:
        ready, _, _ = select.select(socks, [], [], 0.2)
        for s in ready:
            for _ in range(256):
                try:
                    s.recv(2048)
                except BlockingIOError:
                    break
                count += 1
        now = time.monotonic()
        if count != shown and now - last_show >= 0.5:
            print("received %d" % count, flush=True)
            shown, last_show = count, now
    return 0


def udp_packet(src, dst, sport, dport, payload):
    udp_len = 8 + len(payload)
    total = 20 + udp_len
    # Version 4, 20-byte header, TTL 64, protocol 17. The kernel fills in the identifier
    # and the header checksum; a zero UDP checksum means "none".
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, 17, 0, src, dst)
    return ip + struct.pack("!HHHH", sport, dport, udp_len, 0) + payload


def flood(src, dst, dports, first, count, rate, seconds):
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s_addr, d_addr = socket.inet_aton(src), socket.inet_aton(dst)
    per_port = 65536 - first
    if count > per_port * len(dports):
        print("at most %d flows with these ports" % (per_port * len(dports)), file=sys.stderr)
        return 2
    start = time.monotonic()
    end = start + seconds
    payload = b"flowflow"
    sent = retries = 0
    sport = dport = 0
    while sent < count:
        now = time.monotonic()
        if now >= end:
            break
        # Pacing: never ahead of RATE packets a second since the start.
        ahead = sent - (now - start) * rate
        if ahead >= 1:
            time.sleep(ahead / rate)
            continue
        sport = first + sent % per_port
        dport = dports[sent // per_port]
        try:
            raw.sendto(udp_packet(s_addr, d_addr, sport, dport, payload), (dst, 0))
        except OSError as e:
            # A full device queue: give the reader of the tunnel adapter a moment.
            if e.errno not in (errno.ENOBUFS, errno.EAGAIN):
                raise
            retries += 1
            time.sleep(0.001)
            continue
        sent += 1
    print("sent %d flows in %.1f s, last %d %d, %d retries" % (sent, time.monotonic() - start, sport, dport, retries),
          flush=True)
    return 0 if sent == count else 1


def main(argv):
    try:
        cmd = argv[1]
        if cmd == "responder":
            return responder(int(argv[2]), float(argv[3]))
        if cmd == "ask":
            return ask(argv[2], int(argv[3]), int(argv[4]), float(argv[5]), argv[6], float(argv[7]))
        if cmd == "listen":
            return listen(int(argv[2]), float(argv[3]))
        if cmd == "send":
            return send(int(argv[2]), argv[3], int(argv[4]), argv[5])
        if cmd == "sink":
            return sink([int(p) for p in argv[2].split(",")], float(argv[3]))
        if cmd == "flood":
            return flood(argv[2], argv[3], [int(p) for p in argv[4].split(",")], int(argv[5]), int(argv[6]),
                         float(argv[7]), float(argv[8]))
    except (IndexError, ValueError):
        pass
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
