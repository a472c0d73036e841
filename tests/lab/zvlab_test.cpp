// zvlab: lab file parsing and typed values, and the lab center answering crafted requests
// exactly as the tunnel core would see it (checked, deciphered replies).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_center.h"
#include "client/zv_sdwan_core.h"
#include "share/zv_msg.h"
#include "zvlab.h"

namespace {

TEST(LabFile, ParsesSectionsAndReportsTheLine) {
    struct Case {
        const char *text;
        bool ok;
        // The fragment is matched as a substring, so the parser may put more text around it.
        const char *err;  // part of the message
    } cases[] = {
        {"# c\n; c\n[center]\nport = 1\n[center b]\n dir = x \n", true, nullptr},
        {"[center\n", false, "line 1: unterminated section header"},
        {"port = 1\n", false, "line 1: expected `key = value` inside a section"},
        {"[center]\nport\n", false, "line 2: expected `key = value`"},
        {"[center]\n = 1\n", false, "line 2: empty key"},
        {"\n[ ]\n", false, "line 2: empty section name"},
    };
    for (auto &c : cases) {
        std::vector<zvlab::Section> s;
        std::string err;
        EXPECT_EQ(zvlab::parse_lab_text(c.text, &s, &err), c.ok) << c.text;
        if (c.err) {
            // Rows that should succeed leave err unchecked.
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        }
    }
    std::vector<zvlab::Section> s;
    std::string err;
    ASSERT_TRUE(zvlab::parse_lab_text("[center]\nport = 1\n[center b]\n dir = x \n", &s, &err));
    ASSERT_EQ(s.size(), 2u);
    // The header "[center b]" splits at the space into service "center" and instance "b", and
    // label() joins them again with one space.
    EXPECT_EQ(s[1].service, "center");
    EXPECT_EQ(s[1].instance, "b");
    EXPECT_EQ(s[1].line, 3);
    // The spaces around " dir = x " do not reach the stored key or value.
    EXPECT_EQ(s[1].str("dir"), "x");
    EXPECT_EQ(s[1].label(), "center b");
}

// num reads "0x10" as 16, returns the default 7 for a missing key, and throws BadValue for
// trailing characters ("12x") or a value above the maximum (99 > 50). flag accepts "yes" and
// throws on "maybe".
TEST(LabFile, TypedValues) {
    zvlab::Section s;
    s.service = "center";
    s.values = {{"n", "0x10"}, {"bad", "12x"}, {"big", "99"}, {"y", "yes"}, {"f", "maybe"}};
    EXPECT_EQ(s.num("n", 0, 0, 100), 16);
    EXPECT_EQ(s.num("missing", 7, 0, 100), 7);
    EXPECT_THROW(s.num("bad", 0, 0, 100), zvlab::BadValue);
    EXPECT_THROW(s.num("big", 0, 0, 50), zvlab::BadValue);
    EXPECT_TRUE(s.flag("y", false));
    EXPECT_THROW(s.flag("f", false), zvlab::BadValue);
    // The call is repeated to look at the message. If it did not throw, the EXPECT_THROW above has
    // already failed the test.
    try {
        s.num("bad", 0, 0, 100);
    } catch (const zvlab::BadValue &e) {
        EXPECT_NE(std::string(e.what()).find("`12x`"), std::string::npos) << "the message quotes the value";
    }
}

// Walks the zvlab registry for the entry named "center" and builds a new instance with its
// factory. Returns nullptr when no entry has that name.
std::unique_ptr<zvlab::Service> make_center() {
    for (auto &r : zvlab::registry())
        if (std::string(r.name) == "center") return r.factory();
    return nullptr;
}

// Binds to port 0 on loopback so the kernel picks an unused UDP port. It reads the port back with
// getsockname, then closes the socket so the center can bind that number.
uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

// Each row leaves out or garbles one setting. start must return false, and err must name the
// setting and quote the reason.
TEST(LabCenter, StartRefusesBadSettings) {
    struct Case {
        std::map<std::string, std::string> values;
        const char *err;
    } cases[] = {
        {{}, "dir: the directory"},
        {{{"dir", "/tmp"}, {"fault", "loud"}}, "fault: unknown value `loud`"},
        {{{"dir", "/tmp"}, {"deny", "abc"}}, "deny: `abc` is not 32 hexadecimal digits"},
        {{{"dir", "/tmp"}, {"bind", "1.2.3"}}, "bind: cannot parse address `1.2.3`"},
    };
    for (auto &c : cases) {
        auto svc = make_center();
        ASSERT_NE(svc, nullptr);
        zvlab::Section s;
        s.service = "center";
        s.values = c.values;
        // Every row gets a fresh port, so the failure comes from the row's own values.
        s.values["port"] = std::to_string(free_udp_port());
        std::string err;
        EXPECT_FALSE(svc->start(s, &err));
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

// A device talking to a lab center over loopback with the core's wire code.
class LabCenterLive : public ::testing::Test {
protected:
    // kKey is both the device key sent in requests and the name of the file in the center's
    // directory. kDenied goes into the deny setting. Both are 32 hex digits, as the deny check
    // requires.
    static constexpr const char *kKey = "00112233445566778899aabbccddeeff";
    static constexpr const char *kDenied = "ffeeddccbbaa99887766554433221100";

    // Writes a 2500-byte text under kKey's name in a new temporary directory. It then starts the
    // center on a free port with a 200 ms retransmit time and connects a UDP socket, so plain send
    // and recv talk to the center.
    void SetUp() override {
        char tmpl[] = "/tmp/zvlab-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        // 2500 bytes make three data blocks of 1024, 1024 and 452 bytes, which the tests below
        // expect after block 0.
        text_ = std::string(2500, 'x');
        std::ofstream(dir_ + "/" + kKey) << text_;
        port_ = free_udp_port();
        svc_ = make_center();
        zvlab::Section s;
        s.service = "center";
        s.values = {
            {"port", std::to_string(port_)}, {"dir", dir_}, {"deny", kDenied}, {"retransmit_ms", "200"}};
        std::string err;
        ASSERT_TRUE(svc_->start(s, &err)) << err;
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    void TearDown() override {
        // The service is stopped before the socket is closed and the directory removed.
        if (svc_) svc_->stop();
        close(fd_);
        std::string cmd = "rm -rf " + dir_;
        (void)system(cmd.c_str());
    }
    // A request with the key record `type` (and, when second is not 0, a second record of
    // type second with the same key bytes).
    void send_request(const char *key, uint32_t session, uint32_t version, bool corrupt = false,
                      uint32_t type = ZVSD_KEY_TYPE, uint32_t second = 0) {
        // The buffer has room for the request plus one 20-byte record. Zero initialization leaves
        // every field not set below at zero.
        uint8_t m[ZVSD_CTR_REQUEST_LEN + 20] = {};
        zvsd_ctr_head_init(m);
        auto *h = reinterpret_cast<zvsd_ctr_head_t *>(m);
        h->type = ZVSD_T_CTR_REQUEST;
        // The header length covers the second record only when one is added.
        h->length = second ? ZVSD_CTR_REQUEST_LEN + 20 : ZVSD_CTR_REQUEST_LEN;
        h->session = session;
        // Bytes 24 and 27 take the highest and lowest bytes of version. The versions used here (0
        // and 1) fit in byte 27.
        m[24] = static_cast<uint8_t>(version >> 24);
        m[27] = static_cast<uint8_t>(version);
        // The key record starts at offset 40 with a 4-byte type word, copied in host byte order.
        // The 16 key bytes decoded from 32 hex digits follow at 44.
        memcpy(m + 40, &type, 4);
        zv_hex_decode(key, 16, m + 44, 0);
        if (second) {
            // The second record at 60 has its own type word, followed at 64 by the same 16 key
            // bytes.
            memcpy(m + 60, &second, 4);
            memcpy(m + 64, m + 44, 16);
        }
        int n = zvsd_seal(m, ZVSD_FAM_CTR);
        // The bit is flipped after sealing, so the center's check fails and it must drop the
        // datagram.
        if (corrupt) m[4] ^= 1;  // the header checksum no longer matches
        ASSERT_EQ(send(fd_, m, static_cast<size_t>(n), 0), n);
    }
    // Receives one center message and opens it as the core does; empty on time-out.
    std::vector<uint8_t> receive(int ms = 1000) {
        // Waits at most ms for a datagram. The 2048-byte buffer holds a 1024-byte block with its
        // header.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        std::vector<uint8_t> b(2048);
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) return {};
        b.resize(static_cast<size_t>(n));
        // The reply is checked, opened and hash-tested in place, as the core does. Failures are
        // recorded as test failures, but the bytes are still returned.
        EXPECT_EQ(zvsd_msg_check(b.data(), b.size(), false), ZVSD_FAM_CTR);
        EXPECT_EQ(zvsd_open(b.data(), b.size(), ZVSD_FAM_CTR), 0);
        EXPECT_TRUE(zvsd_msg_hash_ok(b.data(), ZVSD_FAM_CTR, "test"));
        return b;
    }
    // Echoes bytes 24..39 of the block, which carry the version, total size and block number. The
    // center uses them to tell which block is being acknowledged.
    void ack(const std::vector<uint8_t> &block, uint32_t session) {
        uint8_t m[ZVSD_CTR_ACK_LEN] = {};
        zvsd_ctr_head_init(m);
        auto *h = reinterpret_cast<zvsd_ctr_head_t *>(m);
        h->type = ZVSD_T_CTR_BLOCK_ACK;
        h->length = ZVSD_CTR_ACK_LEN;
        h->session = session;
        memcpy(m + 24, block.data() + 24, 16);
        int n = zvsd_seal(m, ZVSD_FAM_CTR);
        ASSERT_EQ(send(fd_, m, static_cast<size_t>(n), 0), n);
    }

    std::string dir_, text_;
    uint16_t port_ = 0;
    std::unique_ptr<zvlab::Service> svc_;
    int fd_ = -1;
};

TEST_F(LabCenterLive, PushesBlocksUntilAcknowledged) {
    // Session 0xabcd is echoed in every reply checked below.
    send_request(kKey, 0xabcd, 0, /*corrupt=*/true);
    EXPECT_TRUE(receive(300).empty()) << "a request with a bad checksum is dropped";

    send_request(kKey, 0xabcd, 0);
    std::vector<uint8_t> blocks[4];
    // Filled by block number, so blocks may arrive in any order.
    std::string got(2500, '\0');
    for (int i = 0; i < 4; ++i) {
        auto b = receive();
        ASSERT_FALSE(b.empty());
        auto *h = reinterpret_cast<zvsd_ctr_head_t *>(b.data());
        EXPECT_EQ(h->type, ZVSD_T_CTR_BLOCK);
        EXPECT_EQ(h->session, 0xabcdu) << "the session value of the request is echoed";
        // Bytes 32..33 hold the block number, 26..27 the version and 30..31 the total size, each
        // with the high byte first.
        unsigned num = b[32] << 8 | b[33];
        ASSERT_LT(num, 4u);
        EXPECT_EQ(b[27] | b[26] << 8, 1) << "version 1";
        EXPECT_EQ(b[30] << 8 | b[31], 2500) << "total size";
        // Block 0 carries the MD5 of the whole text at offset 40. Block n carries text from offset
        // (n-1)*1024, so block 3 brings 452 bytes at offset 2048.
        if (num == 0) {
            uint8_t md5[16];
            zv_md5(text_.data(), text_.size(), md5);
            EXPECT_EQ(memcmp(b.data() + 40, md5, 16), 0);
        } else {
            memcpy(&got[(num - 1) * 1024], b.data() + 40, b.size() - 40);
        }
        // Kept so that ack can echo each block's own header bytes.
        blocks[num] = b;
    }
    EXPECT_EQ(got, text_);
    ack(blocks[0], 0xabcd);
    ack(blocks[1], 0xabcd);
    // blocks 2 and 3 are sent again after the retransmit time; 0 and 1 are not
    for (int i = 0; i < 2; ++i) {
        auto b = receive();
        ASSERT_FALSE(b.empty());
        unsigned num = b[32] << 8 | b[33];
        EXPECT_TRUE(num == 2 || num == 3) << num;
    }
    ack(blocks[2], 0xabcd);
    ack(blocks[3], 0xabcd);
    // Drains copies that were already in flight before the acks arrived, so the later checks see
    // only new traffic.
    while (!receive(400).empty()) {
    }
    // the device now reports version 1: nothing more is pushed
    send_request(kKey, 0xabcd, 1);
    EXPECT_TRUE(receive(500).empty());
    // a changed file is a new version, pushed without waiting for a request
    std::ofstream(dir_ + "/" + kKey) << "changed";
    auto b = receive(2000);
    ASSERT_FALSE(b.empty());
    // Byte 27 is the low byte of the version.
    EXPECT_EQ(b[27], 2) << "version 2";
}

// The SaaS library names its device by the SaaS key record alone; the device file is found
// by that key as by a device key. Other type words stay refused.
TEST_F(LabCenterLive, KeyRecordTypes) {
    // The type word this test uses for the SaaS key record.
    constexpr uint32_t kSaasKey = 0x02000002;
    struct Case {
        const char *what;
        uint32_t type, second;
        bool pushed;
    } cases[] = {
        {"SaaS key record only", kSaasKey, 0, true},
        {"device key and SaaS key records", ZVSD_KEY_TYPE, kSaasKey, true},
        {"unknown type word", 0x02000003, 0, false},
        {"zero type word", 0, 0, false},
        {"a second record that is not a SaaS key", ZVSD_KEY_TYPE, ZVSD_KEY_TYPE, false},
    };
    // Each row uses a new session value, so the reply checked belongs to that row.
    uint32_t session = 0x5a5a0000;
    for (auto &c : cases) {
        send_request(kKey, ++session, 0, false, c.type, c.second);
        // Rows that expect silence wait only 400 ms.
        auto b = receive(c.pushed ? 1000 : 400);
        if (!c.pushed) {
            EXPECT_TRUE(b.empty()) << c.what;
            continue;
        }
        ASSERT_FALSE(b.empty()) << c.what;
        auto *h = reinterpret_cast<zvsd_ctr_head_t *>(b.data());
        EXPECT_EQ(h->type, ZVSD_T_CTR_BLOCK) << c.what;
        EXPECT_EQ(h->session, session) << c.what;
        // 2500 is the size of kKey's file, so the device file was found by the key bytes whatever
        // the record type.
        EXPECT_EQ(b[30] << 8 | b[31], 2500) << c.what << ": the text of the key's device file";
        // the device reports the text in force: the push ends
        send_request(kKey, session, 1, false, c.type, c.second);
        // Drains the remaining blocks and retransmits before the next row.
        while (!receive(300).empty()) {
        }
    }
    // a SaaS key on the deny list is rejected like a device key
    send_request(kDenied, 0x99, 0, false, kSaasKey);
    auto b = receive();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(reinterpret_cast<zvsd_ctr_head_t *>(b.data())->type, ZVSD_T_CTR_REJECT);
}

// A denied key gets a reject made of the header alone, carrying the request's session.
TEST_F(LabCenterLive, RejectsDeniedDevices) {
    send_request(kDenied, 0x77, 0);
    auto b = receive();
    ASSERT_FALSE(b.empty());
    auto *h = reinterpret_cast<zvsd_ctr_head_t *>(b.data());
    EXPECT_EQ(h->type, ZVSD_T_CTR_REJECT);
    EXPECT_EQ(h->length, ZVSD_CTR_HEAD_LEN);
    EXPECT_EQ(h->session, 0x77u);
}

}  // namespace
