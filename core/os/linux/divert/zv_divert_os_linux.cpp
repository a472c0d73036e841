// Capture and injection for the packet diversion on Linux.
//
// Capture: the table "inet zarvo_divert" (flags owner: the kernel deletes it when the
// netlink socket of the nftables session that made it closes, so it goes with the process
// however that ends) holds one output chain with two rules, both matching the uplink's
// interface index only:
//   oif N meta nfproto ipv4 ip daddr != @bypass4 queue num Q bypass
//   oif N meta nfproto ipv6 queue num Q bypass
// "bypass" lets packets pass while no reader is bound to the queue. The queue itself is
// bound with the fail-open flag (packets pass when it is full), copies whole packets (up
// to one byte more than the largest packet we handle, which is how a longer one is seen)
// and is not asked for GSO packets, so the kernel segments them before queueing.
//
// Kernels built without the native queue expression have the NFQUEUE target of the xt
// compatibility layer; the rules are then sent as netlink messages built here, on the
// same socket as the table (an owned table accepts changes only from its owner's socket).
//
// Injection: a raw IPv4 socket (IPPROTO_RAW, header included) sends the packet to its
// destination; that is a local address, so the kernel delivers it over loopback, where
// the capture's rules (uplink only) never see it.
#include "zv_divert_os.h"

#include "os/linux/zv_nft_session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nf_tables_compat.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_NFQUEUE.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// libnetfilter_queue brings an older copy of the nfnetlink header, which lacks these.
#ifndef NFNL_SUBSYS_NFTABLES
#define NFNL_SUBSYS_NFTABLES 10
#endif
#ifndef NFNL_MSG_BATCH_BEGIN
#define NFNL_MSG_BATCH_BEGIN NLMSG_MIN_TYPE
#define NFNL_MSG_BATCH_END (NLMSG_MIN_TYPE + 1)
#endif

