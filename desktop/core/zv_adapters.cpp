/*
 * Finds the machine's main physical adapter, reads interface states and IPv4 addresses, and picks
 * the TUN device the engines start with. ZvReadIpv4Routes dumps the kernel's IPv4 routes over an
 * rtnetlink socket. ZvParseRouteDump and ParseRoute turn each received piece into ZvRouteRow
 * entries, and ZvPickMainAdapter takes the default route with the lowest metric; ZvMainAdapter
 * chains the two and logs failures. Interface state comes from the operstate, flags and carrier
 * files under a sysfs net folder, and the address from getifaddrs. ZvChooseAdapters picks the free
 * TUN device first, so that it can be left out of the main-adapter search.
 */
#include "zv_adapters.h"

#include "zv_engine_client.h"
#include "zv_logs.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

// Routes with a larger metric are never the main adapter's.
constexpr uint32_t kMaxMainMetric = 1000;

// Route dump: receive buffer, receive timeout and the most pieces and time one dump may take.
constexpr size_t kRecvBuffer = 32768;
// A recvmsg that waits longer than this fails with an error, and that ends the whole dump with
// false rather than retrying.
constexpr int kRecvTimeoutMs = 1000;
// Both bounds stop a dump that never sends NLMSG_DONE; reaching either one gives the "did not end
// in time" error.
constexpr int kMaxPieces = 4096;
constexpr int kDumpDeadlineMs = 3000;

// Sysfs files are a few bytes; anything longer is not what we look for.
constexpr qint64 kMaxSysfsFile = 64;

// Must be called right after the failing call, before anything else can change errno.
std::string ErrnoText(const char *what) {
    return std::string(what) + ": " + strerror(errno);
}

// Reads one 32-bit attribute payload; false when it is shorter.
bool ReadU32(const uint8_t *payload, size_t len, uint32_t *v) {
    if (len < sizeof(uint32_t)) return false;
    // The value is copied out of the byte buffer rather than read through a cast pointer.
    memcpy(v, payload, sizeof(uint32_t));
    return true;
}

// One RTM_NEWROUTE body: keeps IPv4 unicast routes of the main table. false on a malformed body.
bool ParseRoute(const uint8_t *body, size_t len, std::vector<ZvRouteRow> *out, std::string *err) {
    if (len < sizeof(rtmsg)) {
        *err = "route message too short";
        return false;
    }
    rtmsg rt;
    memcpy(&rt, body, sizeof rt);
    ZvRouteRow row;
    row.dstLen = rt.rtm_dst_len;
    // rtm_table holds only 8 bits; an RTA_TABLE attribute, when present, replaces it, so table ids
    // above 255 are seen too.
    uint32_t table = rt.rtm_table;
    size_t off = NLMSG_ALIGN(sizeof(rtmsg));
    // Every attribute is bounds-checked, even for routes that are dropped later, so one malformed
    // attribute in any route fails the whole dump.
    while (off < len) {
        if (len - off < sizeof(rtattr)) {
            *err = "route attribute header cut off";
            return false;
        }
        rtattr a;
        memcpy(&a, body + off, sizeof a);
        // rta_len also counts the attribute header, so a smaller value would make plen underflow
        // below.
        if (a.rta_len < sizeof(rtattr) || a.rta_len > len - off) {
            *err = "route attribute length out of range";
            return false;
        }
        const uint8_t *p = body + off + RTA_LENGTH(0);
        size_t plen = a.rta_len - RTA_LENGTH(0);
        bool ok = true;
        switch (a.rta_type) {
            case RTA_DST:
                ok = ReadU32(p, plen, &row.dst);
                break;
            case RTA_PRIORITY:
                ok = ReadU32(p, plen, &row.metric);
                break;
            case RTA_TABLE:
                ok = ReadU32(p, plen, &table);
                break;
            case RTA_OIF: {
                uint32_t oif = 0;
                ok = ReadU32(p, plen, &oif);
                if (ok) row.ifindex = static_cast<int>(oif);
                break;
            }
            case RTA_MULTIPATH: {
                // The first hop stands for the route.
                rtnexthop nh;
                ok = plen >= sizeof nh;
                if (ok) {
                    memcpy(&nh, p, sizeof nh);
                    ok = nh.rtnh_len >= sizeof nh && nh.rtnh_len <= plen;
                }
                // Only when no RTA_OIF came earlier; an RTA_OIF that comes after it still
                // overwrites the first hop's index.
                if (ok && row.ifindex == 0) row.ifindex = nh.rtnh_ifindex;
                break;
            }
            default:
                break;
        }
        if (!ok) {
            *err = "route attribute " + std::to_string(a.rta_type) + " malformed";
            return false;
        }
        // After the last attribute, aligning may move off past len; the loop condition then ends
        // the loop.
        off += RTA_ALIGN(a.rta_len);
    }
    // Routes of other families, types or tables are skipped with success, after their attributes
    // have been checked.
    if (rt.rtm_family != AF_INET || rt.rtm_type != RTN_UNICAST || table != RT_TABLE_MAIN) return true;
    // An RTA_OIF above INT_MAX turns negative in the cast; it is stored as 0, meaning no
    // interface.
    if (row.ifindex < 0) row.ifindex = 0;
    out->push_back(row);
    return true;
}

