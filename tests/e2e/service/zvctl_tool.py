#!/usr/bin/env python3
"""Small helpers of the service's end-to-end test.

  zvctl_tool.py ask SOCKET JSON     one request of the control protocol (JSON: the request
                                    without "v" and "id"); prints the answer; exit 0 when it
                                    says ok, 1 when it is an error answer, 2 when none came
  zvctl_tool.py hold NAME SECONDS   attaches a descriptor to the TUN device NAME (made when
                                    missing, then gone with the descriptor), prints "held",
                                    and keeps it for SECONDS
"""
import fcntl
import json
import os
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def ask(path, text):
    req = json.loads(text)
    req["v"] = 1
    req["id"] = 1
    body = json.dumps(req).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    s.sendall(struct.pack(">I", len(body)) + body)
    buf = b""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        while len(buf) >= 4:
            n = struct.unpack(">I", buf[:4])[0]
            if n == 0 or n > 65536:
                return 2
            if len(buf) < 4 + n:
                break
            msg = json.loads(buf[4:4 + n])
            buf = buf[4 + n:]
            if "ev" in msg or msg.get("id") != 1:
                continue
            print(json.dumps(msg))
            return 0 if msg.get("ok") is True else 1
        chunk = s.recv(65536)
        if not chunk:
            return 2
        buf += chunk
    return 2


def hold(name, seconds):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    print("held", flush=True)
    time.sleep(seconds)
    os.close(fd)
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "ask":
        return ask(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 4 and sys.argv[1] == "hold":
        return hold(sys.argv[2], float(sys.argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
