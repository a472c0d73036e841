// rtnetlink requests of the adapter layer. One socket per request: these calls run when
// the tunnel is opened, re-addressed or routes change, never per packet.
#include "os/linux/zv_netlink_linux.h"

#include <errno.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

namespace {

// Fits every request built here: one header, one fixed message struct and a few 32-bit attributes.
// put_attr refuses anything that would go past it.
constexpr size_t kReqSize = 512;
// Bytes per recv call. A dump reply can span several calls, and each call is walked only in whole
// messages.
constexpr size_t kRecvSize = 65536;

// A request buffer aligned for a netlink header. The header sits at the start and the fixed struct
// right after it, at NLMSG_DATA.
struct Req {
    alignas(NLMSG_ALIGNTO) uint8_t buf[kReqSize];
    nlmsghdr *h() { return reinterpret_cast<nlmsghdr *>(buf); }
    template <typename T>
    T *body() {
        return static_cast<T *>(NLMSG_DATA(h()));
    }
};

// Zeroes the whole buffer so that every field and padding byte a caller leaves alone is 0. The
// length covers the header plus T; attributes are appended after it. NLM_F_REQUEST is always set.
template <typename T>
void req_init(Req &r, uint16_t type, uint16_t flags) {
    memset(r.buf, 0, sizeof(r.buf));
    r.h()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    r.h()->nlmsg_type = type;
    r.h()->nlmsg_flags = NLM_F_REQUEST | flags;
}

// Requests are small and built only in this file; an attribute that would not fit is
// refused rather than written past the buffer.
bool put_attr(Req &r, uint16_t type, const void *data, size_t len) {
    // Appends at the aligned end of the message. For example, ifinfomsg gives nlmsg_len 16 + 16 =
    // 32, and one u32 attribute takes RTA_LENGTH(4) = 8 bytes, so nlmsg_len becomes 40.
    size_t at = NLMSG_ALIGN(r.h()->nlmsg_len);
    size_t total = RTA_LENGTH(len);
    // When this returns false, the message and its length are left as they were.
    if (at + RTA_ALIGN(total) > sizeof(r.buf)) return false;
    auto *rta = reinterpret_cast<rtattr *>(r.buf + at);
    rta->rta_type = type;
    // rta_len holds the unpadded length; the padding is counted only in nlmsg_len.
    rta->rta_len = static_cast<unsigned short>(total);
    if (len) memcpy(RTA_DATA(rta), data, len);
    r.h()->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(total));
    return true;
}

bool put_u32(Req &r, uint16_t type, uint32_t v) {
    return put_attr(r, type, &v, sizeof(v));
}

using MsgFn = void (*)(const nlmsghdr *msg, void *user);

