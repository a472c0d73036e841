// The session against the lab POP (zvlab) on 127.0.0.1: the core's session code drives
// login, keepalives, logout and the forced logoff tick by tick, and the POP's control port
// shows what the POP made of it. Also checks that the POP drops what a receiver must drop
// and listens on its queue ports. Needs no root: no adapter is opened.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_utils.h"
#include "client/zv_sdwan_core.h"
#include "client/zv_sdwan_session.h"
#include "share/zv_msg.h"

#ifndef ZVLAB_PATH
#error "ZVLAB_PATH names the zvlab program"
#endif

namespace {

// The user id the lab POP admits through its users list and the client logs in as; field() reads
// the POP's state for this user, and the sealed-login check below uses kUid + 1 as a user the POP
// does not list.
constexpr uint32_t kUid = 1001;

// Binds port 0 on loopback so the kernel picks a port, reads the choice back with getsockname and
// closes the socket; type picks UDP for the POP port and TCP for the control port.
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

// Returns the whole file as a string; a file that does not exist yet, such as the log before zvlab
// writes it, gives an empty string.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Function-local static shared by every test and by the callback; SetUp clears it, so counts cover
// one test only.
std::vector<unsigned> &events() {
    static std::vector<unsigned> e;
    return e;
}
// Registered through zvsd_set_callback in SetUp; keeps the event code and drops the text.
void on_event(unsigned code, const char *) {
    events().push_back(code);
}
int count_events(unsigned code) {
    int n = 0;
    for (unsigned c : events()) n += c == code;
    return n;
}

// One zvlab process with a single POP for the whole suite.
class LabPop : public ::testing::Test {
protected:
    // Child pid of zvlab, shared by the whole suite; stays -1 if fork was never reached, and SetUp
    // then fails each test.
    static inline pid_t pid_ = -1;
    // port_ is the POP's UDP port, control_ its TCP control port; both come from free_port before
    // zvlab starts.
    static inline uint16_t port_ = 0, control_ = 0;
    // dir_ is the temporary directory holding lab.ini and the log; log_ receives zvlab's stdout
    // and stderr.
    static inline std::string dir_, log_;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/zv-session-lab.XXXXXX";
        dir_ = mkdtemp(tmpl);
        log_ = dir_ + "/zvlab.log";
        // the queue ports follow the POP port: find a port with two free successors
        for (int tries = 0; tries < 20; tries++) {
            // Only the range is checked: a port under 65000 keeps port + 1 and port + 2, the two
            // queue ports of queues = 2, inside 16 bits; after 20 tries the last port drawn is
            // kept.
            port_ = free_port(SOCK_DGRAM);
            if (port_ < 65000) break;
        }
        control_ = free_port(SOCK_STREAM);
        // One POP section; its port, queue count, control port and admitted user must agree with
        // the client configuration in SetUp and with the queue-port checks in the last test.
        std::ofstream(dir_ + "/lab.ini")
            << "[pop one]\nbind = 127.0.0.1\nport = " << port_ << "\nqueues = 2\ncontrol = " << control_
            << "\nusers = " << kUid << "\n";
        pid_ = fork();
        if (pid_ == 0) {
            FILE *f = fopen(log_.c_str(), "w");
            // Both output streams go to the log, because the ready check and lab_logged read
            // zvlab's messages from there.
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
            // _exit(127) runs only if execl fails, and ends the child without running the test
            // framework's exit handlers.
            execl(ZVLAB_PATH, "zvlab", (dir_ + "/lab.ini").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Waits up to 100 × 50 ms = 5 s for the ready line; if it never comes, each test's SetUp
        // fails and prints the log.
        for (int i = 0; i < 100 && read_file(log_).find("zvlab ready") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGTERM, then waitpid reaps the child, so it is not left running after the suite.
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        // With ZV_KEEP_LAB_LOG set the directory stays and its log path is printed; otherwise it
        // is removed with rm -rf.
        if (getenv("ZV_KEEP_LAB_LOG"))
            fprintf(stderr, "lab log kept in %s\n", log_.c_str());
        else if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }

    // One command on the control port.
    static std::string ctl(const std::string &command) {
        // Returns "connect failed" when nothing listens; otherwise sends the command with a
        // newline and collects the reply.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(control_);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return "connect failed";
        }
        std::string line = command + "\n";
        if (send(fd, line.data(), line.size(), 0) < 0) line.clear();
        std::string out;
        char buf[512];
        pollfd p{fd, POLLIN, 0};
        ssize_t n;
        // Reads until the POP closes the connection or 2000 ms pass with nothing to read, so a
        // reply of several segments is joined into one string.
        while (poll(&p, 1, 2000) > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }
    // Splits the state reply at whitespace and returns what follows "name=" in the first word with
    // that prefix; for a reply "logged_in=1 token=42", field("token") gives "42". Returns an empty
    // string if no word matches.
    static std::string field(const std::string &name) {
        std::istringstream in(ctl("state " + std::to_string(kUid)));
        for (std::string w; in >> w;)
            if (w.rfind(name + "=", 0) == 0) return w.substr(name.size() + 1);
        return "";
    }
    // Waits until the lab log holds text (count times).
    static bool lab_logged(const std::string &text, int count = 1) {
        // Polls for up to 40 × 50 ms = 2 s. Occurrences are counted over the whole log, which
        // grows across the suite, so count lets a caller wait for the second copy of a line an
        // earlier step already produced.
        for (int i = 0; i < 40; i++) {
            std::string s = read_file(log_);
            int n = 0;
            for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
            if (n >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Rebuilds the core state for each test: message keys, handlers, a fresh event loop, a reset
    // session, a zero token, an empty event list and report level 2.
    void SetUp() override {
        ASSERT_GT(pid_, 0);
        ASSERT_NE(std::string::npos, read_file(log_).find("zvlab ready")) << read_file(log_);
        zvsd_msg_keys_setup();
        zvsd_session_set_handlers();
        zvsd_core.ev = ZV_EVENT_INITIALIZER;
        ASSERT_EQ(1, zv_ev_init(&zvsd_core.ev));
        zvsd_session_reset();
        zvsd_core.wire.session_token = 0;
        events().clear();
        zvsd_set_report(2);
        zvsd_set_callback(on_event);
        // The POP outlives single tests, so its silent and loss switches are reset here in case an
        // earlier test left them on.
        ctl("silent 0");
        ctl("loss 0");
        std::string text =
            "[sdwan_global]\nenabled = 1\nuserid = " + std::to_string(kUid) +
            "\naddress = 10.8.0.2/24\npretend = 4\n[sdwan_group]\ngroupid = 7\n"
            "[server]\nforward_hosts_ext = 127.0.0.1\nforward_ports_ext = " +
            std::to_string(port_) +
            "\np2pcatd_host = 127.0.0.1\np2pcatd_port = 9\nreport_host = 127.0.0.1\nreport_port = 9\n";
        // The loader takes a mutable NUL-terminated buffer, hence the copy with an appended 0.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        clt_ = zvsd_clt_new();
        ASSERT_TRUE(zvsd_clt_config_load(buf.data(), clt_));
        // The session code reaches the client through zvsd_core.clt, so it is set before any tick
        // runs.
        zvsd_core.clt = clt_;
    }
    void TearDown() override {
        // Sockets are closed before the client is freed and the loop destroyed, the reverse of the
        // order they were set up in.
        zvsd_session_close_main(clt_);
        zvsd_session_close_probes(clt_);
        zvsd_clt_free();
        zv_ev_destroy(&zvsd_core.ev);
        zvsd_core.ev = ZV_EVENT_INITIALIZER;
        zvsd_session_reset();
        zvsd_set_callback(nullptr);
    }

    // Dispatches what arrives on the main socket within wait_ms.
    void pump(int wait_ms = 300) {
        // Polls in 20 ms slices and dispatches each readable datagram, running until wait_ms has
        // passed even after a reply has been handled.
        pollfd p{clt_->main_sock, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (poll(&p, 1, 20) > 0) zvsd_msg_read(clt_->main_sock, ZVSD_SOCK_SERVER, clt_);
        }
    }
    void log_in() {
        // With one POP the select tick opens the main socket at once; the keepalive tick then
        // sends the login, and pump lets the acknowledgement arrive.
        zvsd_clt_select_tick(clt_);
        ASSERT_GE(clt_->main_sock, 0);
        zvsd_clt_keepalive_tick(clt_, false);
        pump();
        ASSERT_EQ(1, zvsd_session_login_state());
    }

    zvsd_clt_t *clt_ = nullptr;
};

// pretend 4 comes from the client configuration, and queues 0 because the client opened no queue
// sockets.
TEST_F(LabPop, LoginKeepaliveAndLogout) {
    log_in();
    EXPECT_EQ(1, count_events(ZVSD_EV_LOGIN));
    EXPECT_EQ("1", field("logged_in"));
    EXPECT_EQ(std::to_string(zvsd_core.wire.session_token), field("token")) << "the token of the acknowledgement";
    EXPECT_EQ("4", field("pretend"));
    EXPECT_EQ("0", field("queues"));

    // POP counters persist across the suite, so the count is read first and compared as a
    // difference: five answered keepalives raise it by exactly five.
    int kept = std::stoi(field("keepalives"));
    for (int i = 0; i < 5; i++) {
        zvsd_clt_keepalive_tick(clt_, false);
        pump(150);
        EXPECT_EQ(0, zvsd_session.keep_miss) << "keepalive " << i << " answered";
    }
    EXPECT_EQ(std::to_string(kept + 5), field("keepalives"));

    std::string before = field("logouts");
    zvsd_clt_logout(clt_, 1);
    // The log line can match an earlier test's logout as well, since lab_logged counts over the
    // whole suite log.
    EXPECT_TRUE(lab_logged("drop logout from 127.0.0.1")) << "the second copy finds no session";
    EXPECT_EQ(std::to_string(std::stoi(before) + 1), field("logouts"));
    EXPECT_EQ("0", field("logged_in"));
}

TEST_F(LabPop, SilentPopDegradesTheSession) {
    log_in();
    // With silent on, ZVSD_KEEP_MISS_MAX + 1 unanswered keepalive ticks leave the session
    // degraded; the next tick after silent is cleared sends a login, and its acknowledgement
    // clears degraded and fires a second login event.
    ctl("silent 1");
    for (int i = 0; i <= ZVSD_KEEP_MISS_MAX; i++) {
        zvsd_clt_keepalive_tick(clt_, false);
        pump(20);
    }
    EXPECT_EQ(1, zvsd_session.degraded);
    ctl("silent 0");
    zvsd_clt_keepalive_tick(clt_, false);  // a login message again
    pump();
    EXPECT_EQ(0, zvsd_session.degraded);
    EXPECT_EQ(2, count_events(ZVSD_EV_LOGIN));
}

TEST_F(LabPop, LossSwitchDropsAShareOfReplies) {
    log_in();
    // loss 100 drops every reply, so the single keepalive stays unanswered (keep_miss 1) and the
    // POP's dropped counter is no longer 0; 101 is outside 0..100 and refused.
    ctl("loss 100");
    zvsd_clt_keepalive_tick(clt_, false);
    pump(150);
    EXPECT_EQ(1, zvsd_session.keep_miss) << "the reply was dropped";
    EXPECT_NE("0", field("dropped"));
    EXPECT_EQ("error loss needs 0..100\n", ctl("loss 101"));
}

TEST_F(LabPop, ForcedLogoffFromTheControlPort) {
    log_in();
    // The forced logoff reaches the client during pump: login state 0 and one forced-off event. A
    // second logoff finds no session, and a user id not in lab.ini is unknown.
    EXPECT_EQ("ok\n", ctl("logoff 1001"));
    pump();
    EXPECT_EQ(0, zvsd_session_login_state());
    EXPECT_EQ(1, count_events(ZVSD_EV_FORCED_OFF));
    EXPECT_EQ("error user has no session\n", ctl("logoff 1001"));
    EXPECT_EQ("error unknown user\n", ctl("state 4242"));
}

TEST_F(LabPop, DropsWhatAReceiverMustDropAndListensOnQueuePorts) {
    // Raw datagrams go straight to the POP without a client, and each case is checked only through
    // the line the POP writes to its log.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send_to = [&](uint16_t port, const uint8_t *d, size_t n) {
        a.sin_port = htons(port);
        sendto(fd, d, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    };
    uint8_t junk[ZVSD_PREFIX_LEN + ZVSD_MSG_HEAD_LEN] = {};
    // An 8-byte datagram is expected to be logged as having nothing after the prefix; the full
    // zeroed datagram that follows has a header whose length field is 0.
    send_to(port_, junk, 8);
    EXPECT_TRUE(lab_logged("nothing after the prefix"));
    send_to(port_, junk, sizeof junk);  // length field 0
    EXPECT_TRUE(lab_logged("header check failed"));

    // A sealed login of a user the POP does not admit.
    uint8_t *m = junk + ZVSD_PREFIX_LEN;
    // The header names user 1002, which lab.ini does not list; sealing it lets the message get
    // past the earlier checks so that the POP refuses it for the user.
    zvsd_msg_head_init(m, 0, kUid + 1);
    m[0] = ZVSD_T_LOGIN;
    ASSERT_GT(zvsd_seal(m, ZVSD_FAM_MSG), 0);
    send_to(port_, junk, sizeof junk);
    EXPECT_TRUE(lab_logged("user 1002 not allowed"));

    // A sealed message whose hash is not the seed hash.
    zvsd_msg_head_init(m, 0, kUid);
    m[0] = ZVSD_T_KEEP;
    // Flipping the low bit after head_init leaves a hash that no longer equals the seed hash,
    // while the seal is made afterwards, so only the hash check fails.
    reinterpret_cast<zvsd_msg_head_t *>(m)->hash ^= 1;
    ASSERT_GT(zvsd_seal(m, ZVSD_FAM_MSG), 0);
    send_to(port_, junk, sizeof junk);
    EXPECT_TRUE(lab_logged("check crc32 failure"));

    // The queue ports port + 1 and port + 2 are open.
    for (uint16_t q = 1; q <= 2; q++) {
        zvsd_msg_head_init(m, 0, kUid);
        m[0] = ZVSD_T_KEEP;
        ASSERT_GT(zvsd_seal(m, ZVSD_FAM_MSG), 0);
        send_to(static_cast<uint16_t>(port_ + q), junk, sizeof junk);
        EXPECT_TRUE(lab_logged("control message on a queue port", q)) << "queue port " << q;
    }
    close(fd);
}

}  // namespace
