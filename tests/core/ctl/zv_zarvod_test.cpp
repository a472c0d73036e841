// The engine service as its clients see it: a zarvod started by the test on a socket in a
// temporary folder, driven through the client of zvctl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zv_ctl.h"
#include "zv_svc_adapters.h"

namespace {

const char kKey[] = "Zq7-k2Lm5f3e9a1b7c4d2e8f6a0b1c3d5e7f9a2b";
const char kKeyHex[] = "5f3e9a1b7c4d2e8f6a0b1c3d5e7f9a2b";
constexpr unsigned kCoreVersion = 924785771;

std::string be32(uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
    return s;
}

// A UDP port on 127.0.0.1 that nothing listens on (taken and released again).
unsigned free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

std::string text_of(const cJSON *obj) {
    char *p = cJSON_PrintUnformatted(obj);
    std::string s = p ? p : "";
    cJSON_free(p);
    return s;
}

class Zarvod : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zarvod-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_ = dir_ + "/zarvod.sock";
        err_path_ = dir_ + "/stderr";
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);  // the core's own console lines
            // An isolated DNS hand-off: nothing of the machine's resolver is touched.
            setenv("ZV_RESOLV_CONF", (dir_ + "/resolv.conf").c_str(), 1);
            setenv("ZV_STATE_DIR", dir_.c_str(), 1);
            execl(ZARVOD_PATH, "zarvod", "--socket", sock_.c_str(), "--group", group_.c_str(), "--foreground",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // Up to 5 s for the socket to answer.
        for (int i = 0; i < 100 && !client_; ++i) {
            std::string err;
            client_ = zvctl_connect(sock_.c_str(), &err);
            if (!client_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(client_, nullptr) << "zarvod did not come up: " << stderr_text();
    }

    void TearDown() override {
        zvctl_close(client_);
        client_ = nullptr;
        if (pid_ > 0) {
            EXPECT_EQ(stop_service(), 0) << stderr_text();
        }
        // Nothing the service logged may hold the key.
        EXPECT_EQ(stderr_text().find(kKeyHex), std::string::npos) << stderr_text();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (!dir_.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }

    // SIGTERM, then up to 10 s for the exit (SIGKILL after). The exit status.
    int stop_service() {
        kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        ADD_FAILURE() << "zarvod did not end on SIGTERM";
        return -1;
    }

    std::string stderr_text() const {
        std::ifstream f(err_path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Sends a request (a JSON object text without v and id) and returns the reply.
    cJSON *ask(zvctl_client_t *c, const std::string &json) {
        cJSON *req = cJSON_Parse(json.c_str());
        EXPECT_NE(req, nullptr) << json;
        cJSON *reply = nullptr;
        std::string err;
        int r = zvctl_request(c, req, &reply, 15000, &err);
        cJSON_Delete(req);
        EXPECT_EQ(r, 0) << err;
        if (reply) {
            EXPECT_EQ(text_of(reply).find(kKeyHex), std::string::npos);
        }
        return reply;
    }

    int hello_as_nobody();

    static bool ok(const cJSON *reply) { return reply && cJSON_IsTrue(cJSON_GetObjectItem(reply, "ok")); }

    std::string start_json(const char *engine, const std::string &key) {
        return std::string(R"({"op":"start","engine":")") + engine + R"(","key":")" + key +
               R"(","center":"127.0.0.1","port":)" + std::to_string(free_udp_port()) + "}";
    }

    // Events until one satisfies done (at most 20 s); every one is kept in seen.
    bool wait_event(zvctl_client_t *c, std::vector<std::string> *seen,
                    const std::function<bool(const cJSON *)> &done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            cJSON *ev = nullptr;
            std::string err;
            int r = zvctl_read_event(c, &ev, 500, &err);
            if (r < 0) return false;
            if (r == 0) continue;
            seen->push_back(text_of(ev));
            bool d = done(ev);
            cJSON_Delete(ev);
            if (d) return true;
        }
        return false;
    }

    static bool is_text(const cJSON *ev, const char *text) {
        const cJSON *t = cJSON_GetObjectItem(ev, "text");
        return cJSON_IsString(t) && strcmp(t->valuestring, text) == 0;
    }
    static bool is_code(const cJSON *ev, int code) {
        const cJSON *e = cJSON_GetObjectItem(ev, "ev");
        return cJSON_IsNumber(e) && e->valueint == code;
    }

    std::string group_ = "zvtest-no-such-group";
    std::string dir_, sock_, err_path_;
    pid_t pid_ = -1;
    zvctl_client_t *client_ = nullptr;
};

TEST_F(Zarvod, AnswersHelloStateAdaptersNode) {
    cJSON *r = ask(client_, R"({"op":"hello"})");
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(cJSON_GetObjectItem(r, "proto")->valueint, 1);
    EXPECT_EQ(static_cast<unsigned>(cJSON_GetObjectItem(r, "core")->valuedouble), kCoreVersion);
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(r, "service")));
    cJSON_Delete(r);

    r = ask(client_, R"({"op":"state"})");
    ASSERT_TRUE(ok(r));
    for (const char *e : {"sdwan", "saas"}) {
        const cJSON *s = cJSON_GetObjectItem(r, e);
        ASSERT_TRUE(cJSON_IsObject(s)) << e;
        EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(s, "running")));
        EXPECT_EQ(cJSON_GetObjectItem(s, "login")->valueint, 0);
    }
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "sdwan"), "tun_index")->valueint, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "saas"), "address")->valuestring, "0.0.0.0");
    cJSON_Delete(r);

    r = ask(client_, R"({"op":"adapters"})");
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(r, "tun_driver")), access("/dev/net/tun", F_OK) == 0);
    EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(r, "tun")));
    const cJSON *m = cJSON_GetObjectItem(r, "main");
    ASSERT_TRUE(m != nullptr);
    if (cJSON_IsObject(m)) {
        const cJSON *name = cJSON_GetObjectItem(m, "name");
        ASSERT_TRUE(cJSON_IsString(name));
        EXPECT_EQ(static_cast<unsigned>(cJSON_GetObjectItem(m, "ifindex")->valueint),
                  if_nametoindex(name->valuestring));
    }
    cJSON_Delete(r);

    r = ask(client_, R"({"op":"node","uid":1234})");
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(cJSON_GetObjectItem(r, "status")->valueint, 0);
    EXPECT_EQ(cJSON_GetObjectItem(r, "status_ex")->valueint, 0);
    cJSON_Delete(r);

    // A wrong request gets an error and the connection stays.
    r = ask(client_, R"({"op":"reboot"})");
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(ok(r));
    EXPECT_NE(std::string(cJSON_GetObjectItem(r, "error")->valuestring).find("unknown op"),
              std::string::npos);
    cJSON_Delete(r);
    r = ask(client_, R"({"op":"stop","engine":"sdwan"})");  // nothing runs: still fine
    EXPECT_TRUE(ok(r));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(r, "was_running")));
    cJSON_Delete(r);
}