// Sends the request and reads until the acknowledgement (or, for dumps, NLMSG_DONE).
// Every data message goes to fn. Returns 0 or a negative errno value.
int nl_talk(Req &r, MsgFn fn, void *user) {
    // A fresh socket per call, so nothing is shared between requests except the sequence counter.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -errno;
    timeval tv{2, 0};  // the kernel answers at once; never hang the loop on a lost reply
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // nl_pid 0 addresses the kernel.
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // NLM_F_DUMP is two bits (ROOT and MATCH), so both must be set. Other requests ask for an
    // acknowledgement, an NLMSG_ERROR carrying 0 on success, which is what ends the read loop; a
    // dump ends with NLMSG_DONE instead.
    bool dump = (r.h()->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    if (!dump) r.h()->nlmsg_flags |= NLM_F_ACK;
    // Counts across all calls in the process. Messages that do not carry this request's number are
    // skipped in the loop below.
    static uint32_t seq;
    r.h()->nlmsg_seq = ++seq;
    if (sendto(fd, r.buf, r.h()->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        int e = -errno;
        close(fd);
        return e;
    }
    // On the heap to keep 64 KiB off the stack.
    auto *rbuf = static_cast<uint8_t *>(malloc(kRecvSize));
    if (!rbuf) {
        close(fd);
        return -ENOMEM;
    }
    int result = 0;
    bool done = false;
    while (!done) {
        // After the receive timeout this fails with EAGAIN, which is returned as -EAGAIN.
        ssize_t n = recv(fd, rbuf, kRecvSize, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = -errno;
            break;
        }
        // An empty read means no answer will come; it is reported as -EIO rather than looping
        // forever.
        if (n == 0) {
            result = -EIO;
            break;
        }
        int len = static_cast<int>(n);
        // NLMSG_NEXT lowers len by each message's aligned size; NLMSG_OK stops at a short or
        // inconsistent header.
        for (auto *m = reinterpret_cast<nlmsghdr *>(rbuf); len > 0 && NLMSG_OK(m, static_cast<unsigned>(len));
             m = NLMSG_NEXT(m, len)) {
            if (m->nlmsg_seq != r.h()->nlmsg_seq) continue;
            if (m->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            // The error field is 0 for an acknowledgement and a negative errno value for a
            // refusal, so it is returned as it stands. A message too short to hold nlmsgerr gives
            // -EIO.
            if (m->nlmsg_type == NLMSG_ERROR) {
                if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    result = -EIO;
                } else {
                    result = static_cast<const nlmsgerr *>(NLMSG_DATA(m))->error;
                }
                done = true;
                break;
            }
            // Only data messages reach fn, never DONE or ERROR.
            if (fn) fn(m, user);
        }
    }
    free(rbuf);
    close(fd);
    return result;
}

// Attribute table of one message: tb[type] = attribute or null.
template <size_t N>
void parse_attrs(rtattr *(&tb)[N], rtattr *rta, int len) {
    // Absent attributes read as null. The nested flag is masked off so nested attributes are
    // indexed by their type. Types beyond N are ignored, and a repeated type keeps the last one.
    memset(tb, 0, sizeof(tb));
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        unsigned short type = rta->rta_type & ~NLA_F_NESTED;
        if (type < N) tb[type] = rta;
    }
}

template <typename T>
T attr_get(const rtattr *a) {
    // Gives 0 when the attribute is absent or shorter than T. memcpy avoids reading an unaligned
    // payload in place.
    T v{};
    if (a && RTA_PAYLOAD(a) >= sizeof(T)) memcpy(&v, RTA_DATA(a), sizeof(T));
    return v;
}

void attr_str(const rtattr *a, char *out, size_t size) {
    // Copies at most size - 1 bytes and always terminates the string, so an over-long name is cut
    // rather than overrun.
    out[0] = 0;
    if (!a || size == 0) return;
    size_t n = RTA_PAYLOAD(a);
    if (n >= size) n = size - 1;
    memcpy(out, RTA_DATA(a), n);
    out[n] = 0;
}

// --- links --------------------------------------------------------------------------

void parse_link(const nlmsghdr *m, zv_nl_link_t *out) {
    // Fields whose attributes are missing stay 0, and is_tun stays false for links that are not
    // tun devices.
    memset(out, 0, sizeof(*out));
    auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(m));
    out->ifindex = static_cast<uint32_t>(ifi->ifi_index);
    out->flags = ifi->ifi_flags;
    rtattr *tb[IFLA_MAX + 1];
    parse_attrs(tb, IFLA_RTA(ifi), static_cast<int>(IFLA_PAYLOAD(m)));
    attr_str(tb[IFLA_IFNAME], out->name, sizeof(out->name));
    attr_str(tb[IFLA_IFALIAS], out->alias, sizeof(out->alias));
    out->mtu = attr_get<uint32_t>(tb[IFLA_MTU]);
    out->operstate = attr_get<uint8_t>(tb[IFLA_OPERSTATE]);
    out->carrier = attr_get<uint8_t>(tb[IFLA_CARRIER]);
    // The kind and the tun data sit two levels deep: IFLA_LINKINFO, then IFLA_INFO_DATA.
    if (tb[IFLA_LINKINFO]) {
        rtattr *li[IFLA_INFO_MAX + 1];
        parse_attrs(li, static_cast<rtattr *>(RTA_DATA(tb[IFLA_LINKINFO])),
                    static_cast<int>(RTA_PAYLOAD(tb[IFLA_LINKINFO])));
        char kind[16];
        attr_str(li[IFLA_INFO_KIND], kind, sizeof(kind));
        if (strcmp(kind, "tun") == 0 && li[IFLA_INFO_DATA]) {
            rtattr *td[IFLA_TUN_MAX + 1];
            parse_attrs(td, static_cast<rtattr *>(RTA_DATA(li[IFLA_INFO_DATA])),
                        static_cast<int>(RTA_PAYLOAD(li[IFLA_INFO_DATA])));
            out->is_tun = attr_get<uint8_t>(td[IFLA_TUN_TYPE]) == 1;  // IFF_TUN
            out->tun_persist = attr_get<uint8_t>(td[IFLA_TUN_PERSIST]);
        }
    }
}

