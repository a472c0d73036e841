#!/usr/bin/env python3
"""zarvohttp benchmark on loopback: requests per second and throughput through
zarvohttp, against direct access to the same origin and against tinyproxy, measured in
one run and printed as ratios; then 1,000 concurrent CONNECT tunnels with the proxy's
resident memory before and after; then the new-connection rate while 3,000 clients hold
half-sent request heads, as a ratio to the rate without them. Every step is bounded in
time.

Usage: proxy_bench.py <zarvohttp> <zv_proxy_bench> [--seconds N] [--tunnels N] [--half-heads N]"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'e2e', 'proxy'))
import zvfixture as zf  # noqa: E402


def rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return -1


def tool(bench, *args, timeout=180):
    r = subprocess.run([bench, *map(str, args)], capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f'{args[0]} failed: {r.stdout} {r.stderr}')
    return r.stdout.split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('zarvohttp')
    ap.add_argument('bench')
    ap.add_argument('--seconds', type=int, default=3)
    ap.add_argument('--tunnels', type=int, default=1000)
    ap.add_argument('--stream-mib', type=int, default=1024)
    ap.add_argument('--half-heads', type=int, default=3000)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix='zvproxy-bench-')
    procs = []
    try:
        origin_port = zf.free_port()
        origin = subprocess.Popen([args.bench, 'origin', str(origin_port)], stdout=subprocess.PIPE, text=True)
        procs.append(origin)
        origin.stdout.readline()

        channel = zf.ChannelServer()
        # Room for every tunnel and half-sent head of the run above the default limit.
        max_sessions = max(4096, args.tunnels + args.half_heads + 200)
        svc = subprocess.Popen([args.zarvohttp, '--max-sessions', str(max_sessions)],
                               env=zf.service_env(channel.port, work), cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(svc)
        channel.accept()
        zv_port = zf.free_port()
        channel.send(zf.frame(zf.START, zf.proxy_config(zv_port, buf=1 << 20, timeout=120000)))
        if not zf.wait_port(zv_port):
            raise RuntimeError('zarvohttp did not start')

        tiny_port = None
        if shutil.which('tinyproxy'):
            tiny_port = zf.free_port()
            conf = os.path.join(work, 'tinyproxy.conf')
            with open(conf, 'w') as f:
                f.write(f'Port {tiny_port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 4000\nLogLevel Critical\n'
                        'Allow 127.0.0.1\nDisableViaHeader Yes\n')
            tiny = subprocess.Popen(['tinyproxy', '-d', '-c', conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            procs.append(tiny)
            if not zf.wait_port(tiny_port):
                tiny_port = None

        targets = [('direct', 0), ('zarvohttp', zv_port)] + ([('tinyproxy', tiny_port)] if tiny_port else [])
        results = {}
        for name, port in targets:
            ka = float(tool(args.bench, 'rps', port, origin_port, 50, args.seconds, 1, 100)[1])
            nc = float(tool(args.bench, 'rps', port, origin_port, 50, args.seconds, 0, 100)[1])
            mib = float(tool(args.bench, 'stream', port, origin_port, args.stream_mib << 20)[1])
            results[name] = (ka, nc, mib)

        print(f'{"target":<12}{"rps keep-alive":>16}{"rps new conn":>14}{"MiB/s (1 stream)":>18}')
        for name, (ka, nc, mib) in results.items():
            print(f'{name:<12}{ka:>16.0f}{nc:>14.0f}{mib:>18.1f}')
        z = results['zarvohttp']
        for base in [n for n in results if n != 'zarvohttp']:
            b = results[base]
            print(f'ratio zarvohttp/{base}: keep-alive rps {z[0] / b[0]:.2f}, new-conn rps {z[1] / b[1]:.2f}, '
                  f'throughput {z[2] / b[2]:.2f}')

        # 1,000 concurrent CONNECT tunnels, each carrying one request, held open.
        before = rss_kib(svc.pid)
        hold = subprocess.Popen([args.bench, 'tunnels', str(zv_port), str(origin_port), str(args.tunnels), '5'],
                                stdout=subprocess.PIPE, text=True)
        procs.append(hold)
        line = hold.stdout.readline().split()
        during = rss_kib(svc.pid)
        hold.wait(60)
        time.sleep(1.0)
        after = rss_kib(svc.pid)
        print(f'tunnels: {line[1]} open ({line[3]} failed); zarvohttp RSS before {before} KiB, '
              f'with tunnels {during} KiB ({(during - before) / max(1, int(line[1])):.1f} KiB per tunnel), '
              f'after close {after} KiB')
        if tiny_port:
            tb = rss_kib(tiny.pid)
            hold = subprocess.Popen([args.bench, 'tunnels', str(tiny_port), str(origin_port), str(args.tunnels), '5'],
                                    stdout=subprocess.PIPE, text=True)
            procs.append(hold)
            tl = hold.stdout.readline().split()
            td = rss_kib(tiny.pid)
            hold.wait(60)
            print(f'tinyproxy tunnels: {tl[1]} open; RSS before {tb} KiB, with tunnels {td} KiB')
        # New connections while clients hold half-sent heads (they wait for the head
        # time-out of 120 s, far beyond this step), against the rate measured without them.
        if args.half_heads:
            part = b'GET http://a.test/ HTTP/1.1\r\nHost: a'
            held = []
            base = rss_kib(svc.pid)
            try:
                for _ in range(args.half_heads):
                    s = socket.create_connection(('127.0.0.1', zv_port), timeout=5)
                    s.sendall(part)
                    held.append(s)
                time.sleep(0.2)
                with_heads = rss_kib(svc.pid)
                nc_flood = float(tool(args.bench, 'rps', zv_port, origin_port, 50, args.seconds, 0, 100)[1])
            finally:
                for s in held:
                    s.close()
            print(f'half-sent heads: {len(held)} held; new-conn rps {nc_flood:.0f}, ratio to without them '
                  f'{nc_flood / z[1]:.2f}; RSS {base} -> {with_heads} KiB '
                  f'({(with_heads - base) / max(1, len(held)):.1f} KiB per head)')
        channel.send(zf.frame(zf.EXIT))
        svc.wait(10)
        channel.close()
    finally:
        for p in procs:
            zf.stop_process(p)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
