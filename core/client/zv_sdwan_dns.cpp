// Client DNS. Flow: the adapter read hands every packet to zvsd_clt_forward_out, which
// asks zvsd_clt_dns_is_query first; a query goes to zvsd_clt_dns_handle. The local DNS
// service answers bound names at once; reverse lookups get an empty answer; any other
// query is sent upstream on the relay socket and remembered as a pending request (its
// identifier, its name and the 32 bytes of packet word, IPv4 and UDP header it came
// with). The upstream's answer is matched to its pending requests and written into the
// adapter from their saved headers, addresses and ports swapped. Pending requests expire
// after 10 seconds (checked every 2 seconds).
//
// One relay socket serves all queries to one upstream: the loop holds a bounded number of
// registrations, and a burst of queries (a browser opening a page) must not take them
// from the tunnel's own sockets. The socket is connected to the upstream, so the kernel
// delivers datagrams from nowhere else, and carries the DNS mark that lets it through the
// leak filter. It closes after a minute without pending requests.
//
// Everything runs on the loop thread; the shared buffers rely on that.
#include "client/zv_sdwan_dns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/zv_dns.h"
#include "base/zv_event.h"
#include "base/zv_ipset.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_session.h"
#include "dns/zv_dns_service.h"
#include "os/zv_dns_os.h"