// Finds the folder of an interface index under a sysfs net folder; empty when none.
QString InterfaceFolder(const QString &sys_net, int ifindex) {
    QDir d(sys_net);
    for (const QString &name : d.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        QFile f(d.filePath(name + QStringLiteral("/ifindex")));
        if (!f.open(QIODevice::ReadOnly)) continue;
        bool ok = false;
        int idx = f.read(kMaxSysfsFile).trimmed().toInt(&ok);
        if (ok && idx == ifindex) return d.filePath(name);
    }
    return {};
}

// A small sysfs file, trimmed; null when it cannot be read.
QByteArray ReadSysfs(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QByteArray v = f.read(kMaxSysfsFile).trimmed();
    // Maps a null read result to an empty one, so a null return means only that the file could not
    // be opened; ZvInterfaceStateIn relies on this.
    return v.isNull() ? QByteArray("") : v;
}

}  // namespace

// ---------------------------------------------------------------- main adapter
int ZvPickMainAdapter(const std::vector<ZvRouteRow> &rows, int exclude_ifindex) {
    // Starting from kMaxMainMetric means a route qualifies only with a metric of at most 1000;
    // when none qualifies, 0 is returned.
    int best = 0;
    uint32_t best_metric = kMaxMainMetric;
    for (const ZvRouteRow &r : rows) {
        // Only default routes (destination 0, prefix 0) count, and only with a known outgoing
        // interface other than the excluded one.
        if (r.dst != 0 || r.dstLen != 0 || r.ifindex <= 0 || r.ifindex == exclude_ifindex) continue;
        // "<=": of equal metrics the later route wins.
        if (r.metric <= best_metric) {
            // Example: rows (metric 100, if 2), (metric 50, if 4), (metric 50, if 3) give 3: 50
            // replaces 100, then the equal 50 replaces interface 4.
            best_metric = r.metric;
            best = r.ifindex;
        }
    }
    return best;
}

