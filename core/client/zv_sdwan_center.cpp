// Center connection and configuration push.
//
// Flow: the 1-second center timer sends a request 'Q' (version and size of the text in
// force, then the key records: the device key record, and in the acceleration library
// the acceleration key record when that key is present) until the first valid block
// arrived, then every tenth tick. The center answers with blocks 'R': block 0 is the
// descriptor (MD5, compressed flag), blocks 1..n carry 1024 bytes each. Every valid block
// is acknowledged with 'S' echoing its bytes 24..39, whatever the reassembly made of it,
// so the center can stop retransmitting. A complete, MD5-verified text of a new version
// replaces the one in force and goes to the configuration apply. A reject 'P' stops the
// loop with event code 8.
//
// Center datagrams carry no disguise prefix. Every multi-byte body field is big-endian.
#include "client/zv_sdwan_center.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "client/zv_edition.h"
#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_core.h"

namespace {

uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t get_be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Request body up to the key records (header, version, size, 8 zero bytes); each key
// record adds its 20 bytes.
constexpr int kRequestHead = ZVSD_CTR_OFF_KEY;
constexpr int kKeyRecordLen = sizeof(zvsd_key_record_t);

uint32_t block_count(uint32_t size) {
    return (size + ZVSD_CFG_BLOCK - 1) / ZVSD_CFG_BLOCK;
}

zv_event_node_t *g_tick_node;  // the 1-second center timer
uint32_t g_tick_count;         // ticks since the first configuration block

void record_free(zvsd_cfg_record_t *r) {
    if (!r) return;
    free(r->text);
    free(r);
}

zvsd_cfg_record_t *record_new(uint32_t version, uint32_t size) {
    auto *r = static_cast<zvsd_cfg_record_t *>(zv_calloc(1, sizeof(zvsd_cfg_record_t)));
    r->version = version;
    r->size = size;
    r->text = static_cast<char *>(zv_calloc(1, static_cast<size_t>(size) + ZVSD_CFG_BLOCK));
    uint32_t n = block_count(size);
    for (uint32_t i = 0; i < n; ++i) r->missing[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return r;
}

bool any_missing(const zvsd_cfg_record_t *r) {
    for (uint8_t b : r->missing)
        if (b) return true;
    return false;
}

int center_read_cb(int fd, void *user, int *events, int what) {
    if (what == ZV_EV_REMOVED) {
        // the descriptor was removed from the loop: forget it so the next request reconnects
        if (zvsd_core.wire.center_sock == fd) {
            zvsd_core.wire.center_sock = -1;
            zvsd_core.center_addr = 0;
        }
        return 0;
    }
    if (what == ZV_EV_DESTROY) return 0;
    zvsd_msg_read(fd, ZVSD_SOCK_CENTER, zvsd_core.clt);
    return 0;
}

int center_tick_cb(int fd, void *user, int *events, int what) {
    if (what == ZV_EV_DESTROY) {
        g_tick_node = nullptr;
        return 0;
    }
    zvsd_center_tick();
    return 0;
}

void close_center_sock() {
    if (zvsd_core.wire.center_sock >= 0) {
        int fd = zvsd_core.wire.center_sock;
        zvsd_core.wire.center_sock = -1;
        zvsd_core.center_addr = 0;
        // the closing form of zv_ev_del closes the descriptor itself
        if (zvsd_core.ev.handle >= 0)
            zv_ev_del(&zvsd_core.ev, fd, nullptr);
        else
            close(fd);
    }
}

}  // namespace

bool zvsd_center_connect(void) {
    zvsd_core_t &c = zvsd_core;
    uint32_t addr = zv_ev_resolve(&c.ev, c.center_host);
    if (addr == 0) return false;
    if (addr == c.center_addr && c.wire.center_sock >= 0) return true;
    close_center_sock();
    ZV_DEBUG("connect center\n");
    int fd = zv_ev_socket(static_cast<int>(SOCK_DGRAM) | static_cast<int>(ZV_SOCK_NONBLOCK));
    if (fd < 0) return false;
    int one = 1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(c.center_port);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        ZV_ERR("connect center failure: %s\n", strerror(errno));
        close(fd);
        return false;
    }
    zv_event_req_t req{};
    req.fd = fd;
    req.events = ZV_EV_READ;
    req.cb = center_read_cb;
    req.cb_flags = ZV_EV_CB_REMOVE;
    if (!zv_ev_add(&c.ev, &req)) {
        close(fd);
        return false;
    }
    c.wire.center_sock = fd;
    c.center_addr = addr;
    return true;
}