namespace {

constexpr size_t kMsgMax = 4096;  // largest DNS message relayed (common EDNS size)
constexpr size_t kIpLen = 20;     // queries with IPv4 options are not taken
constexpr size_t kUdpLen = 8;
constexpr size_t kHeadLen = ZV_TUN_PI_LEN + kIpLen + kUdpLen;  // saved with each request
constexpr size_t kDnsHead = 12;
constexpr unsigned kPendingMax = 1024;
constexpr uint64_t kExpireMs = 10000;
constexpr unsigned kExpiryPeriodSec = 2;
constexpr unsigned kRelayIdleSec = 60;
constexpr uint64_t kLocalRefreshMs = 30000;
const char kFallbackServer[] = "114.114.114.114";

struct Pending {
    Pending *prev;
    Pending *next;
    uint16_t id;  // as in the query (network order bytes read big-endian)
    uint64_t start_ms;
    char name[ZV_DNS_NAME_TEXT_MAX + 2];
    uint8_t head[kHeadLen];
};

struct Relay {
    int fd = -1;
    zv_event_node_t *node = nullptr;
    uint32_t addr = 0;  // network order
    uint16_t port = 0;  // host order
};

struct State {
    zv_dns_srv_t *srv = nullptr;
    Pending *pending = nullptr;  // newest first
    unsigned npending = 0;
    Relay relay;
    zv_event_node_t *expiry = nullptr;
    bool have_last = false;  // last upstream, only to log a change of server
    uint32_t last_addr = 0;
    uint16_t last_port = 0;
    uint32_t local_addr = 0;  // machine's own DNS server, refreshed now and then
    uint64_t local_at_ms = 0;
    uint32_t local_net = 0, local_mask = 0;  // network it was picked for
    zvsd_dns_stats_t stats{};
    zv_ratelog_t drop_log{};
    uint8_t answer[kMsgMax];          // messages built by the local service
    uint8_t out[kHeadLen + kMsgMax];  // reply packets written to the adapter
    uint8_t rx[kMsgMax + 1];          // upstream answers (one more byte: too long)
};
State S;

inline uint16_t rd16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void wr16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// One's-complement sum of big-endian 16-bit words, continued from sum.
uint32_t sum16(uint32_t sum, const uint8_t *p, size_t n) {
    for (; n > 1; p += 2, n -= 2) sum += rd16(p);
    if (n) sum += static_cast<uint32_t>(p[0]) << 8;
    return sum;
}
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void drop(const char *why) {
    S.stats.dropped++;
    uint64_t count = 0;
    if (zv_ratelog_due(&S.drop_log, zv_tick_ms(), &count))
        ZV_WARN("dns query dropped: %s (%llu since the last line)\n", why,
                static_cast<unsigned long long>(count));
}

void service_log(int level, const char *file, int line, const char *text) {
    switch (level) {
        case 0:
            ZV_DEBUG("dns_src_log -> %d %s %d %s\n", level, file, line, text);
            break;
        case 1:
            ZV_INFO("dns_src_log -> %d %s %d %s\n", level, file, line, text);
            break;
        case 2:
            ZV_WARN("dns_src_log -> %d %s %d %s\n", level, file, line, text);
            break;
        case 3:
            ZV_ERR("dns_src_log -> %d %s %d %s\n", level, file, line, text);
            break;
        default:
            break;
    }
}

// Writes the DNS message msg (n bytes) into the adapter as the answer to the query whose
// packet word, IPv4 and UDP headers are in head: addresses and ports swapped.
bool write_reply(zv_tun_t *tun, const uint8_t *head, const uint8_t *msg, size_t n) {
    if (!tun || n > kMsgMax) return false;
    uint8_t *p = S.out;
    memcpy(p, head, kHeadLen);
    uint8_t *ip = p + ZV_TUN_PI_LEN;
    uint8_t *udp = ip + kIpLen;
    if (ip[9] != IPPROTO_UDP) return false;
    if (msg != udp + kUdpLen) memmove(udp + kUdpLen, msg, n);
    // IPv4 header: a new identification, the length, addresses swapped, checksum.
    uint16_t ident;
    memcpy(&ident, ip + 4, 2);
    ident = static_cast<uint16_t>(ident + 1);
    memcpy(ip + 4, &ident, 2);
    wr16(ip + 2, static_cast<uint16_t>(n + kIpLen + kUdpLen));
    uint8_t a[4];
    memcpy(a, ip + 12, 4);
    memmove(ip + 12, ip + 16, 4);
    memcpy(ip + 16, a, 4);
    ip[10] = ip[11] = 0;
    wr16(ip + 10, fold(sum16(0, ip, kIpLen)));
    // UDP header: ports swapped, length, checksum over the pseudo-header.
    uint8_t port[2];
    memcpy(port, udp, 2);
    memmove(udp, udp + 2, 2);
    memcpy(udp + 2, port, 2);
    const uint16_t ulen = static_cast<uint16_t>(n + kUdpLen);
    wr16(udp + 4, ulen);
    udp[6] = udp[7] = 0;
    uint32_t sum = sum16(0, ip + 12, 8);  // source and destination
    sum += IPPROTO_UDP;
    sum += ulen;
    sum = sum16(sum, udp, ulen);
    uint16_t ck = fold(sum);
    wr16(udp + 6, ck ? ck : 0xffff);
    return zv_tun_write(tun, p, kHeadLen + n) >= 0;
}

// Answers in place of the upstream: the query's header turned into a response with the
// question and nothing else (reverse lookups).
size_t empty_answer(const uint8_t *msg, size_t qend, uint8_t *out) {
    memcpy(out, msg, qend);
    out[2] |= 0x80;                         // response
    out[3] &= static_cast<uint8_t>(~0x20);  // no authenticated-data claim
    wr16(out + 4, 1);
    wr16(out + 6, 0);
    wr16(out + 8, 0);
    wr16(out + 10, 0);
    return qend;
}

bool ends_with(const char *s, const char *suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

void pending_free(Pending *p) {
    if (p->prev)
        p->prev->next = p->next;
    else
        S.pending = p->next;
    if (p->next) p->next->prev = p->prev;
    S.npending--;
    free(p);
}

void relay_close() {
    if (S.relay.fd >= 0) {
        if (S.relay.node)
            zv_ev_del(&zvsd_core.ev, S.relay.fd, S.relay.node);
        else
            close(S.relay.fd);
    }
    S.relay = Relay{};
}

int relay_cb(int fd, void *, int *, int what) {
    if (what != ZV_EV_READY) {
        // A minute without traffic: close when nothing waits for it.
        if (S.npending == 0) {
            S.relay.node = nullptr;
            S.relay.fd = -1;
            return -1;
        }
        return 0;
    }
    for (int round = 0; round < 16; round++) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, S.rx, sizeof S.rx, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0) break;
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != S.relay.addr ||
            ntohs(from.sin_port) != S.relay.port || n < static_cast<ssize_t>(kDnsHead) ||
            static_cast<size_t>(n) > kMsgMax) {
            S.stats.bad_replies++;
            continue;
        }
        char name[ZV_DNS_NAME_TEXT_MAX + 2];
        if (zv_dns_name_text(S.rx, static_cast<size_t>(n), kDnsHead, name, sizeof name) < 0) {
            ZV_ERR("failed to resolve domain name message from zvsd_clt_dns_forward");
            S.stats.bad_replies++;
            continue;
        }
        const uint16_t id = rd16(S.rx);
        bool matched = false;
        for (Pending *p = S.pending, *next; p; p = next) {
            next = p->next;
            if (p->id != id || strcasecmp(p->name, name) != 0) continue;
            // The answer goes into the out buffer behind the saved headers.
            memcpy(S.out + kHeadLen, S.rx, static_cast<size_t>(n));
            if (!write_reply(&zvsd_session.tun, p->head, S.out + kHeadLen, static_cast<size_t>(n)))
                ZV_WARN("write domain [%s] error\n", p->name);
            else
                S.stats.replies++;
            matched = true;
            pending_free(p);
        }
        if (!matched) S.stats.bad_replies++;
    }
    return 0;
}