// A key the tunnel core would end the process on never reaches it.
TEST_F(Zarvod, InvalidKeyRefusedServiceStays) {
    const std::string bad[] = {std::string(kKey).substr(0, 39), std::string(kKey) + "1",
                               std::string(kKey).substr(0, 39) + "x"};
    for (const std::string &k : bad) {
        cJSON *r = ask(client_, start_json("sdwan", k));
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(ok(r));
        EXPECT_EQ(text_of(r).find(k.substr(8, 20)), std::string::npos) << text_of(r);
        cJSON_Delete(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "zarvod ended";
    cJSON *r = ask(client_, R"({"op":"state"})");
    ASSERT_TRUE(ok(r));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "sdwan"), "running")));
    cJSON_Delete(r);
}

// Both engines against a center that never answers: their log lines arrive as events in
// order, a second start is refused, and a stop ends with the thread-end events.
TEST_F(Zarvod, EngineEventsInOrderToSubscriber) {
    cJSON *r = ask(client_, R"({"op":"subscribe"})");
    ASSERT_TRUE(ok(r));
    cJSON_Delete(r);

    struct EngineCase {
        const char *engine, *first_line, *end_line;
        int end_code;
    };
    const EngineCase cases[] = {{"sdwan", "INFO sdwan initial ...", "线程结束", 101},
                                {"saas", "INFO saas server start", "加速业务线程结束", 102}};
    for (const EngineCase &c : cases) {
        SCOPED_TRACE(c.engine);
        r = ask(client_, start_json(c.engine, kKey));
        ASSERT_TRUE(ok(r)) << text_of(r);
        cJSON_Delete(r);
        std::vector<std::string> seen;
        ASSERT_TRUE(wait_event(client_, &seen, [&](const cJSON *ev) { return is_text(ev, c.first_line); }))
            << stderr_text();
        // The masked license line comes before the engine's first line.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_NE(seen[seen.size() - 2].find("use license : 5f3e... (40 characters)"), std::string::npos);

        r = ask(client_, start_json(c.engine, kKey));
        EXPECT_FALSE(ok(r));
        cJSON_Delete(r);
        r = ask(client_, R"({"op":"state"})");
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(r, c.engine), "running")));
        cJSON_Delete(r);

        r = ask(client_, std::string(R"({"op":"stop","engine":")") + c.engine + "\"}");
        EXPECT_TRUE(ok(r));
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(r, "was_running")));
        cJSON_Delete(r);
        seen.clear();
        ASSERT_TRUE(wait_event(client_, &seen, [&](const cJSON *ev) { return is_code(ev, c.end_code); }));
        ASSERT_GE(seen.size(), 2u);
        EXPECT_NE(seen[seen.size() - 2].find(c.end_line), std::string::npos) << seen[seen.size() - 2];
        for (const std::string &s : seen) {
            EXPECT_EQ(s.find(kKeyHex), std::string::npos) << s;
            EXPECT_NE(s.find(std::string("\"engine\":\"") + c.engine + "\""), std::string::npos) << s;
        }
        r = ask(client_, R"({"op":"state"})");
        EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(cJSON_GetObjectItem(r, c.engine), "running")));
        cJSON_Delete(r);
    }
}

