#!/usr/bin/env python3
"""zarvoctl against a stand-in service on a Unix socket in a temporary folder.

The stand-in speaks the framing of the control protocol (4-byte big-endian length, one JSON
object) and answers each op as a case says, so that the command line can be checked on what
a real service rarely does: errors, silence, a closed connection, answers with missing
fields, hostile text in events. It also records what zarvoctl sent (the start request with
the key read from a file or standard input).

Usage: zarvoctl_cli_test.py ZARVOCTL      Exit: 0 pass, 1 fail
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ZARVOCTL = sys.argv[1]
KEY = "Zq7-k2Lm5f3e9a1b7c4d2e8f6a0b1c3d5e7f9a2b"
failures = 0


def check(what, cond, detail=""):
    global failures
    if cond:
        print(f"ok   - {what}")
    else:
        failures += 1
        print(f"FAIL - {what}" + (f"\n       {detail}" if detail else ""))


def frame(obj):
    body = json.dumps(obj).encode()
    return struct.pack(">I", len(body)) + body


class Service:
    """Accepts connections; answer(req, conn_state) returns a list of objects to send (replies
    and events), None to stay silent, or "close" to end the connection."""

    def __init__(self, folder, answer):
        self.path = os.path.join(folder, "svc.sock")
        self.answer = answer
        self.requests = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        buf = b""
        state = {}
        c.settimeout(0.2)
        while not self.stop:
            try:
                chunk = c.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 4:
                (n,) = struct.unpack(">I", buf[:4])
                if len(buf) < 4 + n:
                    break
                req = json.loads(buf[4 : 4 + n])
                buf = buf[4 + n :]
                self.requests.append(req)
                out = self.answer(req, state)
                if out == "close":
                    c.close()
                    return
                for o in out or []:
                    if "ok" in o and "id" not in o:
                        o = dict(o, id=req["id"])
                    c.sendall(frame(o))
        c.close()

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def run(args, service=None, stdin=None, timeout=30):
    cmd = [ZARVOCTL] + (["--socket", service.path] if service else []) + args
    t0 = time.monotonic()
    try:
        p = subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return -1, out, f"zarvoctl still ran after {timeout} s", timeout
    return p.returncode, p.stdout, p.stderr, time.monotonic() - t0


def good(req, state):
    """A service with the tunnel engine logged in and peer 1000+s having node status ex s."""
    op = req["op"]
    if op == "hello":
        return [{"ok": True, "proto": 1, "service": "zarvod 9.9", "core": 924785771}]
    if op == "state":
        return [{"ok": True, "sdwan": {"running": True, "login": 1, "tun_index": 7},
                 "saas": {"running": False, "login": 0, "address": "0.0.0.0", "server": "0.0.0.0"}}]
    if op == "adapters":
        return [{"ok": True, "tun_driver": True, "tun": [{"name": "zvtun0", "ifindex": 7, "up": True}],
                 "main": {"ifindex": 2, "name": "eth0", "address": "10.77.0.1"}}]
    if op == "node":
        return [{"ok": True, "status": 1, "status_ex": req["uid"] - 1000}]
    if op == "start":
        return [{"ok": True}]
    if op == "stop":
        code = 102 if req["engine"] == "saas" else 101
        return [{"ok": True, "was_running": True}, {"ev": 4, "engine": req["engine"], "text": "INFO bye"},
                {"ev": code, "engine": req["engine"]}]
    if op == "subscribe":
        return [{"ok": True}]
    return [{"ok": False, "error": "unknown op"}]


with tempfile.TemporaryDirectory() as tmp:
    keyfile = os.path.join(tmp, "key")
    with open(keyfile, "w") as f:
        f.write("  " + KEY + "\n")
    badkey = os.path.join(tmp, "badkey")
    with open(badkey, "w") as f:
        f.write(KEY[:-1] + "\n")

    # ---- arguments (no service needed: each is refused before connecting) --------------
    for args in (
        [],
        ["nosuch"],
        ["status", "extra"],
        ["status", "--bogus"],
        ["status", "--count", "2"],
        ["up", "--center", "10.77.0.2"],
        ["up", "--key-file", keyfile],
        ["up", "--key-file", "-", "--saas-key-file", "-", "--center", "10.77.0.2"],
        ["up", "--saas-key-file", keyfile, "--center", "10.77.0.2", "--adapter", "zv0"],
        ["up", "--key-file", keyfile, "--center", "10.77.0.2", "--port", "70000"],
        ["peers"],
        ["peers", "--peer", "0"],
        ["peers", "--peer", "12x"],
        ["peers", "--peer", "5", "--count", "1"],
        ["peers", "--peer", "5", "--watch", "--interval", "5"],
        ["down", "--engine", "both"],
        ["--engine", "saas", "status"],
        ["events", "--timeout"],
        ["delete-adapter"],
        ["delete-adapter", "--name", "a/b"],
        ["delete-adapter", "--name", "abcdefghijklmnop"],
        ["status", "--name", "zv0"],
    ):
        rc, out, err, _ = run(args)
        check(f"bad arguments {args} give status 2", rc == 2 and err.startswith("zarvoctl: "), f"{rc} {err!r}")
    rc, out, _, _ = run(["--help"])
    check("--help documents every command and exit status",
          rc == 0 and all(w in out for w in ("up ", "down ", "status ", "peers ", "events ", "delete-adapter ", "--json",
                                             "4 a timeout", "pkexec zarvod", "cannot list")))

    # ---- reachability ------------------------------------------------------------------
    rc, _, err, _ = run(["--socket", os.path.join(tmp, "none.sock"), "status"])
    check("no service: status 3 with the hint", rc == 3 and "systemctl start zarvod" in err, err)
    env_rc = subprocess.run([ZARVOCTL, "status"], capture_output=True, text=True,
                            env=dict(os.environ, ZV_CTL_SOCKET=os.path.join(tmp, "env.sock")))
    check("ZV_CTL_SOCKET names the socket", env_rc.returncode == 3 and "env.sock" in env_rc.stderr)

    svc = Service(tmp, lambda req, st: "close")
    rc, _, err, _ = run(["status"], svc)
    check("a connection closed without a reply: status 3", rc == 3, err)
    svc.close()
    os.unlink(svc.path)

    svc = Service(tmp, lambda req, st: None)
    rc, _, err, took = run(["status"], svc)
    check(f"no reply: status 4 after the reply time ({took:.1f} s)", rc == 4 and 9 <= took < 20, err)
    svc.close()
    os.unlink(svc.path)

    # ---- answers -----------------------------------------------------------------------
    svc = Service(tmp, lambda req, st: [{"ok": False, "error": "no\x1b[31m way"}])
    rc, out, err, _ = run(["status"], svc)
    check("an error answer: status 1, its reason shown without control characters",
          rc == 1 and "no?[31m way" in err and "\x1b" not in err and out == "", repr(err))
    svc.close()
    os.unlink(svc.path)

    svc = Service(tmp, lambda req, st: [{"ok": True}] if req["op"] == "hello" else good(req, st))
    rc, out, err, _ = run(["status"], svc)
    check("an answer without its fields: status 1 naming the field", rc == 1 and '"service"' in err, err)
    svc.close()
    os.unlink(svc.path)

    svc = Service(tmp, lambda req, st: [{"ok": True, "status_ex": "2"}] if req["op"] == "node" else good(req, st))
    rc, out, err, _ = run(["peers", "--peer", "1002"], svc)
    check("a node answer with a mistyped status: status 1", rc == 1 and "status_ex" in err, err)
    svc.close()
    os.unlink(svc.path)

    svc = Service(tmp, good)
    peers = ["--peer", "1000", "--peer", "1001", "--peer", "1002", "--peer", "1003", "--peer", "1004"]
    rc, out, err, _ = run(["status"] + peers, svc)
    want = ["service: zarvod 9.9, protocol 1, core 371f1c6b",
            "sdwan: running, logged in, tunnel adapter index 7",
            "saas: not running",
            "peer 1000: offline",
            "peer 1001: direct",
            "peer 1002: relayed (through the server)",
            "peer 1003: direct (forced)",
            "peer 1004: forced, incomplete",
            "tun driver: present",
            "tun device: zvtun0 (index 7, up)",
            "main adapter: eth0 (index 2, 10.77.0.1)"]
    check("status: the human lines", rc == 0 and out.splitlines() == want, out)
    rc, out, err, _ = run(["--json", "status"] + peers, svc)
    try:
        j = [json.loads(line) for line in out.splitlines()]
    except ValueError:
        j = []
    check("status --json: one object with the same facts",
          rc == 0 and len(j) == 1 and j[0]["sdwan"] == {"running": True, "logged_in": True, "tun_index": 7}
          and j[0]["core"] == "371f1c6b" and [p["state"] for p in j[0]["peers"]] ==
          [w.split(": ", 1)[1] for w in want[3:8]] and j[0]["main"]["name"] == "eth0"
          and j[0]["tun"][0]["name"] == "zvtun0", out)

    # up: the key goes from the file (or standard input) into the start request, nowhere else
    for how, args, stdin in (("a file", ["--key-file", keyfile], None),
                             ("standard input", ["--key-file", "-"], KEY + "\n")):
        del svc.requests[:]
        rc, out, err, _ = run(["up"] + args + ["--center", "10.77.0.2", "--port", "8001",
                                               "--adapter", "zvtun0", "--saas-key-file", keyfile], svc, stdin)
        starts = [r for r in svc.requests if r["op"] == "start"]
        check(f"up with the key from {how}: both engines started with what was given",
              rc == 0 and out == "sdwan engine started\nsaas engine started\n" and len(starts) == 2
              and starts[0] | {"id": 0} == {"v": 1, "id": 0, "op": "start", "engine": "sdwan", "key": KEY,
                                            "center": "10.77.0.2", "port": 8001, "adapter": "zvtun0"}
              and "adapter" not in starts[1] and starts[1]["engine"] == "saas", f"{rc} {out!r} {starts}")
        check(f"up with the key from {how}: the key is never printed", KEY[8:] not in out + err)
    del svc.requests[:]
    rc, out, err, _ = run(["up", "--key-file", keyfile, "--saas-key-file", badkey, "--center", "10.77.0.2"], svc)
    check("up with a bad second key: status 2 and nothing started",
          rc == 2 and not [r for r in svc.requests if r["op"] == "start"] and KEY[8:20] not in err, err)

    rc, out, err, _ = run(["down"], svc)
    check("down: acceleration first, each awaited to its thread's end",
          rc == 0 and out == "saas engine stopped\nsdwan engine stopped\n", f"{rc} {out!r} {err!r}")
    rc, out, err, _ = run(["--json", "down", "--engine", "sdwan"], svc)
    check("down --json", rc == 0 and json.loads(out) == {"engine": "sdwan", "was_running": True, "stopped": True},
          out)
    svc.close()
    os.unlink(svc.path)

    # a stop whose thread-end event never comes is a timeout, not a success
    svc = Service(tmp, lambda req, st: [{"ok": True, "was_running": True}] if req["op"] == "stop" else good(req, st))
    rc, out, err, took = run(["down", "--engine", "sdwan"], svc)
    check(f"down without the thread-end event: status 4 ({took:.1f} s)", rc == 4 and out == "", err)
    svc.close()
    os.unlink(svc.path)

    # ---- events and watching -----------------------------------------------------------
    def eventful(req, st):
        if req["op"] != "subscribe":
            return good(req, st)
        return [{"ok": True},
                {"ev": 4, "engine": "sdwan", "text": "INFO line\x1b]0;title\x07 end"},
                {"ev": "http-proxy", "host": "10.66.0.2", "port": 24100, "disable": False},
                {"ev": 5, "engine": "saas", "value": 1},
                {"ev": 1, "engine": "sdwan"},
                {"ev": "newer", "what": 1}]

    svc = Service(tmp, eventful)
    rc, out, err, _ = run(["events", "--count", "5"], svc)
    lines = [line.split(" ", 1)[1] for line in out.splitlines()]
    check("events: each one line, control characters replaced",
          rc == 0 and lines == ["sdwan event 4 (log): INFO line?]0;title? end",
                                "sdwan http proxy on 10.66.0.2:24100",
                                "saas event 5 (acceleration availability): 1 available",
                                "sdwan event 1 (logged in)",
                                'event {"ev":"newer","what":1}'], out)
    rc, out, err, _ = run(["--json", "events", "--count", "4"], svc)
    j = [json.loads(line) for line in out.splitlines()]
    check("events --json: one object per event",
          rc == 0 and len(j) == 4 and j[0]["text"] == "INFO line?]0;title? end" and j[1]["port"] == 24100
          and j[2]["value"] == 1 and j[3] == dict(j[3], engine="sdwan", ev=1, meaning="logged in"), out)
    rc, out, err, took = run(["events", "--count", "9", "--timeout", "1"], svc)
    check(f"events --count not reached by --timeout: status 4 ({took:.1f} s)",
          rc == 4 and len(out.splitlines()) == 5 and took < 5, err)
    rc, out, err, _ = run(["events", "--timeout", "1"], svc)
    check("events --timeout without --count ends with status 0", rc == 0 and len(out.splitlines()) == 5, err)
    svc.close()
    os.unlink(svc.path)

    def changing(req, st):  # peer 5: relayed, relayed, direct, ...
        if req["op"] != "node":
            return good(req, st)
        st["n"] = st.get("n", 0) + 1
        return [{"ok": True, "status": 1, "status_ex": 2 if st["n"] < 3 else 1}]

    svc = Service(tmp, changing)
    rc, out, err, _ = run(["peers", "--peer", "5", "--watch", "--interval", "100", "--count", "2"], svc)
    lines = [line.split(" ", 1)[1] for line in out.splitlines()]
    check("peers --watch prints the first state and each change only",
          rc == 0 and lines == ["peer 5: relayed (through the server)", "peer 5: direct"], out)
    rc, out, err, took = run(["peers", "--peer", "5", "--watch", "--interval", "100", "--count", "3",
                              "--timeout", "1"], svc)
    check(f"peers --watch --count not reached within --timeout: status 4 ({took:.1f} s)",
          rc == 4 and len(out.splitlines()) == 2, err)
    svc.close()

    # ---- delete-adapter ----------------------------------------------------------------
    def deleting(req, st):
        if req["op"] != "adapter_delete":
            return good(req, st)
        if req["name"] == "zvheld0":
            return [{"ok": False, "error": "zvheld0 is in use by another program"}]
        return [{"ok": True}]

    with tempfile.TemporaryDirectory() as tmp2:
        svc = Service(tmp2, deleting)
        rc, out, err, _ = run(["delete-adapter", "--name", "zvtun9"], svc)
        sent = [r for r in svc.requests if r["op"] == "adapter_delete"]
        check("delete-adapter asks the service for that device and says it is gone",
              rc == 0 and out == "adapter zvtun9 deleted\n" and len(sent) == 1 and sent[0]["name"] == "zvtun9",
              f"{rc} {out!r} {err!r}")
        rc, out, err, _ = run(["--json", "delete-adapter", "--name", "zvtun9"], svc)
        check("delete-adapter --json", rc == 0 and json.loads(out) == {"adapter": "zvtun9", "deleted": True}, out)
        rc, out, err, _ = run(["delete-adapter", "--name", "zvheld0"], svc)
        check("delete-adapter refused: status 1 with the service's reason",
              rc == 1 and "in use by another program" in err and out == "", f"{rc} {err!r}")
        svc.close()

print("all zarvoctl checks passed" if not failures else f"{failures} zarvoctl checks failed")
sys.exit(1 if failures else 0)