// Fills out[0..max). Links beyond max are dropped, and n counts only those stored.
struct LinkList {
    zv_nl_link_t *out;
    size_t max;
    size_t n;
};

}  // namespace

// A request for one index, so the ack path ends the read. An unknown index comes back as the
// kernel's error. The lambdas capture nothing, so they convert to MsgFn, and their state travels
// through user.
int zv_nl_link_get(uint32_t ifindex, zv_nl_link_t *out) {
    Req r;
    req_init<ifinfomsg>(r, RTM_GETLINK, 0);
    auto *ifi = r.body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    bool got = false;
    struct Ctx {
        zv_nl_link_t *out;
        bool *got;
    } ctx{out, &got};
    int rc = nl_talk(
        r,
        [](const nlmsghdr *m, void *u) {
            auto *c = static_cast<Ctx *>(u);
            if (m->nlmsg_type == RTM_NEWLINK) {
                parse_link(m, c->out);
                *c->got = true;
            }
        },
        &ctx);
    if (rc < 0) return rc;
    return got ? 0 : -ENODEV;
}

int zv_nl_link_list(zv_nl_link_t *out, size_t max) {
    Req r;
    req_init<ifinfomsg>(r, RTM_GETLINK, NLM_F_DUMP);
    r.body<ifinfomsg>()->ifi_family = AF_UNSPEC;
    LinkList ll{out, max, 0};
    int rc = nl_talk(
        r,
        [](const nlmsghdr *m, void *u) {
            auto *l = static_cast<LinkList *>(u);
            if (m->nlmsg_type == RTM_NEWLINK && l->n < l->max) parse_link(m, &l->out[l->n++]);
        },
        &ll);
    // Returns the number of links stored, or a negative errno value.
    return rc < 0 ? rc : static_cast<int>(ll.n);
}

int zv_nl_link_set_up(uint32_t ifindex, bool up) {
    Req r;
    req_init<ifinfomsg>(r, RTM_NEWLINK, 0);
    auto *ifi = r.body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    ifi->ifi_flags = up ? IFF_UP : 0;
    // ifi_change limits the change to IFF_UP; the link's other flags are untouched.
    ifi->ifi_change = IFF_UP;
    return nl_talk(r, nullptr, nullptr);
}

int zv_nl_link_set_mtu(uint32_t ifindex, unsigned mtu) {
    Req r;
    req_init<ifinfomsg>(r, RTM_NEWLINK, 0);
    auto *ifi = r.body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    put_u32(r, IFLA_MTU, mtu);
    return nl_talk(r, nullptr, nullptr);
}

// --- addresses ----------------------------------------------------------------------