// Opens (or keeps) the relay socket for this upstream.
bool relay_open(uint32_t addr, uint16_t port) {
    if (S.relay.fd >= 0 && S.relay.addr == addr && S.relay.port == port) return true;
    relay_close();
    int fd = zv_ev_socket(static_cast<int>(SOCK_DGRAM) | static_cast<int>(ZV_SOCK_NONBLOCK));
    if (fd < 0) return false;
    zv_dns_mark_socket(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return false;
    }
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = fd;
    req.events = ZV_EV_READ;
    req.cb = relay_cb;
    req.period = kRelayIdleSec;
    S.relay.node = zv_ev_add(&zvsd_core.ev, &req);
    if (!S.relay.node) {
        char t[16];
        ZV_ERR("dns server link failed, please check the address you entered [%s]\n", zv_ip_text(addr, t));
        close(fd);
        return false;
    }
    S.relay.fd = fd;
    S.relay.addr = addr;
    S.relay.port = port;
    return true;
}

int expiry_cb(int, void *, int *, int what) {
    // An expiry carries the callback flags as well: only a bare DESTROY is the loop's end.
    if (!(what & ZV_EV_EXPIRED)) {
        if (what == ZV_EV_DESTROY) S.expiry = nullptr;
        return 0;
    }
    const uint64_t now = zv_tick_ms();
    for (Pending *p = S.pending, *next; p; p = next) {
        next = p->next;
        if (now - p->start_ms <= kExpireMs) continue;
        ZV_INFO("delete expired domain [%s] request\n", p->name);
        S.stats.expired++;
        pending_free(p);
    }
    return 0;
}

// The machine's own DNS server outside the virtual network (net/mask), refreshed every
// 30 seconds; the fallback when none is known.
uint32_t local_server(uint32_t net, uint32_t mask) {
    const uint64_t now = zv_tick_ms();
    if (S.local_addr && S.local_net == net && S.local_mask == mask && now - S.local_at_ms < kLocalRefreshMs)
        return S.local_addr;
    uint32_t found[4];
    int n = zv_os_dns_local_servers(found, 4);
    uint32_t pick = 0;
    for (int i = 0; i < n && !pick; i++)
        if ((found[i] & mask) != net) pick = found[i];
    if (!pick) inet_pton(AF_INET, kFallbackServer, &pick);
    S.local_addr = pick;
    S.local_at_ms = now;
    S.local_net = net;
    S.local_mask = mask;
    return pick;
}

}  // namespace

void zvsd_clt_dns_setup(zvsd_clt_t *clt) {
    zv_dns_srv_destroy(S.srv);
    S.srv = nullptr;
    if (!clt || !clt->dns_enabled) return;
    S.srv = zv_dns_srv_create();
    zv_dns_srv_set_log(service_log);
    ZV_INFO("start initializing dns-related information %p\n", static_cast<void *>(S.srv));
    for (const zvsd_cfg_domain_t *d = clt->domains; d; d = d->next) {
        if (zv_dns_srv_add_zone(S.srv, d) != 1) {
            ZV_ERR("failed to add root domain possible duplicate domain name records added [%s]\n", d->zone);
            continue;
        }
        for (const zv_text_t *v = d->values1; v; v = v->next) {
            zv_dns_binding_t b;
            memset(&b, 0, sizeof b);
            b.type = ZV_DNS_TYPE_A;
            b.ttl = 1;
            zv_strlcpy(b.name, d->host, sizeof b.name);
            b.name_len = static_cast<uint32_t>(strlen(b.name) + 1);
            in_addr a{};
            // An item that is not an IPv4 address binds nothing (it would answer 255.255.255.255).
            if (inet_pton(AF_INET, v->text, &a) != 1) {
                ZV_ERR("failed to add subdomain [%s]\n", d->host);
                continue;
            }
            memcpy(b.data, &a, 4);
            if (zv_dns_srv_add_binding(S.srv, d, d->host, &b) != 1) {
                ZV_ERR("failed to add subdomain [%s]\n", d->host);
                continue;
            }
            ZV_INFO("add binding domain [%s] -> [%s] -> [%s]\n", d->zone, d->host, v->text);
        }
    }
    if (!S.expiry) {
        zv_event_req_t req;
        memset(&req, 0, sizeof req);
        req.fd = -1;
        req.cb = expiry_cb;
        req.cb_flags = ZV_EV_CB_DESTROY;
        req.period = kExpiryPeriodSec;
        S.expiry = zv_ev_add(&zvsd_core.ev, &req);
    }
}

