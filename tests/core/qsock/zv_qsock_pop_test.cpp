// The lab POP and the queue ports: data on queue port i is taken only from a logged-in member
// that declared more than i queue sockets and whose header names queue i as the sender's;
// the main port takes only data naming the main socket. Members are built from the core's
// wire code on loopback; the POP runs in this process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "share/zv_hash.h"
#include "share/zv_msg.h"
#include "zvlab.h"

namespace {

constexpr uint32_t kUid = 4101;

uint16_t free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

int connected(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void seal_send(int fd, uint8_t *buf, zvsd_family_t fam) {
    zvsd_disguise_write(buf, 0);
    int n = zvsd_seal(buf + ZVSD_PREFIX_LEN, fam);
    ASSERT_GT(n, 0);
    ASSERT_EQ(ZVSD_PREFIX_LEN + n, send(fd, buf, ZVSD_PREFIX_LEN + static_cast<size_t>(n), 0));
}

class QsockPop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zvsd_msg_keys_setup(); }
    void SetUp() override {
        // the queue ports follow the POP port: retry until a port with free successors is found
        for (int tries = 0; tries < 20 && !started_; tries++) {
            port_ = free_port(SOCK_DGRAM);
            if (port_ > 65000) continue;
            control_ = free_port(SOCK_STREAM);
            for (auto &r : zvlab::registry())
                if (std::string(r.name) == "pop") svc_ = r.factory();
            ASSERT_NE(nullptr, svc_);
            zvlab::Section s;
            s.service = "pop";
            s.values["port"] = std::to_string(port_);
            s.values["control"] = std::to_string(control_);
            s.values["queues"] = "2";
            std::string err;
            started_ = svc_->start(s, &err);
        }
        ASSERT_TRUE(started_);
    }
    void TearDown() override {
        if (started_) svc_->stop();
    }

    std::string field(const std::string &key) const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(control_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            std::string l = "state " + std::to_string(kUid) + "\n";
            (void)::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
            char b[1024];
            for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) out.append(b, static_cast<size_t>(n));
        }
        close(fd);
        std::istringstream in(out);
        for (std::string w; in >> w;)
            if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
        return "";
    }
    // Polls until the field reaches the value (the POP runs on its own thread).
    bool reaches(const std::string &key, const std::string &want) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
            if (field(key) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // A login declaring `queues` queue sockets, on the main socket.
    void log_in(int fd, uint8_t queues) {
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_MSG_HEAD_LEN];
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        zvsd_msg_head_init(m, 0, kUid);
        auto *h = reinterpret_cast<zvsd_msg_head_t *>(m);
        h->type = ZVSD_T_LOGIN;
        h->arg0 = queues;
        seal_send(fd, buf, ZVSD_FAM_MSG);
    }
    // Tunnel data from the member to user 999 with the given queue nibbles.
    void data(int fd, uint8_t nibbles, uint32_t src = kUid) {
        uint8_t buf[ZVSD_PREFIX_LEN + ZVSD_FWD_HEAD_LEN + 64] = {};
        uint8_t *m = buf + ZVSD_PREFIX_LEN;
        zvsd_fwd_head_init(m, ZVSD_T_DATA, src, 999, 0, 24);
        reinterpret_cast<zvsd_fwd_head_t *>(m)->queues = nibbles;
        seal_send(fd, buf, ZVSD_FAM_FWD);
    }

    std::unique_ptr<zvlab::Service> svc_;
    bool started_ = false;
    uint16_t port_ = 0, control_ = 0;
};

TEST_F(QsockPop, QueuePortsTakeOnlyTheQueueTheMemberDeclaredAndNamed) {
    int main_fd = connected(port_), q0 = connected(static_cast<uint16_t>(port_ + 1)),
        q1 = connected(static_cast<uint16_t>(port_ + 2));
    ASSERT_GE(main_fd, 0);
    ASSERT_GE(q0, 0);
    ASSERT_GE(q1, 0);
    // before any login: nothing is learnt about the user
    data(q0, 0x01);
    // (the POP reads its main port first: the login must not overtake that datagram)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log_in(main_fd, 1);
    ASSERT_TRUE(reaches("logged_in", "1"));
    EXPECT_EQ("1", field("queues"));
    EXPECT_EQ("0", field("queue"));

    struct Step {
        const char *name;
        int fd;
        uint8_t nibbles;
        const char *queue_msgs, *dropped, *queue_in;
    };
    // Every accepted datagram is then dropped as well: user 999 is nobody.
    const Step steps[] = {
        {"queue 0 naming queue 1", q0, 0x02, "1", "1", "0,0,0,0,0,0,0,0"},
        {"queue 1, not declared", q1, 0x02, "2", "2", "0,0,0,0,0,0,0,0"},
        {"queue 0 naming the main socket", q0, 0x00, "3", "3", "0,0,0,0,0,0,0,0"},
        {"queue 0 naming queue 0", q0, 0x21, "4", "4", "1,0,0,0,0,0,0,0"},
        {"main port naming queue 0", main_fd, 0x01, "4", "5", "1,0,0,0,0,0,0,0"},
        {"main port naming the main socket", main_fd, 0x20, "4", "6", "1,0,0,0,0,0,0,0"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        data(s.fd, s.nibbles);
        EXPECT_TRUE(reaches("dropped", s.dropped)) << field("dropped");
        EXPECT_EQ(s.queue_msgs, field("queue"));
        EXPECT_EQ(s.queue_in, field("queue_in"));
    }
    // another user's id on the member's queue socket: not counted for the member
    data(q0, 0x01, 4999);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("4", field("queue"));
    close(main_fd);
    close(q0);
    close(q1);
}

}  // namespace