namespace {

struct AddrList {
    uint32_t ifindex;
    zv_nl_addr_t *out;
    size_t max;
    size_t n;
};

// Keeps IPv4 addresses of one interface, up to max. IFA_LOCAL comes before IFA_ADDRESS because on
// a point-to-point link IFA_ADDRESS is the peer.
void collect_addr(const nlmsghdr *m, void *u) {
    auto *l = static_cast<AddrList *>(u);
    if (m->nlmsg_type != RTM_NEWADDR) return;
    auto *ifa = static_cast<ifaddrmsg *>(NLMSG_DATA(m));
    if (ifa->ifa_family != AF_INET || ifa->ifa_index != l->ifindex || l->n >= l->max) return;
    rtattr *tb[IFA_MAX + 1];
    parse_attrs(tb, IFA_RTA(ifa), static_cast<int>(IFA_PAYLOAD(m)));
    const rtattr *a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    if (!a) return;
    l->out[l->n].addr = attr_get<uint32_t>(a);
    l->out[l->n].prefix = ifa->ifa_prefixlen;
    l->n++;
}

// Sets both IFA_LOCAL and IFA_ADDRESS to the same address, so no peer is configured.
int addr_change(uint16_t type, uint16_t flags, uint32_t ifindex, uint32_t addr, unsigned prefix) {
    Req r;
    req_init<ifaddrmsg>(r, type, flags);
    auto *ifa = r.body<ifaddrmsg>();
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = static_cast<uint8_t>(prefix);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = ifindex;
    put_u32(r, IFA_LOCAL, addr);
    put_u32(r, IFA_ADDRESS, addr);
    return nl_talk(r, nullptr, nullptr);
}

}  // namespace

int zv_nl_addr_add(uint32_t ifindex, uint32_t addr, unsigned prefix) {
    // NLM_F_EXCL makes adding an address that is already present fail with -EEXIST.
    return addr_change(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifindex, addr, prefix);
}

int zv_nl_addr_list(uint32_t ifindex, zv_nl_addr_t *out, size_t max) {
    Req r;
    req_init<ifaddrmsg>(r, RTM_GETADDR, NLM_F_DUMP);
    r.body<ifaddrmsg>()->ifa_family = AF_INET;
    AddrList l{ifindex, out, max, 0};
    int rc = nl_talk(r, collect_addr, &l);
    return rc < 0 ? rc : static_cast<int>(l.n);
}

// Handles at most 64 addresses. -EADDRNOTAVAIL means the address is already gone; it is neither
// counted nor treated as an error. Any other failure stops the loop and is returned.
int zv_nl_addr_flush(uint32_t ifindex) {
    zv_nl_addr_t addrs[64];
    int n = zv_nl_addr_list(ifindex, addrs, 64);
    if (n < 0) return n;
    int deleted = 0;
    for (int i = 0; i < n; i++) {
        int rc = addr_change(RTM_DELADDR, 0, ifindex, addrs[i].addr, addrs[i].prefix);
        if (rc == 0)
            deleted++;
        else if (rc != -EADDRNOTAVAIL)
            return rc;
    }
    return deleted;
}

// --- routes -------------------------------------------------------------------------