bool zvsd_clt_dns_is_query(const zvsd_clt_t *clt, const uint8_t *pkt, size_t len) {
    if (!clt || !clt->dns_enabled || !pkt || len < kHeadLen + kDnsHead) return false;
    const uint8_t *ip = pkt + ZV_TUN_PI_LEN;
    // IPv4 without options, UDP, not a fragment, to port 53.
    if (ip[0] != 0x45 || ip[9] != IPPROTO_UDP || (rd16(ip + 6) & 0x3fff) != 0) return false;
    const size_t ip_total = rd16(ip + 2);
    if (ip_total < kIpLen + kUdpLen + kDnsHead || ip_total > len - ZV_TUN_PI_LEN) return false;
    const uint8_t *udp = ip + kIpLen;
    const size_t ulen = rd16(udp + 4);
    if (ulen < kUdpLen + kDnsHead || ulen > ip_total - kIpLen) return false;
    if (rd16(udp + 2) != 53) return false;
    const uint8_t *h = udp + kUdpLen;
    // A standard query (not a response) with one question, no answers or authority, and
    // at most one additional record (the EDNS OPT record resolvers add).
    if ((h[2] & 0x80) != 0 || ((h[2] >> 3) & 0x0f) != 0) return false;
    return rd16(h + 4) == 1 && rd16(h + 6) == 0 && rd16(h + 8) == 0 && rd16(h + 10) <= 1;
}