namespace {

constexpr char k_table[] = "inet zarvo_divert";
constexpr char k_table_name[] = "zarvo_divert";
constexpr char k_chain[] = "output";
constexpr char k_set[] = "bypass4";
// Room for the netlink header and the attributes around the packet in a queue message.
constexpr size_t k_msg_room = 4096;
// Queue messages read per wake-up before the stop descriptor is looked at again.
constexpr int k_batch = 64;
// Queue messages read at most when the queue is released.
constexpr int k_drain = 4096;

void put_err(char *err, size_t errlen, const char *f, ...) __attribute__((format(printf, 3, 4)));
void put_err(char *err, size_t errlen, const char *f, ...) {
    if (!err || errlen == 0) return;
    va_list ap;
    va_start(ap, f);
    vsnprintf(err, errlen, f, ap);
    va_end(ap);
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// One nftables command run: the library's result and its error output.
struct NftResult {
    int rc;
    std::string err;

    bool ok() const { return rc == 0; }
    // The first line of the error output ("Error: ...").
    std::string why() const {
        if (err.empty()) return "no error text";
        return err.substr(0, err.find('\n'));
    }
    // True when the kernel's answer was this errno (the error text names it).
    bool is(int e) const { return err.find(strerror(e)) != std::string::npos; }
};

NftResult nft_run(nft_ctx *nft, const std::string &cmd) {
    NftResult r;
    r.rc = nft_run_cmd_from_buffer(nft, cmd.c_str());
    const char *e = nft_ctx_get_error_buffer(nft);
    r.err = e ? e : "";
    nft_ctx_get_output_buffer(nft);  // empties it
    return r;
}

void set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A new nftables session (its netlink socket close-on-exec) with its errors kept in a
// buffer, and the descriptor of that socket (-1 when it cannot be told apart).
nft_ctx *nft_open(int *sock, char *err, size_t errlen) {
    std::string why;
    nft_ctx *nft = zv_nft_session_open(sock, &why);
    if (!nft) put_err(err, errlen, "%s", why.c_str());
    return nft;
}

// --- the queue rules as netlink messages, for the xt NFQUEUE target ---

void nl_batch_mark(mnl_nlmsg_batch *b, uint16_t type, uint32_t seq) {
    nlmsghdr *nlh = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(b));
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = seq;
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(NFNL_SUBSYS_NFTABLES);
    mnl_nlmsg_batch_next(b);
}

// Starts one expression of a rule; the caller puts its attributes and closes both nests.
nlattr *nl_expr_begin(nlmsghdr *nlh, const char *name, nlattr **data) {
    nlattr *elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
    mnl_attr_put_strz(nlh, NFTA_EXPR_NAME, name);
    *data = mnl_attr_nest_start(nlh, NFTA_EXPR_DATA);
    return elem;
}

void nl_expr_end(nlmsghdr *nlh, nlattr *elem, nlattr *data) {
    mnl_attr_nest_end(nlh, data);
    mnl_attr_nest_end(nlh, elem);
}

void nl_meta(nlmsghdr *nlh, uint32_t key) {
    nlattr *data;
    nlattr *e = nl_expr_begin(nlh, "meta", &data);
    mnl_attr_put_u32(nlh, NFTA_META_KEY, htonl(key));
    mnl_attr_put_u32(nlh, NFTA_META_DREG, htonl(NFT_REG_1));
    nl_expr_end(nlh, e, data);
}

void nl_cmp_eq(nlmsghdr *nlh, const void *value, size_t len) {
    nlattr *data;
    nlattr *e = nl_expr_begin(nlh, "cmp", &data);
    mnl_attr_put_u32(nlh, NFTA_CMP_SREG, htonl(NFT_REG_1));
    mnl_attr_put_u32(nlh, NFTA_CMP_OP, htonl(NFT_CMP_EQ));
    nlattr *v = mnl_attr_nest_start(nlh, NFTA_CMP_DATA);
    mnl_attr_put(nlh, NFTA_DATA_VALUE, len, value);
    mnl_attr_nest_end(nlh, v);
    nl_expr_end(nlh, e, data);
}

void nl_daddr_not_in_bypass(nlmsghdr *nlh) {
    nlattr *data;
    nlattr *e = nl_expr_begin(nlh, "payload", &data);
    mnl_attr_put_u32(nlh, NFTA_PAYLOAD_DREG, htonl(NFT_REG_1));
    mnl_attr_put_u32(nlh, NFTA_PAYLOAD_BASE, htonl(NFT_PAYLOAD_NETWORK_HEADER));
    mnl_attr_put_u32(nlh, NFTA_PAYLOAD_OFFSET, htonl(16));  // IPv4 destination
    mnl_attr_put_u32(nlh, NFTA_PAYLOAD_LEN, htonl(4));
    nl_expr_end(nlh, e, data);
    e = nl_expr_begin(nlh, "lookup", &data);
    mnl_attr_put_strz(nlh, NFTA_LOOKUP_SET, k_set);
    mnl_attr_put_u32(nlh, NFTA_LOOKUP_SREG, htonl(NFT_REG_1));
    mnl_attr_put_u32(nlh, NFTA_LOOKUP_FLAGS, htonl(NFT_LOOKUP_F_INV));
    nl_expr_end(nlh, e, data);
}

void nl_nfqueue(nlmsghdr *nlh, uint16_t queue) {
    // The target's record padded to the alignment the compatibility layer checks.
    uint8_t info[XT_ALIGN(sizeof(xt_NFQ_info_v3))] = {};
    xt_NFQ_info_v3 q = {};
    q.queuenum = queue;
    q.queues_total = 1;
    q.flags = NFQ_FLAG_BYPASS;
    memcpy(info, &q, sizeof q);
    nlattr *data;
    nlattr *e = nl_expr_begin(nlh, "target", &data);
    mnl_attr_put_strz(nlh, NFTA_TARGET_NAME, "NFQUEUE");
    mnl_attr_put_u32(nlh, NFTA_TARGET_REV, htonl(3));
    mnl_attr_put(nlh, NFTA_TARGET_INFO, sizeof info, info);
    nl_expr_end(nlh, e, data);
}

void nl_queue_rule(mnl_nlmsg_batch *b, uint32_t seq, uint32_t ifindex, uint8_t nfproto, uint16_t queue) {
    nlmsghdr *nlh = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(b));
    nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_APPEND | NLM_F_ACK;
    nlh->nlmsg_seq = seq;
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    g->nfgen_family = NFPROTO_INET;
    g->version = NFNETLINK_V0;
    g->res_id = 0;
    mnl_attr_put_strz(nlh, NFTA_RULE_TABLE, k_table_name);
    mnl_attr_put_strz(nlh, NFTA_RULE_CHAIN, k_chain);
    nlattr *list = mnl_attr_nest_start(nlh, NFTA_RULE_EXPRESSIONS);
    nl_meta(nlh, NFT_META_OIF);
    nl_cmp_eq(nlh, &ifindex, sizeof ifindex);
    nl_meta(nlh, NFT_META_NFPROTO);
    nl_cmp_eq(nlh, &nfproto, sizeof nfproto);
    if (nfproto == NFPROTO_IPV4) nl_daddr_not_in_bypass(nlh);
    nl_nfqueue(nlh, queue);
    mnl_attr_nest_end(nlh, list);
    mnl_nlmsg_batch_next(b);
}