// SIGTERM with an engine running: the subscriber still gets the thread end, the socket
// is removed and the exit status is 0.
TEST_F(Zarvod, SigtermStopsEnginesAndRemovesSocket) {
    cJSON *r = ask(client_, R"({"op":"subscribe"})");
    cJSON_Delete(r);
    r = ask(client_, start_json("sdwan", kKey));
    ASSERT_TRUE(ok(r));
    cJSON_Delete(r);
    std::vector<std::string> seen;
    ASSERT_TRUE(
        wait_event(client_, &seen, [](const cJSON *ev) { return is_text(ev, "INFO sdwan initial ..."); }));
    EXPECT_EQ(stop_service(), 0);
    seen.clear();
    EXPECT_TRUE(wait_event(client_, &seen, [](const cJSON *ev) { return is_code(ev, 101); }));
    struct stat st;
    EXPECT_NE(lstat(sock_.c_str(), &st), 0);
}

// Bad frames end only their own connection; a client killed in the middle of a frame or
// one that never reads its replies does not disturb the others.
TEST_F(Zarvod, BadClientsDoNotDisturbOthers) {
    auto raw_connect = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock_.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        return fd;
    };
    // The service closes a connection after a bad frame (possibly with an error reply).
    const std::string bad_frames[] = {be32(0), be32(ZVCTL_FRAME_MAX + 1), be32(5) + "[1,2]",
                                      be32(4) + "\xff\xfe{}"};
    for (const std::string &f : bad_frames) {
        int fd = raw_connect();
        ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
        timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        ssize_t n, total = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0) total += n;
        EXPECT_EQ(n, 0) << "connection not closed";
        EXPECT_LT(total, 4096);
        close(fd);
    }
    // A child killed while it is sending a frame.
    pid_t child = fork();
    if (child == 0) {
        int fd = raw_connect();
        std::string part = be32(200) + R"({"v":1,"id":1,"op":"hel)";
        if (write(fd, part.data(), part.size()) < 0) _exit(1);
        pause();
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // A client that sends requests and never reads the replies is cut off; the bound is
    // reached well within the count below.
    int hog = raw_connect();
    fcntl(hog, F_SETFL, O_NONBLOCK);
    std::string req;
    const char state_req[] = R"({"v":1,"id":1,"op":"state"})";
    zvctl_frame_put(state_req, strlen(state_req), &req);
    size_t sent = 0;
    bool cut = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 400000 && !cut && std::chrono::steady_clock::now() < end;) {
        ssize_t n = send(hog, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (n < 0) {
            cut = true;
            break;
        }
        sent += static_cast<size_t>(n);
        if (sent == req.size()) {
            sent = 0;
            ++i;
        }
    }
    EXPECT_TRUE(cut) << "a client that never reads was not disconnected";
    close(hog);
    EXPECT_NE(stderr_text().find("does not read its replies"), std::string::npos) << stderr_text();

    // The first client is still served.
    cJSON *r = ask(client_, R"({"op":"hello"})");
    EXPECT_TRUE(ok(r));
    cJSON_Delete(r);
    std::string err;
    zvctl_client_t *next = zvctl_connect(sock_.c_str(), &err);
    ASSERT_NE(next, nullptr) << err;
    r = ask(next, R"({"op":"hello"})");
    EXPECT_TRUE(ok(r));
    cJSON_Delete(r);
    zvctl_close(next);
}

