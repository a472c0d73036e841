#!/usr/bin/env python3
"""Summarises `perf script -F comm,ip,sym,dso` output (recorded with -g) per process.

usage: perf script -i perf.data -F comm,ip,sym,dso | perf_summary.py [TOP]

For each process name (zarvocli, zvrouter, zvlab, ...) prints where its samples fall:
the system call a kernel sample was taken in (from the kernel call chain), kernel work
outside any system call (interrupts, softirqs, faults), the cipher library, the process's
own code and the C library; then the TOP leaf symbols. On a guest whose sampling timer
cannot interrupt code running with interrupts disabled, those samples land on the point
where interrupts come back on (pvm_irq_enable and similar); such frames are skipped and the
caller that re-enabled interrupts is shown instead.
"""
import collections
import re
import sys

TOP = int(sys.argv[1]) if len(sys.argv) > 1 else 15
IRQ_ENABLE = re.compile(r"(pvm_irq_enable|irq_enable|_raw_spin_unlock_irq|native_irq_return|__raw_callee_save)")
SYSCALL = re.compile(r"^(?:__x64_sys_|__do_sys_|__se_sys_|ksys_)(\w+)")
COPY = re.compile(r"(copy_user|_copy_to_iter|_copy_from_iter|copy_page|memcpy|memmove|csum_partial_copy|skb_copy)")
SYSCALL_GROUP = {
    "sendto": "sendto/sendmsg (UDP out)", "sendmsg": "sendto/sendmsg (UDP out)", "sendmmsg": "sendto/sendmsg (UDP out)",
    "recvfrom": "recvfrom/recvmsg (UDP in)", "recvmsg": "recvfrom/recvmsg (UDP in)", "recvmmsg": "recvfrom/recvmsg (UDP in)",
    "read": "read (adapter in)", "readv": "read (adapter in)",
    "write": "write (adapter out)", "writev": "write (adapter out)",
    "epoll_wait": "epoll_wait/poll (waiting)", "epoll_pwait": "epoll_wait/poll (waiting)",
    "poll": "epoll_wait/poll (waiting)", "ppoll": "epoll_wait/poll (waiting)",
}


def samples(stream):
    comm, frames = None, []
    for line in stream:
        if not line.strip():
            if comm is not None:
                yield comm, frames
            comm, frames = None, []
            continue
        if not line.startswith(("\t", " ")):
            if comm is not None:
                yield comm, frames
            comm, frames = line.split()[0], []
            continue
        m = re.match(r"\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$", line)
        if m:
            frames.append((m.group(2), m.group(3)))
    if comm is not None:
        yield comm, frames


def is_kernel(dso):
    return dso.startswith("[kernel")


def classify(comm, frames):
    """Returns (category, leaf label, copy?)."""
    leaf = next(((s, d) for s, d in frames if not (is_kernel(d) and IRQ_ENABLE.search(s))), frames[0])
    sym, dso = leaf
    short = dso.rsplit("/", 1)[-1]
    label = "%s [%s]" % (re.sub(r"\+0x[0-9a-f]+$", "", sym), short)
    if is_kernel(frames[0][1]):
        for s, d in frames:
            if not is_kernel(d):
                break
            m = SYSCALL.match(s)
            if m:
                name = m.group(1)
                return "kernel: " + SYSCALL_GROUP.get(name, "other system calls (%s)" % name), label, bool(COPY.search(sym))
        return "kernel: outside system calls (irq, softirq, faults)", label, bool(COPY.search(sym))
    if short == "[vdso]":
        return "user: vdso (clock reads)", label, False
    if "libcrypto" in dso:
        return "user: cipher (libcrypto)", label, False
    if short.startswith("libc.so") or short.startswith("ld-linux"):
        if COPY.search(sym):
            return "user: copies (libc memcpy/memmove)", label, True
        if re.search(r"(malloc|free|calloc|realloc)", sym):
            return "user: allocation (libc)", label, False
        return "user: libc (system call stubs and other)", label, False
    return "user: own code (%s)" % short, label, False


def main():
    by_comm = collections.defaultdict(lambda: {"n": 0, "cat": collections.Counter(), "sym": collections.Counter(),
                                               "copies": 0})
    for comm, frames in samples(sys.stdin):
        if not frames:
            continue
        cat, label, copy = classify(comm, frames)
        p = by_comm[comm]
        p["n"] += 1
        p["cat"][cat] += 1
        p["sym"][label] += 1
        p["copies"] += copy
    if not by_comm:
        print("profile: no samples")
        return
    for comm in sorted(by_comm, key=lambda c: -by_comm[c]["n"]):
        p = by_comm[comm]
        n = p["n"]
        print("\n== %s: %d samples" % (comm, n))
        for cat, k in p["cat"].most_common():
            print("  %5.1f%%  %s" % (100.0 * k / n, cat))
        print("  %5.1f%%  (of all: data copies, kernel and user)" % (100.0 * p["copies"] / n))
        print("  top %d leaf symbols:" % TOP)
        for label, k in p["sym"].most_common(TOP):
            print("  %5.1f%%  %s" % (100.0 * k / n, label))


if __name__ == "__main__":
    main()
