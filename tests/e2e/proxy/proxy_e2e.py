#!/usr/bin/env python3
"""End-to-end test of zarvohttp on loopback.

    curl ──> zarvohttp (127.0.0.1:P) ──> origin (python http.server, 127.0.0.1:O)
                 │  ▲                └──> device proxy (127.0.0.1:D) ──> origin
                 │  └── channel: this script plays the core's configuration server
                 └───> DNS server (UDP 127.0.0.1:N) for the type-1 configuration

Further phases start their own service instances on loopback: the command line (usage,
log folder beside the program or in --log-dir), a flood of half-sent request heads
while a normal client is served, and the session limit.

Usage: proxy_e2e.py <zarvohttp binary> [--big-mib N] [--flood N]"""
import argparse
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zvfixture as zf  # noqa: E402

FAILURES = []


def check(cond, what):
    print(('ok   ' if cond else 'FAIL ') + what, flush=True)
    if not cond:
        FAILURES.append(what)


def curl(proxy_port, url, out, tunnel=False):
    cmd = ['curl', '-sS', '--noproxy', '', '--max-time', '120', '-x', f'http://127.0.0.1:{proxy_port}', '-o', out, url]
    if tunnel:
        cmd.insert(1, '-p')
    env = {k: v for k, v in os.environ.items() if 'proxy' not in k.lower()}
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=180)
    return r.returncode, r.stderr.strip()


def raw_exchange(port, chunks, read_until_close=True, pause=0.3, timeout=5.0):
    """Sends chunks (with a pause between them) and returns what comes back."""
    s = socket.create_connection(('127.0.0.1', port), timeout=timeout)
    for i, c in enumerate(chunks):
        if i:
            time.sleep(pause)
        s.sendall(c)
    data = b''
    try:
        while True:
            d = s.recv(65536)
            if not d:
                break
            data += d
            if not read_until_close:
                break
    except OSError:
        pass
    s.close()
    return data


def read_exact_or_close(s, n, timeout=5.0):
    s.settimeout(timeout)
    data = b''
    while len(data) < n:
        d = s.recv(n - len(data))
        if not d:
            break
        data += d
    return data


def wait_exit(p, timeout):
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


# Time stamp and tag that open every log line, and nowhere else.
LOG_STAMP = re.compile(rb'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \t---')


def log_text(folder):
    """Contents of the service log files in folder, oldest first."""
    data = b''
    if not os.path.isdir(folder):
        return data
    for name in sorted(os.listdir(folder)):
        if name.startswith('zv-http-') and name.endswith('.log'):
            with open(os.path.join(folder, name), 'rb') as f:
                data += f.read()
    return data