bool ZvParseRouteDump(const void *data, size_t len, uint32_t seq, uint32_t pid, std::vector<ZvRouteRow> *out,
                      bool *done, std::string *err) {
    const auto *buf = static_cast<const uint8_t *>(data);
    size_t off = 0;
    while (off < len) {
        if (len - off < sizeof(nlmsghdr)) {
            *err = "netlink message header cut off";
            return false;
        }
        nlmsghdr h;
        memcpy(&h, buf + off, sizeof h);
        // The length covers header and body; a value below the header size or past the buffer end
        // makes the piece broken, not skippable.
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len - off) {
            *err = "netlink message length out of range";
            return false;
        }
        const uint8_t *body = buf + off + NLMSG_HDRLEN;
        size_t blen = h.nlmsg_len - NLMSG_HDRLEN;
        // Messages of another sequence or port are skipped after their length check, so only this
        // request's answers are parsed.
        if (h.nlmsg_seq == seq && h.nlmsg_pid == pid) {
            if (h.nlmsg_type == NLMSG_DONE) {
                *done = true;
                return true;
            }
            if (h.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr e;
                // Only the error code is used, so a body that holds just that int is enough.
                if (blen < sizeof e.error) {
                    *err = "netlink error message too short";
                    return false;
                }
                memcpy(&e.error, body, sizeof e.error);
                *err = std::string("route dump refused: ") + strerror(e.error < 0 ? -e.error : e.error);
                return false;
            }
            // Other message types of this request pass through without being parsed.
            if (h.nlmsg_type == RTM_NEWROUTE && !ParseRoute(body, blen, out, err)) return false;
        }
        off += NLMSG_ALIGN(h.nlmsg_len);
    }
    return true;
}

bool ZvReadIpv4Routes(std::vector<ZvRouteRow> *out, std::string *err) {
    out->clear();
    // SOCK_CLOEXEC keeps the socket out of child processes; FdCloser below closes it on every
    // return path.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        *err = ErrnoText("netlink socket");
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    timeval tv{kRecvTimeoutMs / 1000, (kRecvTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t alen = sizeof local;
    // Binding with nl_pid 0 lets the kernel assign a port id; getsockname reads it back because
    // replies are matched against it.
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &alen) != 0) {
        *err = ErrnoText("netlink bind");
        return false;
    }
    // Process-wide and atomic, so dumps started one after another, or on several threads, carry
    // different sequence numbers.
    static std::atomic<uint32_t> next_seq{1};
    const uint32_t seq = next_seq++;
    struct {
        nlmsghdr h;
        rtmsg rt;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.h.nlmsg_pid = local.nl_pid;
    req.rt.rtm_family = AF_INET;
    // ParseRoute still checks each route's table, so replies from any other table are dropped
    // there.
    req.rt.rtm_table = RT_TABLE_MAIN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A zeroed sockaddr_nl, with port id 0, addresses the kernel.
    if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof req)) {
        *err = ErrnoText("netlink send");
        return false;
    }
    std::vector<uint8_t> buf(kRecvBuffer);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDumpDeadlineMs);
    // Each pass reads one datagram, which may hold many netlink messages; an EINTR retry still
    // uses up a pass.
    for (int piece = 0; piece < kMaxPieces; ++piece) {
        if (std::chrono::steady_clock::now() > deadline) break;
        sockaddr_nl from{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = ErrnoText("netlink receive");
            return false;
        }
        // A truncated datagram would lose routes, so the dump fails instead of parsing a partial
        // piece.
        if (msg.msg_flags & MSG_TRUNC) {
            *err = "netlink message larger than the receive buffer";
            return false;
        }
        // Only the kernel answers a dump; anything else is ignored.
        if (msg.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        bool done = false;
        // Routes collect in out across pieces; out was cleared at the start, so after a false
        // return it may hold part of the table.
        if (!ZvParseRouteDump(buf.data(), static_cast<size_t>(n), seq, local.nl_pid, out, &done, err))
            return false;
        if (done) return true;
    }
    *err = "route dump did not end in time";
    return false;
}

int ZvMainAdapter(int exclude_ifindex) {
    std::vector<ZvRouteRow> rows;
    std::string err;
    // Any read failure is logged and reported as 0, the same result as a table without a default
    // route.
    if (!ZvReadIpv4Routes(&rows, &err)) {
        ZV_LOG("route table: %s", err.c_str());
        return 0;
    }
    return ZvPickMainAdapter(rows, exclude_ifindex);
}

