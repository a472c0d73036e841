#!/usr/bin/env python3
"""DNS helper of dnsfilter_e2e.sh.

  serve ADDR[,ADDR...] PORT[,PORT...]
      answers every A question on UDP and TCP with 10.9.9.9 (runs until killed; prints
      "listening" once every socket is bound)
  query ADDR PORT udp|tcp [MARK]
      one question (SO_MARK = MARK when given); status 0 when a matching answer came back
      within 2 s, 1 otherwise
  tunseen IFNAME ADDR PORT udp|tcp
      attaches to the TUN device IFNAME, sends one datagram (or opens a connection) to
      ADDR:PORT, which the routes put on that device; status 0 when the packet shows up on
      the device within 3 s
"""
import ipaddress
import os
import select
import socket
import struct
import sys
import time

SO_MARK = 36
TIMEOUT = 2.0


def family(addr):
    return socket.AF_INET6 if ipaddress.ip_address(addr).version == 6 else socket.AF_INET


def question(qid):
    name = b"".join(bytes([len(p)]) + p for p in b"probe.zv".split(b".")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + name + struct.pack("!HH", 1, 1)


def answer(msg):
    if len(msg) < 12:
        return None
    qid, flags, qd = struct.unpack("!HHH", msg[:6])
    if flags & 0x8000 or qd != 1:
        return None
    end = 12
    while end < len(msg) and msg[end] != 0:
        end += 1 + msg[end]
    end += 5
    if end > len(msg):
        return None
    head = struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0)
    rr = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("10.9.9.9")
    return head + msg[12:end] + rr


def serve(addrs, ports):
    socks = {}
    for a in addrs.split(","):
        for p in ports.split(","):
            fam = family(a)
            u = socket.socket(fam, socket.SOCK_DGRAM)
            u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            u.bind((a, int(p)))
            t = socket.socket(fam, socket.SOCK_STREAM)
            t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            t.bind((a, int(p)))
            t.listen(16)
            socks[u] = "udp"
            socks[t] = "tcp"
    print("listening", flush=True)
    while True:
        ready, _, _ = select.select(list(socks), [], [], 1.0)
        for s in ready:
            if socks[s] == "udp":
                msg, peer = s.recvfrom(2048)
                r = answer(msg)
                if r:
                    s.sendto(r, peer)
                continue
            c, _ = s.accept()
            c.settimeout(TIMEOUT)
            try:
                head = c.recv(2)
                if len(head) == 2:
                    n = struct.unpack("!H", head)[0]
                    msg = b""
                    while len(msg) < n:
                        part = c.recv(n - len(msg))
                        if not part:
                            break
                        msg += part
                    r = answer(msg)
                    if r:
                        c.sendall(struct.pack("!H", len(r)) + r)
            except OSError:
                pass
            finally:
                c.close()


def query(addr, port, proto, mark=None):
    qid = os.getpid() & 0xFFFF
    fam = family(addr)
    kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
    s = socket.socket(fam, kind)
    if mark is not None:
        s.setsockopt(socket.SOL_SOCKET, SO_MARK, int(mark, 0))
    s.settimeout(TIMEOUT)
    try:
        if proto == "udp":
            s.sendto(question(qid), (addr, int(port)))
            reply, _ = s.recvfrom(2048)
        else:
            s.connect((addr, int(port)))
            q = question(qid)
            s.sendall(struct.pack("!H", len(q)) + q)
            reply = b""
            while len(reply) < 2 or len(reply) < 2 + struct.unpack("!H", reply[:2])[0]:
                part = s.recv(2048)
                if not part:
                    break
                reply += part
            reply = reply[2:]
    except OSError as e:
        print("query %s %s:%s: %s" % (proto, addr, port, e))
        return 1
    finally:
        s.close()
    if len(reply) >= 12 and struct.unpack("!H", reply[:2])[0] == qid and reply[2] & 0x80:
        return 0
    print("query %s %s:%s: bad answer" % (proto, addr, port))
    return 1


def tunseen(ifname, addr, port, proto):
    import fcntl
    TUNSETIFF = 0x400454CA
    IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", ifname.encode(), IFF_TUN | IFF_NO_PI))
    time.sleep(0.2)  # carrier up, so the route through the device is used
    fam = family(addr)
    proto_no = 17 if proto == "udp" else 6
    s = socket.socket(fam, socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        if proto == "udp":
            s.sendto(question(1), (addr, int(port)))
        else:
            s.connect_ex((addr, int(port)))
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            r, _, _ = select.select([fd], [], [], 0.2)
            if not r:
                continue
            pkt = os.read(fd, 65536)
            if len(pkt) >= 40 and pkt[0] >> 4 == 6:
                nxt, l4 = pkt[6], 40
            elif len(pkt) >= 20 and pkt[0] >> 4 == 4:
                nxt, l4 = pkt[9], (pkt[0] & 15) * 4
            else:
                continue
            if nxt == proto_no and len(pkt) >= l4 + 4 and struct.unpack("!H", pkt[l4 + 2:l4 + 4])[0] == int(port):
                return 0
        print("tunseen %s %s:%s: nothing on %s" % (proto, addr, port, ifname))
        return 1
    except OSError as e:
        print("tunseen %s %s:%s: %s" % (proto, addr, port, e))
        return 1
    finally:
        s.close()
        os.close(fd)


def main(argv):
    if len(argv) == 4 and argv[1] == "serve":
        serve(argv[2], argv[3])
        return 0
    if len(argv) in (5, 6) and argv[1] == "query":
        return query(argv[2], argv[3], argv[4], argv[5] if len(argv) == 6 else None)
    if len(argv) == 6 and argv[1] == "tunseen":
        return tunseen(argv[2], argv[3], argv[4], argv[5])
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