int zv_nl_route_add(uint32_t ifindex, uint32_t dst, unsigned prefix, uint32_t gateway, uint32_t metric) {
    Req r;
    req_init<rtmsg>(r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    auto *rt = r.body<rtmsg>();
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = static_cast<uint8_t>(prefix);
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_STATIC;
    rt->rtm_type = RTN_UNICAST;
    // Without a gateway the destination is on the link itself; prefix 0 makes a default route,
    // with no RTA_DST.
    rt->rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    // The device is point-to-point: the gateway needs no resolution on the link.
    if (gateway) rt->rtm_flags = RTNH_F_ONLINK;
    if (prefix) put_u32(r, RTA_DST, dst);
    put_u32(r, RTA_OIF, ifindex);
    if (gateway) put_u32(r, RTA_GATEWAY, gateway);
    put_u32(r, RTA_PRIORITY, metric);
    return nl_talk(r, nullptr, nullptr);
}

namespace {

// RT_SCOPE_NOWHERE in a delete matches routes of any scope. Without with_metric the kernel removes
// the first route matching destination, prefix and interface, whatever its metric.
int route_del_exact(uint32_t ifindex, uint32_t dst, unsigned prefix, bool with_metric, uint32_t metric,
                    uint8_t table) {
    Req r;
    req_init<rtmsg>(r, RTM_DELROUTE, 0);
    auto *rt = r.body<rtmsg>();
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = static_cast<uint8_t>(prefix);
    rt->rtm_table = table;
    rt->rtm_scope = RT_SCOPE_NOWHERE;
    if (prefix) put_u32(r, RTA_DST, dst);
    put_u32(r, RTA_OIF, ifindex);
    if (with_metric) put_u32(r, RTA_PRIORITY, metric);
    return nl_talk(r, nullptr, nullptr);
}

struct RouteItem {
    uint32_t dst;
    uint8_t prefix;
    uint32_t metric;
};
struct RouteList {
    uint32_t ifindex;
    std::vector<RouteItem> items;
};

// Skips routes the kernel added for addresses. RTA_TABLE is read first because rtm_table is 8 bits
// and cannot name tables above 255.
void collect_route(const nlmsghdr *m, void *u) {
    auto *l = static_cast<RouteList *>(u);
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    auto *rt = static_cast<rtmsg *>(NLMSG_DATA(m));
    if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST || rt->rtm_protocol == RTPROT_KERNEL) return;
    rtattr *tb[RTA_MAX + 1];
    parse_attrs(tb, RTM_RTA(rt), static_cast<int>(RTM_PAYLOAD(m)));
    uint32_t table = tb[RTA_TABLE] ? attr_get<uint32_t>(tb[RTA_TABLE]) : rt->rtm_table;
    if (table != RT_TABLE_MAIN || attr_get<uint32_t>(tb[RTA_OIF]) != l->ifindex) return;
    l->items.push_back(
        {attr_get<uint32_t>(tb[RTA_DST]), rt->rtm_dst_len, attr_get<uint32_t>(tb[RTA_PRIORITY])});
}

}  // namespace

int zv_nl_route_del(uint32_t ifindex, uint32_t dst, unsigned prefix) {
    return route_del_exact(ifindex, dst, prefix, false, 0, RT_TABLE_MAIN);
}

// Lists first, then deletes. Each delete carries the metric, so two routes to one prefix with
// different metrics are each removed. -ESRCH means already gone; any other error stops the flush.
int zv_nl_route_flush(uint32_t ifindex) {
    Req r;
    req_init<rtmsg>(r, RTM_GETROUTE, NLM_F_DUMP);
    r.body<rtmsg>()->rtm_family = AF_INET;
    RouteList l{ifindex, {}};
    int rc = nl_talk(r, collect_route, &l);
    if (rc < 0) return rc;
    int deleted = 0;
    for (const auto &it : l.items) {
        rc = route_del_exact(ifindex, it.dst, it.prefix, true, it.metric, RT_TABLE_MAIN);
        if (rc == 0)
            deleted++;
        else if (rc != -ESRCH)
            return rc;
    }
    return deleted;
}