int zvsd_center_request(void) {
    if (!zvsd_center_connect()) return -1;
    uint8_t buf[kRequestHead + 2 * kKeyRecordLen + static_cast<int>(ZVSD_PREFIX_LEN)];
    uint8_t *msg = buf + ZVSD_PREFIX_LEN;
    zvsd_ctr_head_init(msg);
    auto *h = reinterpret_cast<zvsd_ctr_head_t *>(msg);
    h->type = ZVSD_T_CTR_REQUEST;
    const zvsd_cfg_record_t *cur = zvsd_core.config;
    put_be32(msg + ZVSD_CTR_OFF_VERSION, cur ? cur->version : 0);
    put_be32(msg + ZVSD_CTR_OFF_SIZE, cur ? cur->size : 0);
    memset(msg + 32, 0, 8);
    // The tunnel core always sends its device key record (its init insists on the key).
    // The acceleration library has no device key: it sends the acceleration key record
    // when its key is present, and no record without one.
    int len = kRequestHead;
    if (!zvsd_saas_edition || (zvsd_core.flags & ZVSD_F_KEY_PRESENT)) {
        memcpy(msg + len, zvsd_core.wire.key_record, kKeyRecordLen);
        len += kKeyRecordLen;
    }
    if (zvsd_saas_edition && (zvsd_core.flags & ZVSD_F_SAAS_KEY_PRESENT)) {
        memcpy(msg + len, &zvsd_core.saas_key, kKeyRecordLen);
        len += kKeyRecordLen;
    }
    h->length = static_cast<uint16_t>(len);
    int n = zvsd_send_ctr(msg, 1);
    if (n < 0 && zvsd_core.wire.center_sock >= 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        close_center_sock();  // the next request reconnects
    return n;
}

void zvsd_center_tick(void) {
    if (!(zvsd_core.flags & ZVSD_F_CONFIG_RECEIVED)) {
        zvsd_center_request();
    } else if (++g_tick_count % ZVSD_CENTER_POLL_EVERY == 0) {
        zvsd_center_request();
    }
    zvsd_expiry_tick();  // the SD-WAN and SaaS remaining times count down
}

void zvsd_center_set_handlers(void) {
    zvsd_msg_set_handler(ZVSD_T_CTR_REJECT, zvsd_center_handle_reject, "zvsd_clt_handle_reject");
    zvsd_msg_set_handler(ZVSD_T_CTR_BLOCK, zvsd_center_handle_block, "zvsd_clt_handle_cfgpush");
}

// Replaces the empty seam of the lifecycle: registers the 1-second center timer and the
// center handlers when the loop starts.
void zvsd_center_timer_start(void) {
    zvsd_center_set_handlers();
    g_tick_count = 0;
    zv_event_req_t req{};
    req.fd = -1;
    req.cb = center_tick_cb;
    req.cb_flags = ZV_EV_CB_DESTROY;
    req.period = 1;
    g_tick_node = zv_ev_add(&zvsd_core.ev, &req);
    if (!g_tick_node) ZV_ERR("create center timer failure\n");
}

void zvsd_config_free(void) {
    record_free(zvsd_core.config);
    record_free(zvsd_core.config_recv);
    zvsd_core.config = nullptr;
    zvsd_core.config_recv = nullptr;
}

int zvsd_center_handle_reject(struct zvsd_clt_s *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (!zvsd_msg_hash_ok(msg, ZVSD_FAM_CTR, "zvsd_clt_handle_reject")) return -1;
    const auto *h = reinterpret_cast<const zvsd_ctr_head_t *>(msg);
    if (h->session != zvsd_core.wire.center_session) return -1;  // another run's reject
    ZV_ERR("Your device has expired\n");
    zvsd_event(ZVSD_EV_REJECTED, nullptr);
    zv_ev_stop(&zvsd_core.ev);
    return 0;
}

int zvsd_center_handle_block(struct zvsd_clt_s *clt, uint8_t *msg, const zvsd_sockinfo_t *si) {
    if (!zvsd_msg_hash_ok(msg, ZVSD_FAM_CTR, "zvsd_clt_handle_cfgpush")) return -1;
    const auto *h = reinterpret_cast<const zvsd_ctr_head_t *>(msg);
    if (h->session != zvsd_core.wire.center_session) return -1;  // stale or foreign: dropped silently
    uint32_t len = h->length;
    if (len <= ZVSD_CTR_BLOCK_HEAD) {
        ZV_ERR("check length invalid %d\n", static_cast<int>(len) - ZVSD_CTR_BLOCK_HEAD);
        return -1;
    }
    zvsd_core.flags |= ZVSD_F_CONFIG_RECEIVED;
    zvsd_center_reassemble(msg, len);

    uint8_t buf[static_cast<int>(ZVSD_CTR_ACK_LEN) + static_cast<int>(ZVSD_PREFIX_LEN)];
    uint8_t *ack = buf + ZVSD_PREFIX_LEN;
    zvsd_ctr_head_init(ack);
    auto *ah = reinterpret_cast<zvsd_ctr_head_t *>(ack);
    ah->type = ZVSD_T_CTR_BLOCK_ACK;
    ah->length = ZVSD_CTR_ACK_LEN;
    memcpy(ack + ZVSD_CTR_HEAD_LEN, msg + ZVSD_CTR_HEAD_LEN, 16);
    if (zvsd_send_ctr(ack, 1) < 0 && zvsd_core.wire.center_sock >= 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
        errno != EINTR)
        close_center_sock();
    return 0;
}

bool zvsd_center_reassemble(const uint8_t *msg, uint32_t len) {
    zvsd_core_t &c = zvsd_core;
    uint32_t version = get_be32(msg + ZVSD_CTR_OFF_VERSION);
    uint32_t size = get_be32(msg + ZVSD_CTR_OFF_SIZE);
    uint32_t block = get_be16(msg + ZVSD_CTR_OFF_BLOCK);
    uint8_t flags = msg[ZVSD_CTR_OFF_FLAGS];
    uint32_t dlen = len - ZVSD_CTR_BLOCK_HEAD;
    const uint8_t *data = msg + ZVSD_CTR_OFF_DATA;

    ZV_INFO("receive config push\n");
    if (c.config && c.config->version == version) return false;  // already in force
    if (dlen > ZVSD_CFG_BLOCK) {
        ZV_ERR("invalid config data length\n");
        return false;
    }
    if (size > ZVSD_CFG_MAX_SIZE) {
        ZV_ERR("config file size > %d\n", ZVSD_CFG_MAX_SIZE);
        return false;
    }
    // A block of another version (or of the same version with another size, which a
    // record of that version cannot hold) starts a new reception.
    if (!c.config_recv || c.config_recv->version != version || c.config_recv->size != size) {
        record_free(c.config_recv);
        c.config_recv = record_new(version, size);
    }
    zvsd_cfg_record_t *r = c.config_recv;
    if (block > block_count(size)) {
        ZV_ERR("invalid file_block, more than the real total length\n");
        return false;
    }
    if (block == 0) {
        if (dlen < sizeof r->md5) {
            ZV_ERR("invalid config data length\n");
            return false;
        }
        r->flags |= ZVSD_CFG_F_DESCRIPTOR;
        r->compressed = flags & 1;
        memcpy(r->md5, data, sizeof r->md5);
    } else {
        uint32_t i = block - 1;
        uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
        if (!(r->missing[i / 8] & bit)) return false;  // duplicate
        memcpy(r->text + static_cast<size_t>(i) * ZVSD_CFG_BLOCK, data, dlen);
        r->missing[i / 8] &= static_cast<uint8_t>(~bit);
    }
    if (!(r->flags & ZVSD_CFG_F_DESCRIPTOR) || any_missing(r)) return false;

    uint8_t digest[16];
    zv_md5(r->text, r->size, digest);
    if (memcmp(digest, r->md5, sizeof digest) != 0) {
        ZV_ERR("receive config failed, check md5sum failure\n");
        record_free(r);
        c.config_recv = nullptr;
        return false;
    }
    if (r->compressed) ZV_ERR("cannot support gzip\n");
    // A last block longer than the text leaves bytes after it: the text ends at its size.
    memset(r->text + r->size, 0, ZVSD_CFG_BLOCK);
    record_free(c.config);
    c.config = r;
    c.config_recv = nullptr;
    zvsd_clt_config_apply(r->text);
    ZV_INFO("receive config finish, file_size = %u\n", r->size);
    return true;
}
