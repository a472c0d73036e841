"""Test-side fixtures for the zarvohttp end-to-end tests and benchmarks, loopback only:
the configuration-channel server (the core's side of the channel), a local origin, a
"device" proxy, a tiny DNS server and helpers to start the service."""
import hashlib
import http.server
import os
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time

M32 = 0xFFFFFFFF


def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M32


def hashlittle(data: bytes, initval: int) -> int:
    """lookup3 hashlittle (Bob Jenkins), little-endian byte assembly."""
    length = len(data)
    a = b = c = (0xDEADBEEF + length + initval) & M32
    k = 0
    while length > 12:
        a = (a + int.from_bytes(data[k:k + 4], 'little')) & M32
        b = (b + int.from_bytes(data[k + 4:k + 8], 'little')) & M32
        c = (c + int.from_bytes(data[k + 8:k + 12], 'little')) & M32
        a = (a - c) & M32; a ^= _rot(c, 4); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 6); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 8); b = (b + a) & M32
        a = (a - c) & M32; a ^= _rot(c, 16); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 19); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 4); b = (b + a) & M32
        length -= 12
        k += 12
    if length == 0:
        return c
    tail = data[k:k + length] + b'\0' * (12 - length)
    a = (a + int.from_bytes(tail[0:4], 'little')) & M32
    b = (b + int.from_bytes(tail[4:8], 'little')) & M32
    c = (c + int.from_bytes(tail[8:12], 'little')) & M32
    c ^= b; c = (c - _rot(b, 14)) & M32
    a ^= c; a = (a - _rot(c, 11)) & M32
    b ^= a; b = (b - _rot(a, 25)) & M32
    c ^= b; c = (c - _rot(b, 16)) & M32
    a ^= c; a = (a - _rot(c, 4)) & M32
    b ^= a; b = (b - _rot(a, 14)) & M32
    c ^= b; c = (c - _rot(b, 24)) & M32
    return c


START, STOP, RESTART, EXIT = 0, 1, 2, 3


def frame(status: int, text: bytes = b'') -> bytes:
    """Channel message: L, check, status, text, three zero bytes."""
    msg = bytearray(struct.pack('<IIB', len(text), 0xFFFFFFFF, status) + text + b'\0\0\0')
    struct.pack_into('<I', msg, 4, hashlittle(bytes(msg), status))
    return bytes(msg)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0, up=True):
    """Polls until 127.0.0.1:port accepts (up) or refuses (not up) connections."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=0.5):
                if up:
                    return True
        except OSError:
            if not up:
                return True
        time.sleep(0.05)
    return False


class ChannelServer:
    """The core's proxy-configuration server: accepts the service and sends messages."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.conn = None

    def accept(self, timeout=15.0):
        self.sock.settimeout(timeout)
        self.conn, _ = self.sock.accept()
        return self.conn

    def send(self, data: bytes):
        self.conn.sendall(data)

    def close(self):
        for s in (self.conn, self.sock):
            if s:
                try:
                    s.close()
                except OSError:
                    pass


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    """Quiet file handler that also accepts absolute-form targets, as origins must."""

    def translate_path(self, path):
        if '://' in path:
            path = '/' + path.split('://', 1)[1].split('/', 1)[-1]
        return super().translate_path(path)

    def log_message(self, *a):
        pass


class Origin:
    """HTTP origin serving files of a folder on a free loopback port."""

    def __init__(self, folder):
        handler = lambda *a, **kw: _QuietHandler(*a, directory=folder, **kw)
        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def _pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class DeviceProxy:
    """Stands in for the proxy of a member device: records every request head it gets
    and sends all traffic to one fixed origin whatever host the request names."""

    def __init__(self, origin_port):
        self.origin_port = origin_port
        self.heads = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(c,), daemon=True).start()

    def _session(self, c):
        head = b''
        while b'\r\n\r\n' not in head:
            d = c.recv(65536)
            if not d:
                c.close()
                return
            head += d
        end = head.index(b'\r\n\r\n') + 4
        self.heads.append(head[:end])
        rest = head[end:]
        up = socket.create_connection(('127.0.0.1', self.origin_port))
        if head.startswith(b'CONNECT '):
            c.sendall(b'HTTP/1.1 200 Connection established\r\nProxy-agent: device\r\n\r\n')
            if rest:
                up.sendall(rest)
        else:
            up.sendall(head)
        t = threading.Thread(target=_pipe, args=(up, c), daemon=True)
        t.start()
        _pipe(c, up)
        t.join()
        c.close()
        up.close()

    def close(self):
        self.sock.close()


class DnsServer:
    """Answers every A query with one fixed address (UDP, loopback)."""

    def __init__(self, address='127.0.0.1', records=None):
        self.address = address
        self.records = records or {}
        self.queries = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(('127.0.0.1', 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                q, peer = self.sock.recvfrom(2048)
            except OSError:
                return
            if len(q) < 12:
                continue
            # question name
            i, labels = 12, []
            while i < len(q) and q[i]:
                labels.append(q[i + 1:i + 1 + q[i]].decode('ascii', 'replace'))
                i += 1 + q[i]
            qend = i + 5
            name = '.'.join(labels)
            self.queries.append(name)
            addr = self.records.get(name, self.address)
            hdr = q[:2] + b'\x81\x80' + struct.pack('>HHHH', 1, 1 if addr else 0, 0, 0)
            ans = b''
            if addr:
                ans = b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 60, 4) + socket.inet_aton(addr)
            self.sock.sendto(hdr + q[12:qend] + ans, peer)

    def close(self):
        self.sock.close()


def service_env(channel_port, workdir, resolv_conf=None, dns_port=None, domain_dir=None):
    env = dict(os.environ)
    env['ZV_HTTP_CHANNEL_PORT'] = str(channel_port)
    env['ZV_HTTP_LOG_DIR'] = os.path.join(workdir, 'log')
    env['ZV_HTTP_DOMAIN_DIR'] = domain_dir or os.path.join(workdir, 'zvtmp')
    if resolv_conf:
        env['ZV_HTTP_RESOLV_CONF'] = resolv_conf
    if dns_port:
        env['ZV_HTTP_DNS_PORT'] = str(dns_port)
    return env


def proxy_config(port, type_=0, routes=None, devices=None, buf=1048576, timeout=60000, addr='127.0.0.1'):
    import json
    return json.dumps({
        'listen_addr': addr, 'listen_port': port,
        'up_read_timeout': timeout, 'down_read_timeout': timeout,
        'up_buffer_default': 65536, 'down_buffer_default': 65536,
        'up_buffer': buf, 'down_buffer': buf,
        'type': type_, 'mark': 0,
        'devices': devices or [], 'routes': routes or [],
    }).encode()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
    return h.hexdigest()


def stop_process(p, timeout=5.0):
    if p is None or p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