def start_service(binary, work, name, args, port, procs, closers, **cfg):
    """A service instance of its own with --log-dir <work>/<name>-log, started through
    its channel with a configuration listening on port."""
    channel = zf.ChannelServer()
    closers.append(channel.close)
    log_dir = os.path.join(work, name + '-log')
    svc = subprocess.Popen([binary, '--log-dir', log_dir] + args, env=zf.service_env(channel.port, work),
                           cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(svc)
    try:
        channel.accept()
    except OSError:
        return None, channel, log_dir
    channel.send(zf.frame(zf.START, zf.proxy_config(port, **cfg)))
    return svc, channel, log_dir


def end_service(svc, channel):
    """Closes the channel: the service ends by itself with code 0."""
    channel.conn.close()
    return wait_exit(svc, 15)


def phase_command_line(binary, work, closers):
    """--help and mistakes start nothing; the log folder is next to the program unless
    --log-dir names one, never in the current folder."""
    cwd = os.path.join(work, 'cwd')
    os.makedirs(cwd)
    r = subprocess.run([binary, '--help'], cwd=cwd, capture_output=True, timeout=10)
    check(r.returncode == 0 and r.stdout.startswith(b'Usage:\n') and b'--log-dir' in r.stdout
          and b'--max-sessions' in r.stdout and r.stderr == b'', '--help: usage on standard output, exit code 0')
    r = subprocess.run([binary, '-x'], cwd=cwd, capture_output=True, timeout=10)
    check(r.returncode == 2 and r.stdout == b'' and b'unknown option' in r.stderr and b'Usage:' in r.stderr,
          'unknown option: usage on standard error, exit code 2')

    # A copy of the program in a folder of its own, started from another folder.
    bindir = os.path.join(work, 'bin')
    os.makedirs(bindir)
    copy = os.path.join(bindir, 'zarvohttp')
    shutil.copy2(binary, copy)
    for log_dir in (None, os.path.join(work, 'chosen-log')):
        channel = zf.ChannelServer()
        closers.append(channel.close)
        env = zf.service_env(channel.port, work)
        del env['ZV_HTTP_LOG_DIR']
        svc = subprocess.Popen([copy] + (['--log-dir', log_dir] if log_dir else []), env=env, cwd=cwd,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            channel.accept()
            code = end_service(svc, channel)
        except OSError:
            code = None
        if code is None:
            zf.stop_process(svc)
        expected = log_dir or os.path.join(bindir, 'log', 'sdwan-http-service')
        check(code == 0 and b'bye' in log_text(expected),
              f'log file in {"--log-dir" if log_dir else "the program folder + log/sdwan-http-service"}')
    check(os.listdir(cwd) == [], 'nothing is written into the current folder')
    check(sorted(os.listdir(bindir)) == ['log', 'zarvohttp'] and
          os.listdir(os.path.join(bindir, 'log', 'sdwan-http-service')) and
          len(os.listdir(os.path.join(bindir, 'log', 'sdwan-http-service'))) == 1,
          '--log-dir: nothing more next to the program')


def raise_descriptor_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < need:
        new = need if hard == resource.RLIM_INFINITY else min(need, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        soft = new
    return soft == resource.RLIM_INFINITY or soft >= need


def vm_hwm_kib(pid):
    try:
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def phase_head_flood(binary, work, origin_port, count, procs, closers):
    """count connections send part of a request head and then nothing: every one is
    closed once the head time-out has passed, while a normal client keeps being served."""
    timeout_ms = 1500
    if not raise_descriptor_limit(count + 512):
        check(False, f'head flood: cannot raise the descriptor limit to {count + 512}')
        return
    port = zf.free_port()
    svc, channel, log_dir = start_service(binary, work, 'flood', ['--max-sessions', str(count + 1000)], port,
                                          procs, closers, timeout=timeout_ms)
    if svc is None or not zf.wait_port(port):
        check(False, 'head flood: the proxy listens')
        return
    results = []
    stop = threading.Event()
    request = f'GET http://127.0.0.1:{origin_port}/f_0 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n'.encode()

    def normal_client():
        while not stop.is_set() and len(results) < 5000:
            results.append(raw_exchange(port, [request], timeout=5).startswith(b'HTTP/1.0 200'))
            time.sleep(0.02)

    client = threading.Thread(target=normal_client, daemon=True)
    client.start()
    part = b'GET http://a.test/ HTTP/1.1\r\nHost: a'
    sel = selectors.DefaultSelector()
    began = time.time()
    opened = 0
    try:
        for _ in range(count):
            s = socket.create_connection(('127.0.0.1', port), timeout=5)
            s.sendall(part)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            opened += 1
    except OSError as e:
        print(f'head flood: connection {opened} failed: {e}')
    took = time.time() - began
    left = opened
    deadline = time.time() + timeout_ms / 1000 + 20
    while left and time.time() < deadline:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(64)
            except BlockingIOError:
                continue
            except OSError:
                data = b''
            if not data:
                sel.unregister(s)
                s.close()
                left -= 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()
    served_after = len(results)
    time.sleep(0.3)
    stop.set()
    client.join(15)
    hwm = vm_hwm_kib(svc.pid)
    check(opened == count and left == 0,
          f'head flood: {opened}/{count} half-sent heads opened in {took:.1f} s, all closed after the time-out '
          f'({left} open; service peak RSS {hwm} KiB)')
    check(served_after >= 10 and all(results),
          f'head flood: the normal client was served throughout ({sum(results)}/{len(results)} requests)')
    code = end_service(svc, channel)
    text = log_text(log_dir)
    check(code == 0 and text.count(b'not complete within 1500 ms, connection closed') == count,
          'head flood: one warning naming the client per closed session')


def phase_session_limit(binary, work, origin_port, procs, closers):
    """Past --max-sessions a new connection is closed at once; open sessions go on."""
    port = zf.free_port()
    svc, channel, log_dir = start_service(binary, work, 'limit', ['--max-sessions', '4'], port, procs, closers)
    if svc is None or not zf.wait_port(port):
        check(False, 'session limit: the proxy listens')
        return
    # wait_port's probe connection must be gone before the places are counted.
    time.sleep(0.2)
    tunnels = []
    for _ in range(4):
        t = socket.create_connection(('127.0.0.1', port), timeout=5)
        t.sendall(f'CONNECT 127.0.0.1:{origin_port} HTTP/1.1\r\n\r\n'.encode())
        reply = b''
        while not reply.endswith(b'\r\n\r\n'):
            d = t.recv(1)
            if not d:
                break
            reply += d
        tunnels.append(t)
    check(len(tunnels) == 4, 'session limit: four tunnels open')
    refused = 0
    for _ in range(3):
        s = socket.create_connection(('127.0.0.1', port), timeout=5)
        s.settimeout(2)
        try:
            refused += s.recv(1) == b''
        except ConnectionResetError:
            refused += 1
        except socket.timeout:
            pass
        s.close()
    check(refused == 3, f'session limit: {refused}/3 connections past the limit closed at once')
    unharmed = 0
    for t in tunnels:
        t.sendall(b'GET /f_0 HTTP/1.0\r\n\r\n')
        unharmed += read_exact_or_close(t, 12).startswith(b'HTTP/1.0 200')
        t.close()
    check(unharmed == 4, f'session limit: {unharmed}/4 open sessions unharmed')
    code = end_service(svc, channel)
    check(code == 0 and b'session limit 4 reached: ' in log_text(log_dir), 'session limit: refusals logged')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('binary')
    ap.add_argument('--big-mib', type=int, default=100)
    ap.add_argument('--flood', type=int, default=5000)
    args = ap.parse_args()
    if not shutil.which('curl'):
        print('SKIP: curl is not installed')
        return 0

    work = tempfile.mkdtemp(prefix='zvproxy-e2e-')
    procs, closers = [], []
    try:
        www = os.path.join(work, 'www')
        os.makedirs(www)
        sizes = {'0': 0, '1m': 1 << 20, 'big': args.big_mib << 20}
        for name, size in sizes.items():
            with open(os.path.join(www, 'f_' + name), 'wb') as f:
                left = size
                while left:
                    n = min(left, 8 << 20)
                    f.write(os.urandom(n))
                    left -= n
        origin = zf.Origin(www)
        closers.append(origin.close)
        device = zf.DeviceProxy(origin.port)
        closers.append(device.close)
        dns = zf.DnsServer('127.0.0.1')
        closers.append(dns.close)
        resolv = os.path.join(work, 'resolv.conf')
        with open(resolv, 'w') as f:
            f.write('# test resolver\nnameserver ::1\nnameserver 127.0.0.1\n')
        domain_dir = os.path.join(work, 'zvtmp')
        os.makedirs(domain_dir)
        with open(os.path.join(domain_dir, '.stream_domain'), 'w') as f:
            f.write('10.1.2.3,\t5,\tfiles.zarvo.test,other.zarvo.test\n')

        channel = zf.ChannelServer()
        closers.append(channel.close)
        env = zf.service_env(channel.port, work, resolv_conf=resolv, dns_port=dns.port, domain_dir=domain_dir)
        svc = subprocess.Popen([args.binary], env=env, cwd=work, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(work, 'service.err'), 'wb'))
        procs.append(svc)
        channel.accept()
        port = zf.free_port()
        cfg = zf.proxy_config(port, 0, routes=[{'uid': 7, 'dms': ['dev.zarvo.test'], 'type': 1}],
                              devices=[{'uid': 7, 'addr': '127.0.0.1', 'port': device.port}])
        # A stop and a start in one write: both messages must be handled.
        channel.send(zf.frame(zf.STOP) + zf.frame(zf.START, cfg))
        check(zf.wait_port(port), 'start: the proxy listens on the configured port')

        out = os.path.join(work, 'out')
        for name in sizes:
            src = os.path.join(www, 'f_' + name)
            for tunnel in (False, True):
                if os.path.exists(out):
                    os.remove(out)
                rc, err = curl(port, f'http://127.0.0.1:{origin.port}/f_{name}', out, tunnel)
                same = rc == 0 and zf.sha256_file(out) == zf.sha256_file(src)
                check(same, f'{"CONNECT" if tunnel else "absolute-form GET"} f_{name} ({sizes[name]} B) '
                            f'byte-identical {err}')
        rc, err = curl(port, f'http://localhost:{origin.port}/f_1m', out)
        check(rc == 0 and zf.sha256_file(out) == zf.sha256_file(os.path.join(www, 'f_1m')),
              f'system resolver: GET via host name localhost {err}')

        # Device route: the device gets the CONNECT request unchanged and answers it.
        rc, err = curl(port, f'http://Dev.Zarvo.Test:{origin.port}/f_1m', out, tunnel=True)
        check(rc == 0 and zf.sha256_file(out) == zf.sha256_file(os.path.join(www, 'f_1m')),
              f'device route: CONNECT through the device, body identical {err}')
        check(any(h.startswith(f'CONNECT Dev.Zarvo.Test:{origin.port} HTTP/1.1\r\n'.encode()) for h in device.heads),
              'device route: the device received the CONNECT request unchanged')
        rc, err = curl(port, f'http://dev.zarvo.test:{origin.port}/f_0', out)
        check(rc == 0 and any(h.startswith(f'GET http://dev.zarvo.test:{origin.port}/f_0 '.encode())
                              for h in device.heads), 'device route: absolute-form GET passed to the device')

        # Raw cases.
        reply = raw_exchange(port, [f'CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: x\r\n\r\n'.encode()],
                             read_until_close=False)
        check(reply == b'HTTP/1.1 200 Connection established\r\nProxy-agent: zarvo.net http proxy lite /1.0\r\n\r\n',
              'CONNECT answered locally with the exact reply bytes')
        head = f'GET http://127.0.0.1:{origin.port}/f_0 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n'.encode()
        resp = raw_exchange(port, [head[:20], head[20:]])
        check(resp.startswith(b'HTTP/1.0 200'), 'request head split across two reads is relayed')
        resp = raw_exchange(port, [b'GET /f_0 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n'])
        check(resp == b'', 'origin-form request: connection closed without an answer')
        # Bytes sent right behind the CONNECT head belong to the tunnel.
        s = socket.create_connection(('127.0.0.1', port), timeout=5)
        s.sendall(f'CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\n\r\nGET /f_0 HTTP/1.0\r\n\r\n'.encode())
        data = b''
        s.settimeout(5)
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                data += d
        except OSError:
            pass
        s.close()
        check(b'Connection established' in data and b'HTTP/1.0 200' in data,
              'early data behind a CONNECT head reaches the destination')

        # Clients that vanish mid-download (reset and plain close) do not end the service.
        for reset in (True, False):
            s = socket.create_connection(('127.0.0.1', port), timeout=5)
            s.sendall(f'GET http://127.0.0.1:{origin.port}/f_big HTTP/1.0\r\n\r\n'.encode())
            s.recv(65536)
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            s.close()
        time.sleep(0.5)
        rc, err = curl(port, f'http://127.0.0.1:{origin.port}/f_1m', out)
        check(svc.poll() is None and rc == 0, f'clients gone mid-download: the service keeps relaying {err}')

        # Restart with a type-1 configuration: names go to our own DNS client.
        port2 = zf.free_port()
        cfg1 = zf.proxy_config(port2, 1)
        channel.send(zf.frame(zf.RESTART, cfg1))
        check(zf.wait_port(port2), 'restart: the proxy listens on the new port')
        check(zf.wait_port(port, up=False), 'restart: the old listener is closed')
        rc, err = curl(port2, f'http://files.zarvo.test:{origin.port}/f_1m', out)
        check(rc == 0 and zf.sha256_file(out) == zf.sha256_file(os.path.join(www, 'f_1m')),
              f'own DNS client: GET resolved through the configured name server {err}')
        check('files.zarvo.test' in dns.queries, 'own DNS client: the query reached the name server')
        # A restart on the same address and port (a changed configuration) listens again.
        channel.send(zf.frame(zf.RESTART, cfg1))
        time.sleep(0.3)
        check(zf.wait_port(port2) and svc.poll() is None, 'restart on the same port: listening again')
        # A restart whose text is over 100 KB: its log line is cut, but stays one line.
        pad = [{'uid': 9, 'dms': [f'd{i:05d}.pad.zarvo.test' for i in range(4200)], 'type': 0}]
        big = zf.proxy_config(port2, 1, routes=pad)
        check(len(big) > 100 * 1024, f'restart text of {len(big)} bytes')
        channel.send(zf.frame(zf.RESTART, big))
        time.sleep(0.3)
        check(zf.wait_port(port2) and svc.poll() is None, 'restart with a 100 KB text: listening again')

        # Stop while a tunnel is open: the listener and the session close, the channel stays.
        t = socket.create_connection(('127.0.0.1', port2), timeout=5)
        t.sendall(f'CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\n\r\n'.encode())
        first = read_exact_or_close(t, 10)
        check(first.startswith(b'HTTP/1.1 2'), 'tunnel open before stop')
        channel.send(zf.frame(zf.STOP))
        check(zf.wait_port(port2, up=False), 'stop: the listener is closed')
        t.settimeout(5)
        try:
            rest = t.recv(65536)
            while rest and not rest.endswith(b'\r\n\r\n'):
                more = t.recv(65536)
                if not more:
                    break
                rest = more
            closed = t.recv(1) == b''
        except OSError:
            closed = True
        t.close()
        check(closed, 'stop: the open session was closed')
        check(svc.poll() is None, 'stop: the service keeps running')
        channel.send(zf.frame(zf.START, cfg))
        check(zf.wait_port(port), 'start after stop: listening again')

        # A message with one altered text byte ends the service (exit code 0).
        bad = bytearray(zf.frame(zf.RESTART, cfg))
        bad[20] ^= 0x01
        channel.send(bytes(bad))
        check(wait_exit(svc, 10) == 0, 'altered message: the service ends with code 0')
        err_text = open(os.path.join(work, 'service.err'), 'rb').read()
        check(b'json data check failed' in err_text, 'altered message: "json data check failed" logged')
        logs = os.listdir(os.path.join(work, 'log'))
        check(any(n.startswith('zv-http-') and n.endswith('.log') for n in logs), 'a log file was written')
        text = log_text(os.path.join(work, 'log'))
        lines = text.split(b'\n')
        restart = [l for l in lines if b'restart successfully: {' in l and b'.pad.zarvo.test' in l]
        check(text.endswith(b'\n') and all(LOG_STAMP.match(l) and len(LOG_STAMP.findall(l)) == 1
                                             for l in lines[:-1]),
              'every log line holds one message (no message ran into the next line)')
        check(len(restart) == 1 and len(restart[0]) > 1200, 'the 100 KB restart message is one (cut) line')

        # Parent watcher: the service ends when the process that started it ends, even
        # though its channel is still open.
        channel2 = zf.ChannelServer()
        closers.append(channel2.close)
        env2 = zf.service_env(channel2.port, work)
        launcher = subprocess.Popen(
            [sys.executable, '-c',
             'import subprocess,sys,time\n'
             'p=subprocess.Popen(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL)\n'
             'print(p.pid,flush=True)\n'
             'time.sleep(600)\n', args.binary],
            env=env2, cwd=work, stdout=subprocess.PIPE, text=True)
        procs.append(launcher)
        child_pid = int(launcher.stdout.readline())
        channel2.accept()
        port3 = zf.free_port()
        channel2.send(zf.frame(zf.START, zf.proxy_config(port3)))
        check(zf.wait_port(port3), 'watcher case: service started')
        launcher.kill()
        launcher.wait()
        gone = False
        for _ in range(100):
            try:
                os.kill(child_pid, 0)
            except ProcessLookupError:
                gone = True
                break
            # The orphan is reaped by init (or by us if we are the subreaper).
            try:
                if os.waitpid(child_pid, os.WNOHANG)[0] == child_pid:
                    gone = True
                    break
            except ChildProcessError:
                pass
            time.sleep(0.1)
        check(gone, 'killing the parent ends the service')
        if not gone:
            os.kill(child_pid, signal.SIGKILL)

        # Channel end: the service ends with code 0.
        channel3 = zf.ChannelServer()
        closers.append(channel3.close)
        svc3 = subprocess.Popen([args.binary], env=zf.service_env(channel3.port, work), cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(svc3)
        channel3.accept()
        channel3.conn.close()
        check(wait_exit(svc3, 10) == 0, 'channel closed by the core: the service ends with code 0')

        phase_command_line(args.binary, work, closers)
        phase_session_limit(args.binary, work, origin.port, procs, closers)
        phase_head_flood(args.binary, work, origin.port, args.flood, procs, closers)
    finally:
        for p in procs:
            zf.stop_process(p)
        for c in reversed(closers):
            try:
                c()
            except Exception:
                pass
        shutil.rmtree(work, ignore_errors=True)
    print(f'{len(FAILURES)} failure(s)')
    return 1 if FAILURES else 0


if __name__ == '__main__':
    sys.exit(main())