int nl_send_compat_rules(int fd, uint32_t ifindex, uint16_t queue);

// Sends both queue rules in one transaction on the session's socket and waits for the
// kernel's answer to each. 0 added, else the negative errno (or -ETIMEDOUT). Whatever
// answers are left unread are discarded, so that libnftables' next command on the socket
// does not take them for its own.
int nl_add_compat_rules(int fd, uint32_t ifindex, uint16_t queue) {
    int rc = nl_send_compat_rules(fd, ifindex, queue);
    alignas(nlmsghdr) char junk[4096];
    for (int i = 0; i < 64 && recv(fd, junk, sizeof junk, MSG_DONTWAIT) >= 0; i++) {
    }
    return rc;
}

int nl_send_compat_rules(int fd, uint32_t ifindex, uint16_t queue) {
    alignas(nlmsghdr) char buf[8192];
    mnl_nlmsg_batch *b = mnl_nlmsg_batch_start(buf, sizeof buf);
    if (!b) return -ENOMEM;
    uint32_t seq = static_cast<uint32_t>(time(nullptr)) << 8;
    const uint32_t first = seq;
    nl_batch_mark(b, NFNL_MSG_BATCH_BEGIN, seq++);
    const uint32_t rule4 = seq++, rule6 = seq++;
    nl_queue_rule(b, rule4, ifindex, NFPROTO_IPV4, queue);
    nl_queue_rule(b, rule6, ifindex, NFPROTO_IPV6, queue);
    nl_batch_mark(b, NFNL_MSG_BATCH_END, seq++);
    size_t len = mnl_nlmsg_batch_size(b);
    ssize_t sent = send(fd, mnl_nlmsg_batch_head(b), len, 0);
    mnl_nlmsg_batch_stop(b);
    if (sent < 0) return -errno;
    if (static_cast<size_t>(sent) != len) return -EIO;
    // One acknowledgement per rule; an error for either ends the wait (the kernel then
    // undoes the whole transaction).
    bool acked4 = false, acked6 = false;
    for (int tries = 0; !(acked4 && acked6) && tries < 16; tries++) {
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, 2000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -ETIMEDOUT;
        alignas(nlmsghdr) char in[16384];
        ssize_t got = recv(fd, in, sizeof in, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return -errno;
        }
        int left = static_cast<int>(got);
        for (auto *nlh = reinterpret_cast<nlmsghdr *>(in); mnl_nlmsg_ok(nlh, left);
             nlh = mnl_nlmsg_next(nlh, &left)) {
            if (nlh->nlmsg_seq < first || nlh->nlmsg_seq >= seq) continue;  // not ours
            if (nlh->nlmsg_type != NLMSG_ERROR) continue;
            if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EBADMSG;
            const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
            if (e->error != 0) return e->error < 0 ? e->error : -e->error;
            if (nlh->nlmsg_seq == rule4) acked4 = true;
            if (nlh->nlmsg_seq == rule6) acked6 = true;
        }
    }
    return acked4 && acked6 ? 0 : -ETIMEDOUT;
}