// A peer that is not root, not the owner and not in the group is refused by its
// credentials (the socket is opened to everyone here so that the check, not the file
// mode, is what refuses it).
TEST_F(Zarvod, PeerOutsideOwnerAndGroupRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct stat st;
    ASSERT_EQ(stat(sock_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    chmod(dir_.c_str(), 0755);
    chmod(sock_.c_str(), 0666);
    EXPECT_EQ(hello_as_nobody(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(stderr_text().find("refused: uid 65534"), std::string::npos) << stderr_text();
    cJSON *r = ask(client_, R"({"op":"hello"})");  // root is still served
    EXPECT_TRUE(ok(r));
    cJSON_Delete(r);
}

// The same peer is served when its group is the service's group.
class ZarvodGroup : public Zarvod {
protected:
    ZarvodGroup() { group_ = "nogroup"; }
};

TEST_F(ZarvodGroup, GroupMemberServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    group *gr = getgrnam("nogroup");
    if (!gr || gr->gr_gid != 65534) GTEST_SKIP() << "no group nogroup (65534)";
    struct stat st;
    ASSERT_EQ(stat(sock_.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    chmod(dir_.c_str(), 0755);  // only the folder is opened; the socket keeps 0660
    EXPECT_EQ(hello_as_nobody(), 1);
}

// Connects as uid/gid 65534 and says hello: 0 refused (closed without a reply), 1 served,
// other values: the child could not get that far.
int Zarvod::hello_as_nobody() {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) < 0 || setresgid(65534, 65534, 65534) < 0 ||
            setresuid(65534, 65534, 65534) < 0)
            _exit(10);
        std::string err;
        zvctl_client_t *c = zvctl_connect(sock_.c_str(), &err);
        if (!c) _exit(11);  // connect itself must work: the refusal is the service's
        cJSON *req = cJSON_Parse(R"({"op":"hello"})");
        cJSON *reply = nullptr;
        int r = zvctl_request(c, req, &reply, 5000, &err);
        // Refused: the connection is closed without a reply.
        if (r < 0 && !reply) _exit(0);
        _exit(r == 0 && cJSON_IsTrue(cJSON_GetObjectItem(reply, "ok")) ? 1 : 12);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The adapter window's state scale from the kernel's operstate; TUN devices report "unknown"
// and are operational only with a descriptor attached (IFF_RUNNING).
TEST(SvcAdapters, OperStateTable) {
    struct Case {
        const char *operstate;
        unsigned flags;
        int want;
    };
    const Case cases[] = {
        {"up", 0, 5},
        {"dormant", IFF_UP, 3},
        {"down", IFF_UP, 2},
        {"lowerlayerdown", IFF_UP | IFF_RUNNING, 2},
        {"notpresent", 0, 0},
        {"unknown", IFF_UP | IFF_RUNNING, 5},
        {"unknown", IFF_UP, 2},       // persistent TUN device, nobody attached
        {"unknown", IFF_RUNNING, 2},  // attached, but administratively down
        {"unknown", 0, 2},
        {"testing", IFF_UP | IFF_RUNNING, -1},
        {"", 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.operstate) + " flags " + std::to_string(c.flags));
        EXPECT_EQ(zvsvc_oper_state(c.operstate, c.flags), c.want);
    }
    EXPECT_EQ(zvsvc_oper_state(nullptr, IFF_UP), -1);
}

// The main adapter: the lowest metric up to 1000, the later route on a tie, never the
// excluded interface (the tunnel engine's adapter).
TEST(SvcAdapters, MainAdapterChoice) {
    struct Case {
        const char *name;
        std::vector<ZvsvcDefaultRoute> routes;
        unsigned exclude;
        unsigned want;
    };
    const Case cases[] = {
        {"none", {}, 0, 0},
        {"one", {{3, 100}}, 0, 3},
        {"lowest wins", {{3, 600}, {4, 100}, {5, 300}}, 0, 4},
        {"later wins a tie", {{3, 100}, {4, 100}}, 0, 4},
        {"metric 1000 counts", {{3, 1000}}, 0, 3},
        {"above 1000 never", {{3, 1001}, {4, 20100}}, 0, 0},
        {"above 1000 beside one below", {{3, 20100}, {4, 1000}}, 0, 4},
        {"metric 0", {{3, 0}, {4, 0}}, 0, 4},
        {"excluded skipped", {{7, 0}, {3, 600}}, 7, 3},
        {"only the excluded", {{7, 50}}, 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zvsvc_pick_main(c.routes, c.exclude), c.want);
    }
}

// The diversion and the list size need the acceleration engine; the diversion's load and
// switch need a diversion; wrong adapters are refused with their reason. The service stays.
TEST_F(Zarvod, DutyOpsRefusedWithoutWhatTheyNeed) {
    struct Step {
        const char *request;
        bool ok;
        const char *err_part;
    };
    const Step before[] = {
        {R"({"op":"divert","action":"start","ifindex":1,"addr":"127.0.0.1"})", false,
         "the acceleration engine does not run"},
        {R"({"op":"divert","action":"load","custom":false})", false, "the diversion does not run"},
        {R"({"op":"divert","action":"active","active":true})", false, "the diversion does not run"},
        {R"({"op":"divert","action":"stop"})", true, ""},
        {R"({"op":"adapter_delete","name":"lo"})", false, "lo is not a TUN device"},
        {R"({"op":"adapter_delete","name":"zvnosuch9"})", false, "no device zvnosuch9"},
    };
    for (const Step &st : before) {
        SCOPED_TRACE(st.request);
        cJSON *r = ask(client_, st.request);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(ok(r), st.ok) << text_of(r);
        if (!st.ok) {
            const cJSON *e = cJSON_GetObjectItem(r, "error");
            ASSERT_TRUE(cJSON_IsString(e));
            EXPECT_NE(std::string(e->valuestring).find(st.err_part), std::string::npos) << e->valuestring;
        } else if (strstr(st.request, "\"stop\"")) {
            EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(r, "was_running")));
        }
        cJSON_Delete(r);
    }
    cJSON *r = ask(client_, R"({"op":"saas_list","name":"dest","sep":"\n"})");
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(cJSON_GetObjectItem(r, "size")->valueint, -1);  // no engine
    cJSON_Delete(r);

    // With the engine (a center that never answers): no configuration, empty lists; the
    // diversion is refused on an interface that does not exist.
    r = ask(client_, start_json("saas", kKey));
    ASSERT_TRUE(ok(r)) << text_of(r);
    cJSON_Delete(r);
    bool in_loop_seen = false;
    for (int i = 0; i < 100 && !in_loop_seen; ++i) {
        r = ask(client_, R"({"op":"saas_list","name":"domain","sep":","})");
        in_loop_seen = ok(r) && cJSON_GetObjectItem(r, "size")->valueint == 0;
        cJSON_Delete(r);
        if (!in_loop_seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(in_loop_seen);
    r = ask(client_, R"({"op":"divert","action":"start","ifindex":2147483647,"addr":"127.0.0.1"})");
    EXPECT_FALSE(ok(r));
    EXPECT_NE(std::string(cJSON_GetObjectItem(r, "error")->valuestring).find("no interface with index"),
              std::string::npos);
    cJSON_Delete(r);
    r = ask(client_, R"({"op":"stop","engine":"saas"})");
    EXPECT_TRUE(ok(r));
    cJSON_Delete(r);
    r = ask(client_, R"({"op":"saas_list","name":"dest","sep":"\n"})");
    EXPECT_EQ(cJSON_GetObjectItem(r, "size")->valueint, -1);
    cJSON_Delete(r);
}

}  // namespace

// Diagnostics: an echo to the loopback address answers with a round-trip time (as root the service can
// always open an ICMP socket), an interface's counters come from this namespace, and the acceleration
// counters say that no engine runs.
TEST_F(Zarvod, PingAndCounters) {
    cJSON *r = ask(client_, R"({"op":"ping","addr":"127.0.0.1","timeout":2000})");
    ASSERT_TRUE(ok(r)) << text_of(r);
    const int rtt = cJSON_GetObjectItem(r, "rtt")->valueint;
    if (geteuid() == 0)
        EXPECT_GE(rtt, 0);
    else
        EXPECT_GE(rtt, -1);
    EXPECT_LT(rtt, 2000);
    cJSON_Delete(r);

    const unsigned lo = if_nametoindex("lo");
    ASSERT_GT(lo, 0u);
    r = ask(client_, R"({"op":"ifstats","ifindex":)" + std::to_string(lo) + "}");
    ASSERT_TRUE(ok(r)) << text_of(r);
    // The echo above went over lo: both counters have moved since boot.
    EXPECT_GT(cJSON_GetObjectItem(r, "rx")->valuedouble, 0);
    EXPECT_GT(cJSON_GetObjectItem(r, "tx")->valuedouble, 0);
    cJSON_Delete(r);

    r = ask(client_, R"({"op":"ifstats","ifindex":2147483647})");
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(ok(r));
    cJSON_Delete(r);

    r = ask(client_, R"({"op":"saas_counters"})");
    ASSERT_TRUE(ok(r));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(r, "running")));
    cJSON_Delete(r);
}
