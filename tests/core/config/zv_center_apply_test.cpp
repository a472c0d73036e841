// Center push reassembly (limits, MD5, duplicates, versions, session) and the
// configuration apply: first text, the merge's change flags row by row, failed texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_apply.h"
#include "client/zv_sdwan_center.h"
#include "client/zv_sdwan_core.h"
#include "config_log.h"

namespace {

using zvtest::LogCapture;

// A function-local static keeps every event code in arrival order; SetUp clears it.
std::vector<unsigned> &events() {
    static std::vector<unsigned> e;
    return e;
}

// Records every code, then passes the event to capture_cb, which keeps only code 4 text. One
// callback thus serves both the event counts and the log checks.
void event_cb(unsigned code, const char *text) {
    events().push_back(code);
    zvtest::capture_cb(code, text);
}

// A valid SD-WAN text; `extra` lines are appended (later keys win, later sections add).
std::string text_with(const std::string &extra = "") {
    // The base carries two POP entries, pop1.lab:7000 and pop2.lab:7001, which the merge rows
    // change or keep.
    return "[sdwan_global]\nenabled = 1\nuserid = 1001\naddress = 10.8.0.2/24\np2p_port = 30000\n"
           "[sdwan_group]\ngroupid = 7\n"
           "[server]\nforward_hosts_ext = pop1.lab,pop2.lab\nforward_ports_ext = 7000,7001\n"
           "p2pcatd_host = rdv.lab\np2pcatd_port = 7100\nreport_host = rpt.lab\nreport_port = 7200\n"
           "[sdwan_forward_dns]\naddress = 10.8.0.1@53\n" +
           extra;
}

class CoreFixture : public ::testing::Test {
protected:
    // log_ is constructed before SetUp and installs capture_cb. SetUp then replaces it with
    // event_cb, which still forwards log lines. The free calls drop any record left by an earlier
    // test.
    void SetUp() override {
        zvsd_clt_free();
        zvsd_config_free();
        zvsd_core.flags = 0;
        // Blocks and rejects must carry this session value to be taken; block() uses it by
        // default.
        zvsd_core.wire.center_session = 0x5e55;
        zvsd_core.wire.center_sock = -1;
        events().clear();
        zvtest::log_lines().clear();
        zvsd_set_report(0);
        zvsd_set_callback(event_cb);
    }
    void TearDown() override {
        zvsd_set_callback(nullptr);
        zvsd_clt_free();
        zvsd_config_free();
    }
    // The text goes through a NUL-terminated copy. The result is false when the text fails to
    // parse, as FailedTextLeavesTheRunningRecord shows.
    bool apply(const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        return zvsd_clt_config_apply(buf.data());
    }
    int count_events(unsigned code) {
        int n = 0;
        for (unsigned c : events()) n += c == code;
        return n;
    }
    LogCapture log_;
};

// ---------------------------------------------------------------------------------------
// Reassembly

class CenterPush : public CoreFixture {
protected:
    // A configuration block as the handler sees it: header in host order, body big-endian.
    std::vector<uint8_t> block(uint32_t version, uint32_t size, uint32_t number, const void *data,
                               size_t dlen, uint32_t session = 0x5e55, uint8_t flags = 0) {
        // The head is filled in host order. The body fields that follow are big-endian: version at
        // 24, total text size at 28, the block number's low 16 bits at 32 and the flags byte at
        // 34, with data from 40.
        std::vector<uint8_t> m(ZVSD_CTR_BLOCK_HEAD + dlen);
        zvsd_ctr_head_init(m.data());
        auto *h = reinterpret_cast<zvsd_ctr_head_t *>(m.data());
        h->type = ZVSD_T_CTR_BLOCK;
        h->session = session;
        h->length = static_cast<uint16_t>(m.size());
        auto be32 = [&](size_t off, uint32_t v) {
            for (int i = 0; i < 4; ++i) m[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        };
        be32(24, version);
        be32(28, size);
        m[32] = static_cast<uint8_t>(number >> 8);
        m[33] = static_cast<uint8_t>(number);
        // Flag value 1 marks the text as compressed, as
        // CompressedFlagIsReportedAndTheTextHandedOver shows.
        m[34] = flags;
        if (dlen) memcpy(m.data() + 40, data, dlen);
        return m;
    }
    // Returns the handler's result; a block with a stale session gives -1.
    int deliver(std::vector<uint8_t> m) { return zvsd_center_handle_block(nullptr, m.data(), nullptr); }
    // Pushes a whole text: descriptor first (or last), then every block.
    void push(uint32_t version, const std::string &text, bool descriptor_last = false, bool bad_md5 = false) {
        // Block 0 carries the text's 16-byte MD5 as descriptor. Data blocks are numbered from 1 in
        // 1024-byte slices, with a shorter last one. For 3000 bytes, blocks 1 and 2 hold 1024 each
        // and block 3 holds 952; k = 4 stops the loop because 3 * 1024 >= 3000.
        uint8_t md5[16];
        zv_md5(text.data(), text.size(), md5);
        // Flipping one bit makes the descriptor disagree with the blocks.
        if (bad_md5) md5[0] ^= 1;
        uint32_t size = static_cast<uint32_t>(text.size());
        if (!descriptor_last) deliver(block(version, size, 0, md5, 16));
        for (uint32_t k = 1; (k - 1) * 1024 < size; ++k) {
            size_t off = (k - 1) * 1024;
            deliver(block(version, size, k, text.data() + off, std::min<size_t>(1024, size - off)));
        }
        if (descriptor_last) deliver(block(version, size, 0, md5, 16));
    }
    // A valid text padded with comment lines to exactly `size` bytes.
    static std::string padded(size_t size) {
        std::string t = text_with();
        while (t.size() < size) {
            size_t room = size - t.size();
            // Each step adds a comment line of min(room, 1002) bytes, or a bare newline when one
            // byte is left, so the text ends at exactly size. With 5 bytes left it adds "#xxx\n".
            t += room >= 2 ? "#" + std::string(std::min<size_t>(room - 2, 1000), 'x') + "\n" : "\n";
        }
        return t;
    }
};

TEST_F(CenterPush, ExactBlockTextInEitherOrder) {
    // 1024 bytes fill exactly one data block, and the descriptor is sent after it.
    std::string t = padded(1024);
    ASSERT_EQ(t.size(), 1024u);
    push(1, t, /*descriptor_last=*/true);
    ASSERT_NE(zvsd_core.clt, nullptr);
    EXPECT_TRUE(log_.has("INFO receive config finish, file_size = 1024\n")) << log_.all();
    EXPECT_TRUE(zvsd_core.flags & ZVSD_F_CONFIG_RECEIVED);
    EXPECT_EQ(zvsd_core.config->version, 1u);
    // Event 3 comes once per merge, as MergeFlagsByChange shows, so none is raised here.
    EXPECT_EQ(count_events(3), 0) << "the first text is not a merge";
}

TEST_F(CenterPush, SizeLimits) {
    // ZVSD_CFG_MAX_SIZE is the 1048576 named in the log lines, and a text of that size still
    // loads.
    std::string max = padded(ZVSD_CFG_MAX_SIZE);
    push(7, max);
    EXPECT_TRUE(log_.has("INFO receive config finish, file_size = 1048576\n"));
    ASSERT_NE(zvsd_core.clt, nullptr);

    log_.clear();
    std::string over = padded(ZVSD_CFG_MAX_SIZE + 1);
    push(8, over);
    // Every block of the oversize push logs the error: the descriptor plus ceil(1048577 / 1024) =
    // 1025 data blocks, 1026 lines in all.
    EXPECT_EQ(log_.count("ERR config file size > 1048576\n"),
              static_cast<int>(1 + (over.size() + 1023) / 1024));
    EXPECT_FALSE(log_.has("receive config finish"));
    // The rejected version 8 leaves the applied version 7 in place.
    EXPECT_EQ(zvsd_core.config->version, 7u);
}

TEST_F(CenterPush, DropsWithTheirMessages) {
    std::string t = text_with();
    uint32_t size = static_cast<uint32_t>(t.size());
    // n is the number of data blocks, so block n + 1 lies past the end.
    uint32_t n = (size + 1023) / 1024;
    struct Case {
        const char *name;
        std::vector<uint8_t> msg;
        const char *message;
    } cases[] = {
        {"block past the end", block(2, size, n + 1, "x", 1),
         "ERR invalid file_block, more than the real total length\n"},
        {"data too long", block(2, size, 1, std::string(1025, 'a').data(), 1025),
         "ERR invalid config data length\n"},
        {"header only", block(2, size, 1, nullptr, 0), "ERR check length invalid 0\n"},
    };
    for (auto &c : cases) {
        log_.clear();
        deliver(c.msg);
        EXPECT_EQ(log_.count(c.message), 1) << c.name << "\n" << log_.all();
    }
    // a stale session value is dropped without a line and without setting the flag
    log_.clear();
    // The session value differs from the fixture's 0x5e55.
    EXPECT_EQ(deliver(block(2, size, 1, "x", 1, 0x1234)), -1);
    EXPECT_EQ(log_.all(), "");
    // a bad seed hash names the handler
    auto m = block(2, size, 1, "x", 1);
    // Flipping a bit of the head's hash field triggers the crc32 check.
    reinterpret_cast<zvsd_ctr_head_t *>(m.data())->hash ^= 1;
    deliver(m);
    EXPECT_TRUE(log_.has("DEBUG zvsd_clt_handle_cfgpush: check crc32 failure\n")) << log_.all();
    EXPECT_EQ(zvsd_core.clt, nullptr);
}

TEST_F(CenterPush, BadMd5RestartsAndSameVersionIsIgnored) {
    std::string t = text_with();
    // The whole text arrives, but its digest does not match the descriptor.
    push(3, t, false, /*bad_md5=*/true);
    EXPECT_TRUE(log_.has("ERR receive config failed, check md5sum failure\n"));
    EXPECT_EQ(zvsd_core.clt, nullptr);
    EXPECT_EQ(zvsd_core.config_recv, nullptr) << "the record is discarded";
    // The same version then loads, because the failed record was discarded.
    push(3, t);
    ASSERT_NE(zvsd_core.clt, nullptr);
    log_.clear();
    push(3, text_with("[center]\ntimestamp = 9\n"));  // same version, other content
    // The short text is one data block plus the descriptor, and each logs a push line. A version
    // already applied is not assembled again.
    EXPECT_EQ(log_.count("INFO receive config push\n"), 2);
    EXPECT_FALSE(log_.has("receive config finish"));
    // The timestamp 9 of the ignored text never reaches the record.
    EXPECT_EQ(zvsd_core.clt->center_time, 0u);
}

TEST_F(CenterPush, InterleavedVersionsDiscardEachOther) {
    std::string a = padded(3000), b = padded(2500);
    uint8_t ma[16], mb[16];
    zv_md5(a.data(), a.size(), ma);
    zv_md5(b.data(), b.size(), mb);
    // 3000 bytes make data blocks 1 to 3, holding 1024, 1024 and 952 bytes.
    deliver(block(1, 3000, 0, ma, 16));
    deliver(block(1, 3000, 1, a.data(), 1024));
    deliver(block(2, 2500, 1, b.data(), 1024));         // discards version 1
    // Version 1 now starts a fresh record, which ends up holding blocks 2 and 3 only.
    deliver(block(1, 3000, 2, a.data() + 1024, 1024));  // discards version 2
    deliver(block(1, 3000, 3, a.data() + 2048, 952));
    EXPECT_EQ(zvsd_core.clt, nullptr) << "block 1 of version 1 was lost with the restart";
    deliver(block(1, 3000, 1, a.data(), 1024));
    EXPECT_EQ(zvsd_core.clt, nullptr) << "descriptor of the new record is still missing";
    // The descriptor completes the record once block 1 is back, whatever the order.
    deliver(block(1, 3000, 0, ma, 16));
    ASSERT_NE(zvsd_core.clt, nullptr);
    // duplicates of a finished version are harmless
    deliver(block(1, 3000, 1, a.data(), 1024));
    EXPECT_EQ(zvsd_core.config->version, 1u);
}

TEST_F(CenterPush, LongLastBlockDoesNotExtendTheText) {
    std::string t = text_with();
    uint32_t size = static_cast<uint32_t>(t.size());
    // The single block carries 1024 bytes though the declared size is shorter; the digest covers
    // only the real text.
    std::string padded_block = t + std::string(1024 - t.size(), 'Z');
    uint8_t md5[16];
    zv_md5(t.data(), t.size(), md5);
    deliver(block(4, size, 0, md5, 16));
    deliver(block(4, size, 1, padded_block.data(), 1024));
    ASSERT_NE(zvsd_core.clt, nullptr);
    // The assembled text stops at the declared size, and the 'Z' padding does not extend it.
    EXPECT_EQ(strlen(zvsd_core.config->text) <= size, true);
}

TEST_F(CenterPush, CompressedFlagIsReportedAndTheTextHandedOver) {
    std::string t = text_with();
    uint8_t md5[16];
    zv_md5(t.data(), t.size(), md5);
    uint32_t size = static_cast<uint32_t>(t.size());
    // The data block comes before the descriptor, whose flags byte is 1.
    deliver(block(5, size, 1, t.data(), t.size()));
    deliver(block(5, size, 0, md5, 16, 0x5e55, /*flags=*/1));
    EXPECT_TRUE(log_.has("ERR cannot support gzip\n"));
    EXPECT_NE(zvsd_core.clt, nullptr) << "a plain text with the flag still loads";
}

TEST_F(CenterPush, RejectStopsWithEventEight) {
    std::vector<uint8_t> m(ZVSD_CTR_HEAD_LEN);
    zvsd_ctr_head_init(m.data());
    auto *h = reinterpret_cast<zvsd_ctr_head_t *>(m.data());
    h->type = ZVSD_T_CTR_REJECT;
    h->session = 0x9999;
    // A reject with a session other than 0x5e55 returns -1 and raises no event.
    EXPECT_EQ(zvsd_center_handle_reject(nullptr, m.data(), nullptr), -1) << "another run's reject";
    EXPECT_EQ(count_events(8), 0);
    h->session = 0x5e55;
    EXPECT_EQ(zvsd_center_handle_reject(nullptr, m.data(), nullptr), 0);
    EXPECT_EQ(count_events(8), 1);
    EXPECT_TRUE(log_.has("ERR Your device has expired\n"));
}

// Requests on the wire: a loopback socket plays the center.
TEST_F(CenterPush, RequestsEveryTickThenEveryTenth) {
    // A loopback socket on a kernel-chosen port plays the center, and its port goes into
    // zvsd_core.center_port.
    int center = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(center, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t al = sizeof a;
    getsockname(center, reinterpret_cast<sockaddr *>(&a), &al);
    zvsd_msg_keys_setup();
    ASSERT_TRUE(zv_ev_init(&zvsd_core.ev));
    zvsd_core.center_host = "127.0.0.1";
    zvsd_core.center_port = ntohs(a.sin_port);
    zvsd_core.wire.key.type = ZVSD_KEY_TYPE;
    // The key type and the 16-byte key 0..15 let zvsd_open below check each request against the
    // same key.
    for (int i = 0; i < 16; ++i) zvsd_core.wire.key.key[i] = static_cast<uint8_t>(i);

    auto drain = [&] {
        int n = 0;
        uint8_t b[256];
        pollfd p{center, POLLIN, 0};
        // Reads until 50 ms pass without a datagram. Each datagram must be a sealed center request
        // carrying the session and the key record unchanged.
        while (poll(&p, 1, 50) > 0) {
            ssize_t len = recv(center, b, sizeof b, 0);
            if (len <= 0) break;
            ++n;
            EXPECT_EQ(zvsd_msg_check(b, static_cast<size_t>(len), false), ZVSD_FAM_CTR);
            EXPECT_EQ(zvsd_open(b, static_cast<size_t>(len), ZVSD_FAM_CTR), 0);
            auto *h = reinterpret_cast<zvsd_ctr_head_t *>(b);
            EXPECT_EQ(h->type, ZVSD_T_CTR_REQUEST);
            EXPECT_EQ(h->length, ZVSD_CTR_REQUEST_LEN);
            EXPECT_EQ(h->session, 0x5e55u);
            EXPECT_EQ(memcmp(b + 40, zvsd_core.wire.key_record, 20), 0) << "the key record as is";
        }
        return n;
    };
    // Before ZVSD_F_CONFIG_RECEIVED is set, every tick sends a request.
    for (int i = 0; i < 3; ++i) zvsd_center_tick();
    EXPECT_EQ(drain(), 3) << "one request per tick before the first block";
    zvsd_core.flags |= ZVSD_F_CONFIG_RECEIVED;
    // With the flag set, 25 ticks send only 2 requests.
    for (int i = 0; i < 25; ++i) zvsd_center_tick();
    EXPECT_EQ(drain(), 2) << "afterwards every tenth tick";
    zv_ev_destroy(&zvsd_core.ev);
    // The center socket was opened by the ticks, so the test closes it and resets the address
    // fields.
    close(zvsd_core.wire.center_sock);
    zvsd_core.wire.center_sock = -1;
    zvsd_core.center_addr = 0;
    close(center);
}

// ---------------------------------------------------------------------------------------
// Apply and merge

class Apply : public CoreFixture {};

TEST_F(Apply, FirstTextBecomesTheRunningRecord) {
    // expires 100 and timestamp 40 give the logged timeout 100 - 40 = 60.
    ASSERT_TRUE(apply(text_with("[sdwan_global]\nexpires = 100\n[center]\ntimestamp = 40\n")));
    ASSERT_NE(zvsd_core.clt, nullptr);
    const zvsd_apply_flags_t *f = zvsd_apply_last_flags();
    // first is 1 for the text that creates the running record, and no restart or reconnect flag is
    // raised.
    EXPECT_EQ(f->first, 1);
    EXPECT_EQ(f->sdwan_restart + f->saas_restart + f->server_reconnect + f->report_reconnect, 0);
    EXPECT_TRUE(log_.has("INFO QSOCK: first or fixed initializer.\n"));
    EXPECT_TRUE(log_.has("INFO SDWAN: calc timeout = 60\n"));
    EXPECT_TRUE(log_.has("INFO disable http proxy service\n"));
    EXPECT_EQ(count_events(3), 0);
}

TEST_F(Apply, ExpiredAtStartGivesZeroRemaining) {
    // A timestamp equal to expires leaves 100 - 100 = 0 remaining.
    ASSERT_TRUE(apply(text_with("[sdwan_global]\nexpires = 100\n[center]\ntimestamp = 100\n")));
    EXPECT_TRUE(log_.has("INFO SDWAN: calc timeout = 0\n"));
    EXPECT_EQ(zvsd_expiry.sdwan_remaining, 0u);
}

TEST_F(Apply, FailedTextLeavesTheRunningRecord) {
    ASSERT_TRUE(apply(text_with("[location]\ncountry = CN\n")));
    zvsd_clt_t *before = zvsd_core.clt;
    log_.clear();
    for (const std::string &bad :
         {text_with("[sdwan_global]\nuserid = 0\n[location]\ncountry = XX\n"),
          std::string("[sdwan_global]\nenabled = 1\n\x01\x02\xff\xfe = \x80\n"), text_with().substr(0, 40)}) {
        // There are three failing texts: userid 0 (with a country that must not leak into the
        // record), a line of binary bytes, and the base cut after 40 bytes. Each returns false and
        // leaves the record pointer and its values as they were.
        EXPECT_FALSE(apply(bad));
        EXPECT_EQ(zvsd_core.clt, before);
        EXPECT_STREQ(zvsd_core.clt->country, "CN");
        EXPECT_EQ(zvsd_core.clt->sdwan.userid, 1001u);
    }
    // Each failed text gives one parse error line, and none raises a merge event.
    EXPECT_EQ(log_.count("ERR parser config failed for center sync config\n"), 3);
    EXPECT_EQ(count_events(3), 0);
}

// Each row: a change to the base text and the flags it must raise (and only those).
TEST_F(Apply, MergeFlagsByChange) {
    struct Row {
        const char *name;
        std::string extra;
        bool connected;  // the running POP table is marked connected to its second entry
        int sdwan, saas, server, report, qsock;
        const char *line;  // a log line the row must produce (or nullptr)
    } rows[] = {
        {"nothing changed, connected", "", true, 0, 0, 0, 0, 0, nullptr},
        {"nothing changed, not connected", "", false, 0, 0, 1, 0, 0,
         "INFO connect server by config change\n"},
        {"report host only", "[server]\nreport_host = rpt2.lab\n", true, 0, 0, 0, 1, 0, nullptr},
        {"report port only", "[server]\nreport_port = 7201\n", true, 0, 0, 0, 1, 0, nullptr},
        {"domain records only", "[sdwan_domain]\nrecord = lab@www@10.8.0.9@\n", true, 0, 0, 0, 0, 0, nullptr},
        {"p2p port", "[sdwan_global]\np2p_port = 30001\n", true, 1, 0, 0, 0, 0,
         "INFO logout by config change\n"},
        {"p2p host", "[sdwan_global]\np2p_host = 1.2.3.4\n", true, 1, 0, 0, 0, 0, nullptr},
        {"tunnel address", "[sdwan_global]\naddress = 10.8.0.3/24\n", true, 1, 0, 0, 0, 0, nullptr},
        {"encrypt", "[sdwan_global]\nencrypt = 1\n", true, 1, 0, 0, 0, 0, nullptr},
        {"pretend", "[sdwan_global]\npretend = 2\n", true, 1, 0, 0, 0, 0, nullptr},
        {"mtu only", "[sdwan_global]\ntun_ifmtu = 1400\n", true, 0, 0, 0, 0, 0, nullptr},
        {"user id", "[sdwan_global]\nuserid = 1002\n", true, 0, 0, 0, 0, 0, "INFO logout by userid change\n"},
        {"interface set", "[sdwan_interfaces]\nifnames = eth0\nmode = 1\n", true, 1, 0, 1, 0, 1,
         "INFO QSOCK: first or fixed initializer.\n"},
        {"connected server still listed",
         "[server]\nforward_hosts_ext = pop9.lab,pop2.lab\nforward_ports_ext = 1,7001\n", true, 0, 0, 0, 0, 0,
         nullptr},
        {"connected server dropped", "[server]\nforward_hosts_ext = pop1.lab,pop3.lab\n", true, 0, 0, 1, 0, 0,
         nullptr},
        {"connected server port changed", "[server]\nforward_ports_ext = 7000,7002\n", true, 0, 0, 1, 0, 0,
         nullptr},
        {"saas address", "[saas_global]\naddress = 10.9.0.2/24\n", true, 0, 1, 0, 0, 0, nullptr},
        {"saas host set first time", "[server]\nsaas_host = acc.lab\n", true, 0, 0, 0, 0, 0, nullptr},
        {"saas port", "[server]\nsaas_port = 9\n", true, 0, 1, 0, 0, 0, nullptr},
        {"saas limit", "[saas_global]\nlimit_saas_gp_up = 5\n", true, 0, 1, 0, 0, 0, nullptr},
        {"saas area id only", "[saas_qsock]\nareaid = 3\n", true, 0, 0, 0, 0, 0, nullptr},
    };
    // Each row starts from a freshly applied base, so the second apply is always a merge against
    // the same record.
    for (auto &r : rows) {
        zvsd_clt_free();
        ASSERT_TRUE(apply(text_with())) << r.name;
        if (r.connected) {
            // selected 1 points at the second entry, pop2.lab:7001. The rows keep, drop or re-port
            // that entry to show which changes force a reconnect. Without this mark, even an
            // unchanged text asks for one.
            zvsd_core.clt->server.fwd->flags |= ZVSD_FWD_SELECTED;
            zvsd_core.clt->server.fwd->selected = 1;
        }
        events().clear();
        log_.clear();
        ASSERT_TRUE(apply(text_with(r.extra))) << r.name;
        const zvsd_apply_flags_t *f = zvsd_apply_last_flags();
        EXPECT_EQ(f->first, 0) << r.name;
        EXPECT_EQ(f->sdwan_restart, r.sdwan) << r.name;
        EXPECT_EQ(f->saas_restart, r.saas) << r.name;
        EXPECT_EQ(f->server_reconnect, r.server) << r.name;
        EXPECT_EQ(f->report_reconnect, r.report) << r.name;
        EXPECT_EQ(f->qsock_changed, r.qsock) << r.name;
        // Every merge raises event 3 exactly once.
        EXPECT_EQ(count_events(3), 1) << r.name;
        if (r.line) {
            EXPECT_TRUE(log_.has(r.line)) << r.name << "\n" << log_.all();
        }
        // Rows that don't restart SD-WAN must not log the config-change logout.
        if (!r.sdwan) {
            EXPECT_FALSE(log_.has("logout by config change")) << r.name;
        }
    }
}

TEST_F(Apply, MergeTakesTheNewValues) {
    ASSERT_TRUE(apply(text_with("[sdwan_global]\nlimit_fwd_up = 8000\n[location]\ncountry = CN\n")));
    // SELECTED is set while selected stays 0, so the connected entry is pop1.lab at index 0.
    zvsd_core.clt->server.fwd->flags |= ZVSD_FWD_SELECTED;
    ASSERT_TRUE(
        apply(text_with("[sdwan_global]\nlimit_fwd_up = 16000\ntun_ifmtu = 1300\naddress = 10.8.0.9/16\n"
                        "[location]\ncountry = DE\n[sdwan_domain]\nrecord = z@h@1.1.1.1@\n"
                        "[server]\nforward_hosts_ext = pop1.lab,pop5.lab\n[center]\ntimestamp = 77\n")));
    zvsd_clt_t *c = zvsd_core.clt;
    EXPECT_EQ(c->sdwan.limit_fwd_up, 16000u);
    EXPECT_EQ(c->sdwan.tun_ifmtu, 1300);
    EXPECT_EQ(c->sdwan.address.prefix, 16u);
    EXPECT_STREQ(c->country, "DE");
    ASSERT_NE(c->domains, nullptr);
    EXPECT_STREQ(c->domains->zone, "z");
    EXPECT_STREQ(c->server.fwd->entry[1].host, "pop5.lab");
    // pop1.lab stays at index 0 in the new list, so both the mark and the index survive.
    EXPECT_TRUE(c->server.fwd->flags & ZVSD_FWD_SELECTED) << "still connected to pop1.lab at index 0";
    EXPECT_EQ(c->server.fwd->selected, 0);
    EXPECT_EQ(c->center_time, 77u);
}

TEST_F(Apply, NetworkMapAddsExcludedSubnets) {
    ASSERT_TRUE(
        apply(text_with("[sdwan_netmap]\nmap = 10.20.0.0/16,10.30.0.0/16\n"
                        "[sdwan_subnet_exclude]\nipmask = 172.16.0.0/12\n")));
    const zv_subnet_t *s = zvsd_core.clt->subnet_exclude;
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->next, nullptr);
    EXPECT_EQ(s->next->network, 0x0a140000u);
    EXPECT_EQ(s->next->prefix, 16u);
}

TEST_F(Apply, DisablingSdwanLogsOut) {
    ASSERT_TRUE(apply(text_with()));
    log_.clear();
    ASSERT_TRUE(apply(text_with("[sdwan_global]\nenabled = 0\n")));
    // Turning enabled off counts as an SD-WAN restart and logs the logout.
    EXPECT_EQ(zvsd_apply_last_flags()->sdwan_restart, 1);
    EXPECT_TRUE(log_.has("INFO logout by config change\n"));
    EXPECT_EQ(zvsd_core.clt->sdwan.enabled, 0);
}

TEST_F(Apply, HttpProxySwitch) {
    ASSERT_TRUE(apply(text_with("[sdwan_http_proxy]\nenabled = 1\nhash = a\nconfig = {}\n")));
    EXPECT_TRUE(log_.has("INFO enable http proxy service\n"));
    log_.clear();
    ASSERT_TRUE(apply(text_with("[sdwan_http_proxy]\nenabled = 0\nhash = b\n")));
    EXPECT_TRUE(log_.has("INFO disable http proxy service\n"));
    // The new hash replaces the old one even though the service is being turned off.
    EXPECT_STREQ(zvsd_core.clt->httpproxy->hash, "b");
}

}  // namespace