bool is_loopback(const char *ifname) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    bool lo = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_LOOPBACK);
    close(s);
    return lo;
}

// A whole IPv4 or IPv6 packet: the version, the header length and the length the header
// states agree with what the kernel handed over.
bool whole_ip_packet(const uint8_t *p, size_t len) {
    if (len < 1) return false;
    switch (p[0] >> 4) {
        case 4: {
            if (len < 20) return false;
            size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
            size_t total = static_cast<size_t>(p[2]) << 8 | p[3];
            return ihl >= 20 && ihl <= len && total == len;
        }
        case 6: {
            if (len < 40) return false;
            size_t payload = static_cast<size_t>(p[4]) << 8 | p[5];
            return payload + 40 == len;
        }
        default:
            return false;
    }
}

}  // namespace

struct zv_capture_s {
    zv_capture_cfg_t cfg;
    uint32_t copy_range;  // bytes of each packet the kernel copies: max_packet + 1

    std::mutex nft_lock;  // the session is shared by bypass (any thread) and close
    nft_ctx *nft;
    int nft_sock;

    nfq_handle *h;
    nfq_q_handle *qh;  // null while the queue is not bound
    int fd;
    int evfd;  // stop requests
    uint8_t *buf;
    size_t buflen;

    // Set by the packet handler for the loop.
    bool oversize;
    bool draining;

    std::atomic<uint64_t> packets, dropped, passed, failures;
};