int zvsd_clt_dns_handle(zv_tun_t *tun, zvsd_clt_t *clt, const uint8_t *pkt, size_t len) {
    if (!S.srv) {
        ZV_WARN("the dns resolution service has not yet been initialized\n");
        return 0;
    }
    const uint8_t *ip = pkt + ZV_TUN_PI_LEN;
    const uint8_t *msg = ip + kIpLen + kUdpLen;
    const size_t mlen = rd16(ip + kIpLen + 4) - kUdpLen;  // checked by zvsd_clt_dns_is_query
    if (mlen > kMsgMax) {
        drop("query too long");
        return 0;
    }
    size_t alen = 0;
    int r = zv_dns_srv_answer(S.srv, msg, mlen, S.out + kHeadLen, sizeof S.out - kHeadLen, &alen);
    if (r == ZV_DNS_ANSWERED) {
        // Only the question and the answer records are in the reply: no authority or
        // additional records (a query's EDNS record is not echoed), no authenticated-data claim.
        uint8_t *a = S.out + kHeadLen;
        if (alen < kDnsHead) return 0;
        a[3] &= static_cast<uint8_t>(~0x20);
        wr16(a + 8, 0);
        wr16(a + 10, 0);
        if (write_reply(tun, pkt, S.out + kHeadLen, alen)) S.stats.local++;
        return 0;
    }
    if (r != ZV_DNS_FORWARD) {
        drop("malformed query");
        return 0;
    }
    char name[ZV_DNS_NAME_TEXT_MAX + 2];
    const int nlen = zv_dns_name_text(msg, mlen, kDnsHead, name, sizeof name);
    if (nlen < 0 || kDnsHead + static_cast<size_t>(nlen) + 4 > mlen) {
        ZV_ERR("failed to resolve domain name Message from zvsd_dns_parser");
        S.stats.dropped++;
        return 0;
    }
    const size_t qend = kDnsHead + static_cast<size_t>(nlen) + 4;
    if (ends_with(name, "in-addr.arpa") || ends_with(name, "ip6.arpa")) {
        size_t n = empty_answer(msg, qend, S.out + kHeadLen);
        if (write_reply(tun, pkt, S.out + kHeadLen, n)) S.stats.reverse++;
        return 0;
    }
    const uint16_t id = rd16(msg);
    for (const Pending *p = S.pending; p; p = p->next) {
        if (p->id == id && strcasecmp(p->name, name) == 0) {
            S.stats.duplicates++;
            return 0;
        }
    }
    // Upstream: the first forwarder (through the tunnel when it lies in the network),
    // else the machine's own DNS server.
    const uint32_t mask = zv_netmask(clt->sdwan.address.prefix);
    const uint32_t net = clt->sdwan.address.addr & mask;
    uint32_t up = 0;
    uint16_t port = 53;
    const zvsd_cfg_dnsfwd_t *fwd = clt->dnsfwd;
    bool cloud = false;
    if (fwd) {
        in_addr a{};
        char *end = nullptr;
        unsigned long pv = strtoul(fwd->port, &end, 10);
        if (inet_pton(AF_INET, fwd->server, &a) != 1 || !end || *end != '\0' || pv == 0 || pv > 65535) {
            ZV_ERR("failed to connect using remote dns server [%s:%d]\n", fwd->server, atoi(fwd->port));
            S.stats.dropped++;
            return 0;
        }
        if ((a.s_addr & mask) == net) {
            S.stats.tunneled++;
            return 1;
        }
        up = a.s_addr;
        port = static_cast<uint16_t>(pv);
        cloud = true;
    } else {
        up = local_server(net, mask);
    }
    if (!S.have_last || S.last_addr != up || S.last_port != port) {
        char t[16];
        if (cloud)
            ZV_INFO("currently using cloud DNS server [%s]\n", zv_ip_text(up, t));
        else
            ZV_INFO("currently using local DNS server [%s]\n", zv_ip_text(up, t));
        S.have_last = true;
        S.last_addr = up;
        S.last_port = port;
    }
    if (S.npending >= kPendingMax) {
        drop("too many queries waiting for the upstream");
        return 0;
    }
    if (!relay_open(up, port)) {
        char t[16];
        ZV_ERR("failed to connect using remote dns server [%s:%d]\n", zv_ip_text(up, t), port);
        S.stats.dropped++;
        return 0;
    }
    auto *p = static_cast<Pending *>(zv_calloc(1, sizeof(Pending)));
    p->id = id;
    p->start_ms = zv_tick_ms();
    zv_strlcpy(p->name, name, sizeof p->name);
    memcpy(p->head, pkt, kHeadLen);
    p->next = S.pending;
    if (S.pending) S.pending->prev = p;
    S.pending = p;
    S.npending++;
    // The query goes upstream whole (an EDNS record included), as the host sent it.
    if (send(S.relay.fd, msg, mlen, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        char t[16];
        ZV_DEBUG("dns relay to %s failed: %s\n", zv_ip_text(up, t), strerror(errno));
    } else {
        S.stats.relayed++;
    }
    return 0;
}

void zvsd_clt_dns_shutdown(void) {
    // The loop is gone by now: its nodes are freed, descriptors are ours to close.
    if (S.relay.fd >= 0) close(S.relay.fd);
    S.relay = Relay{};
    S.expiry = nullptr;
    while (S.pending) pending_free(S.pending);
    zv_dns_srv_destroy(S.srv);
    S.srv = nullptr;
    S.have_last = false;
    S.local_addr = 0;
    S.stats = zvsd_dns_stats_t{};
}

const zvsd_dns_stats_t *zvsd_clt_dns_stats(void) {
    return &S.stats;
}

unsigned zvsd_clt_dns_pending(void) {
    return S.npending;
}

void zvsd_tun_dns_install(zvsd_clt_t *clt) {
    if (!clt) return;
    zv_tun_dns_cfg_t cfg;
    cfg.enabled = clt->dns_enabled != 0;
    cfg.tun_name = clt->sdwan.tun_ifname;
    cfg.addr = clt->sdwan.address.addr;
    cfg.prefix = clt->sdwan.address.prefix;
    cfg.forwarder = clt->dnsfwd ? clt->dnsfwd->server : nullptr;
    const bool ok = zv_tun_dns_install(&cfg, &zvsd_session.tun);
    if (!cfg.enabled) return;
    if (ok)
        ZV_INFO("nftables network filtering installation completed tun_ifname:[%s] fd:[%d]\n", cfg.tun_name,
                zvsd_session.tun.fd);
    else
        ZV_ERR("nftables network filtering installation failed tun_ifname:[%s] fd:[%d]\n", cfg.tun_name,
               zvsd_session.tun.fd);
}

void zvsd_tun_dns_remove(zvsd_clt_t *clt) {
    zv_tun_dns_remove(clt ? clt->sdwan.tun_ifname : nullptr);
}
