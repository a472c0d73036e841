/*
 * Sends one ICMP echo and times its reply, and reads an interface's byte counters from sysfs. The
 * ping tries an unprivileged datagram ICMP socket and falls back to a raw one. It builds the echo
 * packet with its checksum, then polls until the deadline for a reply that matches the source,
 * type, sequence and identifier. A process-wide atomic counter gives each echo its own sequence
 * number, so pings from several threads can be told apart.
 */
#include "zv_svc_diag.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

const char kPayload[kZvsvcPingPayload] = "1234567890abcdefghijklmnopqrstuv";

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Internet checksum: it sums big-endian 16-bit words, pads an odd last byte with zero, folds the
// carries back in and complements the result. For example, the words 0x0800 and 0x0001 sum to
// 0x0801, which complements to 0xF7FE. The value is returned in network order, ready to be copied
// into the packet.
uint16_t checksum(const uint8_t *p, size_t n) {
    uint32_t sum = 0;
    for (; n > 1; p += 2, n -= 2) sum += uint32_t(p[0] << 8 | p[1]);
    if (n) sum += uint32_t(p[0] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(uint16_t(~sum));
}

// Starts at 1 and wraps from 65535 to 0.
std::atomic<uint16_t> g_seq{1};

}  // namespace

int zvsvc_ping(uint32_t addr_be, int timeout_ms) {
    // Clamps the timeout: 0 becomes 1 and 20000 becomes 10000.
    if (timeout_ms < 1) timeout_ms = 1;
    if (timeout_ms > kZvsvcPingMaxTimeoutMs) timeout_ms = kZvsvcPingMaxTimeoutMs;
    // An unprivileged ICMP socket (the kernel owns the identifier and hands us only our
    // replies, without the IP header); else a raw one, which sees every ICMP packet.
    bool raw = false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = true;
    }
    if (fd < 0) return -2;

    // Only the raw socket keeps this identifier. It mixes the pid with a stack address, so two
    // pings in one process are likely to differ. The unprivileged socket gets 0, since the kernel
    // replaces it.
    const uint16_t id = raw ? uint16_t(getpid() ^ (uintptr_t(&fd) >> 4)) : 0;
    const uint16_t seq = g_seq.fetch_add(1);
    uint8_t pkt[sizeof(icmphdr) + kZvsvcPingPayload];
    icmphdr h{};
    h.type = ICMP_ECHO;
    h.un.echo.id = htons(id);
    h.un.echo.sequence = htons(seq);
    memcpy(pkt, &h, sizeof h);
    memcpy(pkt + sizeof h, kPayload, kZvsvcPingPayload);
    // The checksum field is still zero from h{} when the sum is taken, as the algorithm requires.
    const uint16_t sum = checksum(pkt, sizeof pkt);
    memcpy(pkt + offsetof(icmphdr, checksum), &sum, sizeof sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr_be;
    const int64_t start = now_us();
    if (sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != ssize_t(sizeof pkt)) {
        close(fd);
        return -1;
    }
    // The unprivileged socket rewrote the identifier: learn it to match replies.
    uint16_t want_id = id;
    if (!raw) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // The kernel reports the identifier it chose as the socket's local port. If getsockname
        // fails, want_id stays 0.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0) want_id = ntohs(local.sin_port);
    }
    const int64_t deadline = start + int64_t(timeout_ms) * 1000;
    int result = -1;
    for (;;) {
        const int64_t left = deadline - now_us();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Rounds the remaining microseconds up to milliseconds so that poll does not wake too
        // early: 1500 us becomes 2 ms.
        const int pr = poll(&p, 1, int((left + 999) / 1000));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0) continue;
        size_t off = 0;
        if (raw) {
            // A raw socket delivers the IP header; its length comes from the header itself.
            if (n < ssize_t(sizeof(iphdr))) continue;
            // The header length is counted in 32-bit words: a first byte of 0x45 gives 20 bytes.
            off = size_t(buf[0] & 0x0f) * 4;
            if (off < sizeof(iphdr)) continue;
        }
        if (size_t(n) < off + sizeof(icmphdr)) continue;
        icmphdr r;
        memcpy(&r, buf + off, sizeof r);
        if (from.sin_addr.s_addr != addr_be || r.type != ICMP_ECHOREPLY || ntohs(r.un.echo.sequence) != seq)
            continue;
        if (ntohs(r.un.echo.id) != want_id) continue;
        // Truncated to whole milliseconds: 2.9 ms is reported as 2.
        result = int((now_us() - start) / 1000);
        break;
    }
    close(fd);
    return result;
}

bool zvsvc_if_counters(unsigned ifindex, uint64_t *rx_bytes, uint64_t *tx_bytes) {
    char name[IF_NAMESIZE] = "";
    if (ifindex == 0 || !if_indextoname(ifindex, name)) return false;
    uint64_t v[2] = {0, 0};
    const char *what[2] = {"rx_bytes", "tx_bytes"};
    for (int i = 0; i < 2; ++i) {
        char path[96];
        snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s", name, what[i]);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char text[32];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) return false;
        text[n] = 0;
        char *end = nullptr;
        errno = 0;
        const unsigned long long x = strtoull(text, &end, 10);
        // Rejects overflow (ERANGE), empty text and trailing characters other than a newline. The
        // outputs are written only after both counters have parsed.
        if (errno || end == text || (*end != '\n' && *end != 0)) return false;
        v[i] = x;
    }
    *rx_bytes = v[0];
    *tx_bytes = v[1];
    return true;
}