namespace {

void logf(zv_capture_t *c, int level, const char *f, ...) __attribute__((format(printf, 3, 4)));
void logf(zv_capture_t *c, int level, const char *f, ...) {
    if (!c->cfg.log) return;
    char line[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(line, sizeof line, f, ap);
    va_end(ap);
    c->cfg.log(c->cfg.log_ctx, level, line);
}

// Counts a failure and logs the first ones and then every power of two, so that a stream
// of them cannot flood the log.
void count_failure(zv_capture_t *c, const char *what) {
    uint64_t n = ++c->failures;
    if (n <= 4 || (n & (n - 1)) == 0)
        logf(c, 1, "divert capture: %s (%llu failures so far)", what, static_cast<unsigned long long>(n));
}

int on_packet(nfq_q_handle *qh, nfgenmsg *, nfq_data *nfa, void *data) {
    auto *c = static_cast<zv_capture_t *>(data);
    nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) {
        count_failure(c, "queue message without a packet id");
        return 0;
    }
    uint32_t id = ntohl(ph->packet_id);
    unsigned char *p = nullptr;
    int n = nfq_get_payload(nfa, &p);
    uint32_t verdict = NF_ACCEPT;
    bool with_packet = false;
    if (n < 0 || !p || static_cast<size_t>(n) > c->copy_range) {
        count_failure(c, "queue message without a usable packet");
    } else if (c->draining) {
        c->passed++;
    } else if (static_cast<size_t>(n) > c->cfg.max_packet) {
        c->oversize = true;
        c->passed++;
    } else if (!whole_ip_packet(p, static_cast<size_t>(n))) {
        c->passed++;
    } else {
        c->packets++;
        if (c->cfg.cb(c->cfg.ctx, p, static_cast<size_t>(n)) == ZV_DIVERT_DROP) {
            verdict = NF_DROP;
            c->dropped++;
        } else {
            with_packet = true;
        }
    }
    if (nfq_set_verdict(qh, id, verdict, with_packet ? static_cast<uint32_t>(n) : 0,
                        with_packet ? p : nullptr) < 0)
        count_failure(c, "the kernel refused a verdict");
    return 0;
}

bool bind_queue(zv_capture_t *c, char *err, size_t errlen) {
    c->qh = nfq_create_queue(c->h, c->cfg.queue_num, on_packet, c);
    if (!c->qh) {
        put_err(err, errlen, "cannot bind NFQUEUE %u: %s (another program may hold it)", c->cfg.queue_num,
                strerror(errno));
        return false;
    }
    if (nfq_set_mode(c->qh, NFQNL_COPY_PACKET, c->copy_range) < 0) {
        put_err(err, errlen, "cannot set the copy mode of NFQUEUE %u: %s", c->cfg.queue_num, strerror(errno));
        nfq_destroy_queue(c->qh);
        c->qh = nullptr;
        return false;
    }
    // Fail open when the queue is full; no GSO flag, so packets come segmented.
    if (nfq_set_queue_flags(c->qh, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0) {
        put_err(err, errlen, "cannot set NFQUEUE %u to fail open: %s", c->cfg.queue_num, strerror(errno));
        nfq_destroy_queue(c->qh);
        c->qh = nullptr;
        return false;
    }
    return true;
}

// Reads what the socket holds. While the queue is bound every packet in it is accepted
// unchanged (draining); after the unbind the messages are only discarded.
void drain(zv_capture_t *c, bool verdicts) {
    c->draining = true;
    for (int i = 0; i < k_drain; i++) {
        ssize_t r = recv(c->fd, c->buf, c->buflen, MSG_DONTWAIT | MSG_TRUNC);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != ENOBUFS) break;
        if (r <= 0 || !verdicts || static_cast<size_t>(r) > c->buflen) continue;
        nfq_handle_packet(c->h, reinterpret_cast<char *>(c->buf), static_cast<int>(r));
    }
    c->draining = false;
}

// Unbinds the queue: the rules' bypass flag then lets every packet pass. The packets still
// queued are accepted first (the kernel drops those left at the unbind).
void release_queue(zv_capture_t *c) {
    if (!c->qh) return;
    drain(c, true);
    nfq_destroy_queue(c->qh);
    c->qh = nullptr;
    drain(c, false);
}

void free_capture(zv_capture_t *c) {
    if (c->qh) nfq_destroy_queue(c->qh);
    if (c->h) nfq_close(c->h);
    if (c->nft) nft_ctx_free(c->nft);
    if (c->evfd >= 0) close(c->evfd);
    delete[] c->buf;
    delete c;
}

// The table, its bypass set and chain, then the rules (native queue expression first, the
// xt target where the kernel has no native one).
bool install_table(zv_capture_t *c, char *err, size_t errlen) {
    const std::string t = k_table;
    NftResult r = nft_run(c->nft, "create table " + t + " { flags owner; }\n" + "add set " + t + " " + k_set +
                                      " { type ipv4_addr; }\n" + "add chain " + t + " " + k_chain +
                                      " { type filter hook output priority filter; policy accept; }\n");
    if (!r.ok()) {
        if (r.is(EEXIST))
            put_err(err, errlen, "cannot add table %s: a table of that name exists (another capture?)",
                    k_table);
        else
            put_err(err, errlen, "cannot add table %s: %s", k_table, r.why().c_str());
        return false;
    }
    const unsigned ifx = c->cfg.ifindex, q = c->cfg.queue_num;
    r = nft_run(c->nft, fmt("add rule %s %s oif %u meta nfproto ipv4 ip daddr != @%s queue num %u bypass\n"
                            "add rule %s %s oif %u meta nfproto ipv6 queue num %u bypass\n",
                            k_table, k_chain, ifx, k_set, q, k_table, k_chain, ifx, q));
    if (r.ok()) return true;
    bool no_expr = r.is(ENOENT) || r.is(EOPNOTSUPP);
    std::string native = r.why();
    int rc = -ENOENT;
    if (no_expr && c->nft_sock >= 0) {
        rc = nl_add_compat_rules(c->nft_sock, ifx, static_cast<uint16_t>(q));
        if (rc == 0) {
            logf(c, 0,
                 "divert capture: no native queue expression in this kernel; using the xt NFQUEUE target");
            return true;
        }
    }
    if (!no_expr)
        put_err(err, errlen, "cannot add the queue rules to %s: %s", k_table, native.c_str());
    else if (c->nft_sock < 0)
        put_err(
            err, errlen,
            "cannot add the queue rules to %s: %s (and the session's socket for the xt target is unknown)",
            k_table, native.c_str());
    else
        put_err(err, errlen, "cannot add the queue rules to %s: %s; xt NFQUEUE target: %s", k_table,
                native.c_str(), strerror(-rc));
    nft_run(c->nft, "delete table " + t);
    return false;
}

}  // namespace