namespace {

struct DefaultRoute {
    bool found;
    uint32_t ifindex;
    uint32_t metric;
};

// Output interface of a route: RTA_OIF, else the first hop of RTA_MULTIPATH that names one.
uint32_t route_oif(rtattr *const *tb) {
    if (tb[RTA_OIF]) return attr_get<uint32_t>(tb[RTA_OIF]);
    const rtattr *mp = tb[RTA_MULTIPATH];
    if (!mp) return 0;
    const auto *nh = static_cast<const rtnexthop *>(RTA_DATA(mp));
    size_t left = RTA_PAYLOAD(mp);
    // Each hop must fit both the remaining payload and its own stated length before it is read.
    while (left >= sizeof(rtnexthop) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= left) {
        if (nh->rtnh_ifindex > 0) return static_cast<uint32_t>(nh->rtnh_ifindex);
        size_t step = RTNH_ALIGN(nh->rtnh_len);
        if (step >= left) break;
        left -= step;
        nh = reinterpret_cast<const rtnexthop *>(reinterpret_cast<const uint8_t *>(nh) + step);
    }
    return 0;
}

// Keeps the IPv4 default route of the main table with the lowest metric; on a tie the first seen
// stays. For example, metrics 100 and 600 pick the 100 one. A missing metric reads as 0.
void pick_default(const nlmsghdr *m, void *u) {
    auto *d = static_cast<DefaultRoute *>(u);
    if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    auto *rt = static_cast<rtmsg *>(NLMSG_DATA(m));
    if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST || rt->rtm_dst_len != 0) return;
    rtattr *tb[RTA_MAX + 1];
    parse_attrs(tb, RTM_RTA(rt), static_cast<int>(RTM_PAYLOAD(m)));
    uint32_t table = tb[RTA_TABLE] ? attr_get<uint32_t>(tb[RTA_TABLE]) : rt->rtm_table;
    if (table != RT_TABLE_MAIN) return;
    uint32_t oif = route_oif(tb);
    if (oif == 0) return;
    uint32_t metric = attr_get<uint32_t>(tb[RTA_PRIORITY]);
    if (!d->found || metric < d->metric) *d = {true, oif, metric};
}

}  // namespace

// Returns the interface index, -ENOENT when there is no default route, or the request's errno
// value.
int zv_nl_route_default_ifindex(void) {
    Req r;
    req_init<rtmsg>(r, RTM_GETROUTE, NLM_F_DUMP);
    r.body<rtmsg>()->rtm_family = AF_INET;
    DefaultRoute d{false, 0, 0};
    int rc = nl_talk(r, pick_default, &d);
    if (rc < 0) return rc;
    return d.found ? static_cast<int>(d.ifindex) : -ENOENT;
}

// --- neighbours ---------------------------------------------------------------------

namespace {

struct NeighList {
    uint32_t ifindex;
    std::vector<uint32_t> dsts;
};

// Permanent entries are left out, so only IPv4 neighbours of this interface that were learned are
// collected.
void collect_neigh(const nlmsghdr *m, void *u) {
    auto *l = static_cast<NeighList *>(u);
    if (m->nlmsg_type != RTM_NEWNEIGH) return;
    auto *nd = static_cast<ndmsg *>(NLMSG_DATA(m));
    if (nd->ndm_family != AF_INET || static_cast<uint32_t>(nd->ndm_ifindex) != l->ifindex ||
        (nd->ndm_state & NUD_PERMANENT))
        return;
    rtattr *tb[NDA_MAX + 1];
    // The attributes follow the aligned ndmsg.
    parse_attrs(tb, reinterpret_cast<rtattr *>(reinterpret_cast<uint8_t *>(nd) + NLMSG_ALIGN(sizeof(ndmsg))),
                static_cast<int>(NLMSG_PAYLOAD(m, sizeof(ndmsg))));
    if (tb[NDA_DST]) l->dsts.push_back(attr_get<uint32_t>(tb[NDA_DST]));
}

}  // namespace

int zv_nl_neigh_flush(uint32_t ifindex) {
    Req r;
    req_init<ndmsg>(r, RTM_GETNEIGH, NLM_F_DUMP);
    r.body<ndmsg>()->ndm_family = AF_INET;
    NeighList l{ifindex, {}};
    int rc = nl_talk(r, collect_neigh, &l);
    if (rc < 0) return rc;
    int deleted = 0;
    for (uint32_t dst : l.dsts) {
        Req d;
        req_init<ndmsg>(d, RTM_DELNEIGH, 0);
        auto *nd = d.body<ndmsg>();
        nd->ndm_family = AF_INET;
        nd->ndm_ifindex = static_cast<int>(ifindex);
        put_u32(d, NDA_DST, dst);
        // A failed delete is neither counted nor fatal; the result counts only entries removed.
        if (nl_talk(d, nullptr, nullptr) == 0) deleted++;
    }
    return deleted;
}