// ---------------------------------------------------------------- interface state and address
int ZvInterfaceStateIn(const QString &sys_net, int ifindex) {
    // Indexes of 0 or below never name an interface, so no folder search is made.
    if (ifindex <= 0) return -1;
    QString dir = InterfaceFolder(sys_net, ifindex);
    if (dir.isEmpty()) return -1;
    QByteArray state = ReadSysfs(dir + QStringLiteral("/operstate"));
    if (state.isNull()) return -1;
    // The kernel's operstate words map onto the client states: up 5 operational, dormant 3
    // connecting, down 2 disconnected, notpresent 0.
    if (state == "up") return 5;
    if (state == "dormant") return 3;
    if (state == "down" || state == "lowerlayerdown") return 2;
    if (state == "notpresent") return 0;
    if (state == "unknown") {
        // Drivers without state reporting: working when up and running. The sysfs flags hold the
        // administrative flags only; whether the device runs shows in its carrier.
        bool ok = false;
        // Base 0 accepts the 0x-prefixed hex text that sysfs writes; for example, 0x1003 has
        // IFF_UP (0x1) set.
        unsigned flags = ReadSysfs(dir + QStringLiteral("/flags")).toUInt(&ok, 0);
        if (!ok || !(flags & IFF_UP)) return 2;
        bool running = (flags & IFF_RUNNING) || ReadSysfs(dir + QStringLiteral("/carrier")) == "1";
        return running ? 5 : 2;
    }
    // "testing" and anything new: unknown, as the engine service reports it.
    return -1;
}

int ZvInterfaceState(int ifindex) {
    return ZvInterfaceStateIn(QStringLiteral("/sys/class/net"), ifindex);
}

uint32_t ZvInterfaceIpv4(int ifindex) {
    if (ifindex <= 0) return 0;
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(static_cast<unsigned>(ifindex), name)) return 0;
    ifaddrs *list = nullptr;
    // Any failure up to here yields 0, the same as an interface without an IPv4 address.
    if (getifaddrs(&list) != 0) return 0;
    uint32_t addr = 0;
    size_t nlen = strlen(name);
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        // Labelled addresses ("eth0:1") belong to the interface too.
        if (strncmp(a->ifa_name, name, nlen) != 0 || (a->ifa_name[nlen] != 0 && a->ifa_name[nlen] != ':'))
            continue;
        // Example: for eth0, the entries eth0 and eth0:1 match but eth01 does not; the first match
        // in getifaddrs order wins.
        addr = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
        break;
    }
    // The list is freed on every path past getifaddrs, after addr has been copied out of it.
    freeifaddrs(list);
    return addr;
}

// ---------------------------------------------------------------- adapter choice
ZvAdapterChoice ZvChooseAdapters(const ZvAdapterSource &source) {
    ZvAdapterChoice c;
    ZvecAdapters a;
    std::string err;
    // An empty source function counts as a listing failure; err is then empty in the log.
    if (!source || !source(&a, &err)) {
        ZV_LOG("cannot list the adapters: %s", err.c_str());
        return c;
    }
    if (!a.tun_driver) {
        ZV_LOG("no tun driver");
        return c;
    }
    // Without a tun driver ok stays false; once a driver exists, ok is true even when no free
    // device is found.
    c.ok = true;
    // A device that is down and held by nobody is free; without one the engine creates its own.
    for (const ZvecTunAdapter &t : a.tun) {
        // Skips devices held by another user, devices already up and devices without a valid
        // index; only the first device that qualifies, in list order, is taken.
        if (t.in_use || t.up || t.ifindex <= 0) continue;
        c.vifIndex = t.ifindex;
        c.vifName = QString::fromStdString(t.name);
        break;
    }
    // The chosen TUN device is excluded so that its own default route cannot make it the main
    // adapter; with vifIndex 0 nothing real is excluded, since the picker skips index 0 anyway.
    c.mainIndex = ZvMainAdapter(c.vifIndex);
    ZV_LOG("the main adapter is %d", c.mainIndex);
    // mainAddr stays 0 when there is no main adapter or when it has no IPv4 address.
    if (c.mainIndex > 0) c.mainAddr = ZvInterfaceIpv4(c.mainIndex);
    return c;
}

ZvAdapterChoice ZvChooseAdapters() {
    return ZvChooseAdapters(zvec_adapters);
}