extern "C" {

zv_capture_t *zv_capture_open(const zv_capture_cfg_t *cfg, char *err, size_t errlen) {
    put_err(err, errlen, "%s", "");
    if (!cfg || !cfg->cb) {
        put_err(err, errlen, "no capture configuration or no packet callback");
        return nullptr;
    }
    char ifname[IF_NAMESIZE] = {};
    if (cfg->ifindex == 0 || !if_indextoname(cfg->ifindex, ifname)) {
        put_err(err, errlen, "no interface with index %u", cfg->ifindex);
        return nullptr;
    }
    if (is_loopback(ifname)) {
        put_err(err, errlen, "interface %s (%u) is a loopback interface; only an uplink is captured", ifname,
                cfg->ifindex);
        return nullptr;
    }
    if (cfg->max_packet < 40 || cfg->max_packet > 0xfffe) {
        put_err(err, errlen, "max_packet %zu is outside 40..65534", cfg->max_packet);
        return nullptr;
    }
    auto *c = new (std::nothrow) zv_capture_t();
    if (!c) {
        put_err(err, errlen, "out of memory");
        return nullptr;
    }
    c->cfg = *cfg;
    c->copy_range = static_cast<uint32_t>(cfg->max_packet + 1);
    c->fd = -1;
    c->nft_sock = -1;
    c->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->buflen = c->copy_range + k_msg_room;
    c->buf = new (std::nothrow) uint8_t[c->buflen];
    if (c->evfd < 0 || !c->buf) {
        put_err(err, errlen, "cannot allocate the capture: %s", c->buf ? strerror(errno) : "out of memory");
        free_capture(c);
        return nullptr;
    }
    // The queue first: when it cannot be bound no table is made.
    c->h = nfq_open();
    if (!c->h) {
        put_err(err, errlen, "cannot open an NFQUEUE session: %s", strerror(errno));
        free_capture(c);
        return nullptr;
    }
    c->fd = nfq_fd(c->h);
    set_cloexec(c->fd);
    int one = 1;
    setsockopt(c->fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    nfnl_rcvbufsiz(nfq_nfnlh(c->h), 4u << 20);
    if (!bind_queue(c, err, errlen)) {
        free_capture(c);
        return nullptr;
    }
    c->nft = nft_open(&c->nft_sock, err, errlen);
    if (!c->nft || !install_table(c, err, errlen)) {
        free_capture(c);
        return nullptr;
    }
    logf(c, 0, "divert capture: table %s queues packets leaving through %s (%u) to NFQUEUE %u", k_table,
         ifname, cfg->ifindex, cfg->queue_num);
    return c;
}

int zv_capture_run(zv_capture_t *c) {
    if (!c) return -1;
    if (!c->qh) {
        char err[256];
        if (!bind_queue(c, err, sizeof err)) {
            logf(c, 2, "divert capture: %s", err);
            return -1;
        }
    }
    c->oversize = false;
    int rc = 0;
    pollfd p[2] = {{c->fd, POLLIN, 0}, {c->evfd, POLLIN, 0}};
    for (;;) {
        p[0].revents = p[1].revents = 0;
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logf(c, 2, "divert capture: poll failed: %s", strerror(errno));
            rc = -1;
            break;
        }
        if (p[1].revents) {
            uint64_t v;
            if (read(c->evfd, &v, sizeof v) < 0) { /* already reset */
            }
            break;
        }
        for (int i = 0; i < k_batch; i++) {
            ssize_t r = recv(c->fd, c->buf, c->buflen, MSG_DONTWAIT | MSG_TRUNC);
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                if (errno == ENOBUFS) {
                    count_failure(c, "queue messages lost (socket buffer full)");
                    continue;
                }
                logf(c, 2, "divert capture: cannot read the queue: %s", strerror(errno));
                rc = -1;
                goto out;
            }
            if (static_cast<size_t>(r) > c->buflen) {
                count_failure(c, "queue message longer than the buffer");
                continue;
            }
            if (nfq_handle_packet(c->h, reinterpret_cast<char *>(c->buf), static_cast<int>(r)) < 0)
                count_failure(c, "unreadable queue message");
            if (c->oversize) {
                logf(c, 1, "divert capture: a packet longer than %zu bytes ends the capture",
                     c->cfg.max_packet);
                rc = 1;
                goto out;
            }
        }
    }
out:
    release_queue(c);
    return rc;
}

void zv_capture_stop(zv_capture_t *c) {
    if (!c) return;
    uint64_t one = 1;
    if (write(c->evfd, &one, sizeof one) < 0) { /* the counter is already set */
    }
}

void zv_capture_close(zv_capture_t *c) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> g(c->nft_lock);
        // Deleting first stops the queueing; closing the session would take the table anyway.
        NftResult r = nft_run(c->nft, std::string("delete table ") + k_table);
        if (!r.ok()) logf(c, 2, "divert capture: cannot delete table %s: %s", k_table, r.why().c_str());
    }
    release_queue(c);
    logf(c, 0, "divert capture: table %s removed, NFQUEUE %u released", k_table, c->cfg.queue_num);
    free_capture(c);
}

int zv_capture_bypass(zv_capture_t *c, uint32_t daddr_be) {
    if (!c) return -1;
    std::string cmd;
    char addr[INET_ADDRSTRLEN] = {};
    if (daddr_be == 0) {
        cmd = fmt("flush set %s %s", k_table, k_set);
    } else {
        in_addr a = {daddr_be};
        inet_ntop(AF_INET, &a, addr, sizeof addr);
        cmd = fmt("add element %s %s { %s }", k_table, k_set, addr);
    }
    std::lock_guard<std::mutex> g(c->nft_lock);
    NftResult r = nft_run(c->nft, cmd);
    if (!r.ok()) {
        logf(c, 2, "divert capture: cannot %s: %s",
             daddr_be ? "add a bypass destination" : "clear the bypass set", r.why().c_str());
        return -1;
    }
    if (daddr_be) logf(c, 0, "divert capture: %s is not captured", addr);
    return 0;
}

void zv_capture_counters(const zv_capture_t *c, zv_capture_counters_t *out) {
    if (!out) return;
    *out = {};
    if (!c) return;
    out->packets = c->packets.load();
    out->dropped = c->dropped.load();
    out->passed = c->passed.load();
    out->failures = c->failures.load();
}

const char *zv_capture_table(void) {
    return k_table;
}

struct zv_inject_s {
    int fd;
};

zv_inject_t *zv_inject_open(char *err, size_t errlen) {
    put_err(err, errlen, "%s", "");
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) {
        put_err(err, errlen, "cannot open a raw IPv4 socket: %s", strerror(errno));
        return nullptr;
    }
    auto *in = new (std::nothrow) zv_inject_t{fd};
    if (!in) {
        close(fd);
        put_err(err, errlen, "out of memory");
        return nullptr;
    }
    return in;
}

int zv_inject_inbound(zv_inject_t *in, const uint8_t *pkt, size_t len) {
    if (!in || !pkt || len < 20 || len > 0xffff || (pkt[0] >> 4) != 4) {
        errno = EINVAL;
        return -1;
    }
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    size_t total = static_cast<size_t>(pkt[2]) << 8 | pkt[3];
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    memcpy(&to.sin_addr.s_addr, pkt + 16, 4);
    if (ihl < 20 || ihl > len || total != len || to.sin_addr.s_addr == 0) {
        errno = EINVAL;
        return -1;
    }
    // Never waits: under overload a packet is lost rather than the caller's thread held.
    ssize_t n = sendto(in->fd, pkt, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) != len) {
        errno = EMSGSIZE;
        return -1;
    }
    return 0;
}

void zv_inject_close(zv_inject_t *in) {
    if (!in) return;
    close(in->fd);
    delete in;
}

}  // extern "C"
