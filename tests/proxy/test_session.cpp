// Proxy sessions: request-head parsing, proxy cases as data (tests/proxy/cases/*.case:
// bytes the client sends, bytes the destination must receive and answer, bytes the
// client must get back), back-pressure and the stall time-out, the request-head time-out
// and the session limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_util.h"

extern "C" {
#include "zv_http_parser.h"
}

#ifndef ZV_PROXY_CASES_DIR
#error "ZV_PROXY_CASES_DIR must name the folder of the case files"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// ---- request heads ----

TEST(RequestHead, Table) {
    // Rows cover a missing host when the request line has only a path, default port 80 for an http
    // URL, CONNECT without a port failing, a head lacking its blank line asking for more, and
    // unknown methods, colon-less headers and binary bytes failing.
    struct Case {
        std::string bytes;
        int result;
        const char *host;
        int port;
    } cases[] = {
        {"GET http://a.test/x HTTP/1.1\r\nHost: a\r\n\r\n", ZV_HTTP_PARSE_DONE, "a.test", 80},
        {"GET http://a.test:8080/ HTTP/1.0\r\n\r\nBODY", ZV_HTTP_PARSE_DONE, "a.test", 8080},
        {"CONNECT b.test:443 HTTP/1.1\r\n\r\n", ZV_HTTP_PARSE_DONE, "b.test", 443},
        {"CONNECT 10.0.0.1:22 HTTP/1.1\r\nHost: x\r\n\r\nSSH-2.0", ZV_HTTP_PARSE_DONE, "10.0.0.1", 22},
        {"GET /only/path HTTP/1.1\r\n\r\n", ZV_HTTP_PARSE_DONE, nullptr, 80},
        {"CONNECT b.test HTTP/1.1\r\n\r\n", ZV_HTTP_PARSE_FAIL, nullptr, 0},
        {"GET http://a.test/x HTTP/1.1\r\nHost: a\r\n", ZV_HTTP_PARSE_MORE, nullptr, 0},
        {"BREW http://pot/ HTCPCP/1.0\r\n\r\n", ZV_HTTP_PARSE_FAIL, nullptr, 0},
        {"GET http://a.test/x HTTP/1.1\r\nBad Header\r\n\r\n", ZV_HTTP_PARSE_FAIL, nullptr, 0},
        {std::string("\0\1\2", 3), ZV_HTTP_PARSE_FAIL, nullptr, 0},
    };
    for (const auto &c : cases) {
        zv_http_request_t r;
        zv_http_request_init(&r);
        int got = zv_http_request_parse(&r, (const uint8_t *)c.bytes.data(), c.bytes.size());
        EXPECT_EQ(got, c.result) << c.bytes;
        if (got == ZV_HTTP_PARSE_DONE) {
            if (c.host)
                EXPECT_STREQ(r.host, c.host) << c.bytes;
            else
                EXPECT_EQ(r.host, nullptr) << c.bytes;
            EXPECT_EQ(r.port, c.port) << c.bytes;
            // The head ends after the blank line; what follows is not part of it.
            EXPECT_EQ(r.head_len, c.bytes.find("\r\n\r\n") + 4) << c.bytes;
        }
        // The request is cleared after every case, whatever the result, before the next init.
        zv_http_request_clear(&r);
    }
}

TEST(RequestHead, EverySplitPointGivesTheSameResult) {
    const std::string head =
        "CONNECT host.example:8443 HTTP/1.1\r\nHost: host.example:8443\r\nX-A: b\r\n\r\nDATA";
    // Every cut stops before the last 5 bytes, so the first call never sees the whole head. The
    // second call gets the rest, including "DATA", which shows that the parser keeps its state
    // between calls.
    for (size_t cut = 1; cut < head.size() - 4; ++cut) {
        zv_http_request_t r;
        zv_http_request_init(&r);
        int first = zv_http_request_parse(&r, (const uint8_t *)head.data(), cut);
        int second = first == ZV_HTTP_PARSE_MORE
                         ? zv_http_request_parse(&r, (const uint8_t *)head.data() + cut, head.size() - cut)
                         : first;
        ASSERT_EQ(second, ZV_HTTP_PARSE_DONE) << cut;
        EXPECT_STREQ(r.host, "host.example");
        EXPECT_EQ(r.port, 8443);
        // head_len counts from the start of the first call's bytes, not from the second chunk.
        EXPECT_EQ(r.head_len, head.size() - 4) << cut;
        // The two headers are Host and X-A.
        EXPECT_EQ(r.header_count, 2u);
        zv_http_request_clear(&r);
    }
}

TEST(RequestHead, OverlongHeadFails) {
    zv_http_request_t r;
    zv_http_request_init(&r);
    std::string start = "GET http://a/ HTTP/1.1\r\nX: ";
    ASSERT_EQ(zv_http_request_parse(&r, (const uint8_t *)start.data(), start.size()), ZV_HTTP_PARSE_MORE);
    std::string filler(4096, 'v');
    int res = ZV_HTTP_PARSE_MORE;
    // A header value grows by up to 40 chunks of 4096 bytes with no line end. The parser must fail
    // before about 160 KiB, or res stays MORE and the check fails.
    for (int i = 0; i < 40 && res == ZV_HTTP_PARSE_MORE; ++i)
        res = zv_http_request_parse(&r, (const uint8_t *)filler.data(), filler.size());
    EXPECT_EQ(res, ZV_HTTP_PARSE_FAIL);
    zv_http_request_clear(&r);
}

// ---- case files ----

std::string Unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that is the last character is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == '\\')
            out += '\\';
        else if (c == 'x' && i + 2 < s.size()) {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else
            out += c;
    }
    return out;
}

// client_parts holds one entry for each client or client-pause section, and each entry is sent
// separately. sections maps every section name to its bytes.
struct ProxyCase {
    std::string name;
    std::vector<std::string> client_parts;
    std::map<std::string, std::string> sections;
};

// Lines starting with # are skipped, and "=== name" starts a section. Line breaks in the file
// never become bytes, so CR and LF must be written as \r and \n. Lines before the first header
// land in sections[""].
ProxyCase LoadCase(const std::filesystem::path &p, uint16_t origin_port) {
    ProxyCase c;
    c.name = p.stem();
    std::ifstream f(p);
    std::string line, current;
    while (std::getline(f, line)) {
        if (line.rfind("#", 0) == 0) continue;
        if (line.rfind("=== ", 0) == 0) {
            current = line.substr(4);
            if (current == "client" || current == "client-pause") c.client_parts.emplace_back();
            // The section entry is created even when it stays empty, so count() still finds it and
            // compares "" as expected.
            c.sections[current];
            continue;
        }
        for (size_t at; (at = line.find("{ORIGIN}")) != std::string::npos;)
            line.replace(at, 8, std::to_string(origin_port));
        std::string bytes = Unescape(line);
        if (current == "client" || current == "client-pause")
            c.client_parts.back() += bytes;
        else
            c.sections[current] += bytes;
    }
    return c;
}

// Destination for the cases: accepts one connection at a time, reads what the case
// expects (or until the sender is quiet), answers and closes.
class ScriptedOrigin {
public:
    // Binding loopback port 0 lets the kernel pick a free port, which getsockname reads back.
    ScriptedOrigin() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof(a));
        listen(fd_, 8);
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedOrigin() { close(fd_); }
    uint16_t port() const { return port_; }
    // Serves one connection in the background; received() is valid after Wait().
    void Serve(size_t expect, std::string answer) {
        received_.clear();
        accepted_ = false;
        thread_ = std::thread([this, expect, answer] {
            pollfd p{fd_, POLLIN, 0};
            // If no connection arrives within 3 s, the thread returns without answering and
            // received() stays empty.
            if (poll(&p, 1, 3000) <= 0) return;
            int c = accept(fd_, nullptr, nullptr);
            accepted_ = true;
            auto end = Clock::now() + std::chrono::seconds(3);
            // It reads until it has the expected byte count, the peer closes, or 3 s pass. The 100
            // ms poll makes it re-check the deadline.
            while (received_.size() < expect && Clock::now() < end) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 100) <= 0) continue;
                char buf[4096];
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                received_.append(buf, n);
            }
            // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE in the test
            // process.
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    void Wait() {
        if (thread_.joinable()) thread_.join();
    }
    const std::string &received() const { return received_; }
    bool accepted() const { return accepted_; }

private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
    std::string received_;
    // It is atomic because the serving thread writes it and the test thread reads it.
    std::atomic<bool> accepted_{false};
};

// Connect blocks and returns -1 when the connection is refused, which the stop test uses to show
// that the listener is gone.
int Connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr *)&a, sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Collects bytes until the peer closes, a receive fails, or ms pass. The 50 ms poll keeps the
// deadline checked.
std::string ReadUntilClose(int s, int ms) {
    std::string out;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out;
}

// The proxy listens on a kernel-chosen loopback port with one device at device_port and one route
// for dev.test. The same time-out and buffer size apply in both directions.
std::string ProxyJson(uint16_t device_port, int timeout_ms = 10000, int buffer = 65536) {
    return "{\"listen_addr\":\"127.0.0.1\",\"listen_port\":0,\"type\":0,\"up_read_timeout\":" +
           std::to_string(timeout_ms) + ",\"down_read_timeout\":" + std::to_string(timeout_ms) +
           ",\"up_buffer_default\":1024,\"down_buffer_default\":1024,\"up_buffer\":" +
           std::to_string(buffer) + ",\"down_buffer\":" + std::to_string(buffer) +
           ",\"devices\":[{\"uid\":1,\"addr\":\"127.0.0.1\",\"port\":" + std::to_string(device_port) +
           "}],\"routes\":[{\"uid\":1,\"dms\":[\"dev.test\"],\"type\":1}]}";
}

TEST(ProxyCases, FromFiles) {
    zvtest::LogCapture log;
    ScriptedOrigin origin;
    zvtest::ProxyThread proxy(ProxyJson(origin.port()));
    ASSERT_TRUE(proxy.listening());
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(ZV_PROXY_CASES_DIR)) {
        if (entry.path().extension() != ".case") continue;
        ProxyCase c = LoadCase(entry.path(), origin.port());
        SCOPED_TRACE(c.name);
        ++count;
        // The origin is started only for cases with an origin-receives section, and it expects
        // exactly that many bytes.
        bool expects_origin = c.sections.count("origin-receives") > 0;
        if (expects_origin) origin.Serve(c.sections["origin-receives"].size(), c.sections["origin-sends"]);
        int s = Connect(proxy.port());
        ASSERT_GE(s, 0);
        for (size_t i = 0; i < c.client_parts.size(); ++i) {
            // The 200 ms between parts lets the proxy see each part as a separate read.
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            send(s, c.client_parts[i].data(), c.client_parts[i].size(), MSG_NOSIGNAL);
        }
        std::string got = ReadUntilClose(s, 4000);
        close(s);
        // Waiting here finishes the origin's thread before the next case calls Serve again.
        origin.Wait();
        EXPECT_EQ(got, c.sections["client-receives"]);
        if (expects_origin) {
            EXPECT_EQ(origin.received(), c.sections["origin-receives"]);
        }
    }
    // Requiring at least 9 cases stops an empty or wrong folder from passing without running
    // anything.
    EXPECT_GE(count, 9u);
    // Every session is gone once its connections closed.
    size_t live = 1;
    for (int i = 0; i < 100 && live; ++i) {
        proxy.Run([&] { live = proxy.server()->session_count; });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(live, 0u);
}

// A destination that accepts and never reads: the proxy must stop taking bytes from
// the client once its buffer is full, and end the session after the read time-out.
TEST(ProxySession, BackPressureAndStallTimeout) {
    zvtest::LogCapture log;
    int sink = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int small = 4096;
    // The small receive buffer is set before listen so that accepted connections take it on. The
    // sink never accepts or reads, so its buffer fills quickly.
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    bind(sink, (sockaddr *)&a, sizeof(a));
    listen(sink, 4);
    socklen_t len = sizeof(a);
    getsockname(sink, (sockaddr *)&a, &len);
    uint16_t sink_port = ntohs(a.sin_port);

    // The 1500 ms read time-out ends the stalled session, and the 262144-byte relay buffer bounds
    // what the proxy holds.
    zvtest::ProxyThread proxy(ProxyJson(sink_port, 1500, 262144));
    ASSERT_TRUE(proxy.listening());
    int s = Connect(proxy.port());
    std::string head = "CONNECT 127.0.0.1:" + std::to_string(sink_port) + " HTTP/1.1\r\n\r\n";
    send(s, head.data(), head.size(), 0);
    char reply[128];
    // Data is sent only after the proxy has answered the CONNECT.
    ASSERT_GT(recv(s, reply, sizeof(reply), 0), 0);
    // Non-blocking sends return EAGAIN instead of hanging once the proxy stops reading.
    fcntl(s, F_SETFL, O_NONBLOCK);
    std::string chunk(65536, 'z');
    size_t total = 0;
    // Sending stops at 256 MiB, after 3 s, or after 500 ms without a single accepted byte.
    const size_t limit = 256u << 20;
    auto end = Clock::now() + std::chrono::seconds(3);
    auto last_progress = Clock::now();
    while (total < limit && Clock::now() < end) {
        ssize_t n = send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            total += (size_t)n;
            last_progress = Clock::now();
        } else if (Clock::now() - last_progress > std::chrono::milliseconds(500)) {
            break;  // the proxy stopped reading
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Kernel buffers on the way plus one relay buffer, far below what was offered.
    EXPECT_LT(total, 48u << 20) << "the proxy kept reading from the client";
    // The session ends by itself after the stall time-out.
    pollfd p{s, POLLIN, 0};
    bool closed = false;
    auto stop = Clock::now() + std::chrono::seconds(5);
    while (!closed && Clock::now() < stop) {
        if (poll(&p, 1, 100) > 0) {
            char b[4096];
            ssize_t n = recv(s, b, sizeof(b), 0);
            // A session counts as closed on end of stream or on any error other than EAGAIN.
            closed = n == 0 || (n < 0 && errno != EAGAIN);
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log.Contains("disconnection for long periods of time without data exchange"));
    close(s);
    close(sink);
}

// Stop while sessions relay: the listener closes at once, every session is closed and
// the server frees itself after the last one.
TEST(ProxySession, StopClosesSessions) {
    zvtest::LogCapture log;
    ScriptedOrigin origin;
    zvtest::ProxyThread proxy(ProxyJson(origin.port()));
    // Expecting 1 MiB keeps the origin reading and holding its connection until the proxy closes
    // it or 3 s pass.
    origin.Serve(1 << 20, "");
    int s = Connect(proxy.port());
    std::string head = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n";
    send(s, head.data(), head.size(), 0);
    char reply[128];
    ASSERT_GT(recv(s, reply, sizeof(reply), 0), 0);
    size_t sessions = 0;
    proxy.Run([&] { sessions = proxy.server()->session_count; });
    EXPECT_EQ(sessions, 1u);
    uint16_t port = proxy.port();
    proxy.Stop();
    // After Stop the client gets end of stream with no bytes, and a new connection to the old port
    // is refused.
    EXPECT_EQ(ReadUntilClose(s, 3000), "");
    EXPECT_LT(Connect(port), 0);
    close(s);
    origin.Wait();
}

// ---- head time-out and session limit ----

// Echoes every byte back on any number of connections (poll loop on its own thread).
class EchoServer {
public:
    EchoServer() {
        // The listener and every accepted connection are non-blocking, so one poll loop serves
        // them all. A backlog of 128 takes bursts of connects.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof(a));
        listen(fd_, 128);
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    // stop_ is set before join, and the loop's 50 ms poll lets the thread see it. conns_ is
    // touched only after the thread has ended.
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        for (int c : conns_) close(c);
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void Loop() {
        while (!stop_) {
            std::vector<pollfd> p{{fd_, POLLIN, 0}};
            for (int c : conns_) p.push_back({c, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[0].revents) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
                if (c >= 0) conns_.push_back(c);
            }
            // Entry i of p matches conns_[i - 1] as it was when p was built. A closed fd is erased
            // by value, since p is not changed.
            for (size_t i = 1; i < p.size(); ++i) {
                if (!p[i].revents) continue;
                char buf[4096];
                ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
                if (n > 0) {
                    send(p[i].fd, buf, (size_t)n, MSG_NOSIGNAL);
                } else if (n == 0 || errno != EAGAIN) {
                    close(p[i].fd);
                    conns_.erase(std::find(conns_.begin(), conns_.end(), p[i].fd));
                }
            }
        }
    }
    int fd_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::vector<int> conns_;
    std::thread thread_;
};

// Opens a CONNECT tunnel through the proxy to 127.0.0.1:port; -1 when the proxy does not
// answer it.
int OpenTunnel(uint16_t proxy_port, uint16_t port) {
    // Reads until the blank line or 3 s, and keeps the socket only when the reply starts with
    // "HTTP/1.1 200".
    int s = Connect(proxy_port);
    if (s < 0) return -1;
    std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
    send(s, head.data(), head.size(), MSG_NOSIGNAL);
    std::string reply;
    auto end = Clock::now() + std::chrono::seconds(3);
    while (reply.find("\r\n\r\n") == std::string::npos && Clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        reply.append(buf, n);
    }
    if (reply.rfind("HTTP/1.1 200", 0) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// True when bytes sent through the tunnel come back from the echo destination.
bool Echoes(int s, const std::string &text) {
    // True only when the same bytes, in full, come back within 3 s.
    if (send(s, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size()) return false;
    std::string got;
    auto end = Clock::now() + std::chrono::seconds(3);
    while (got.size() < text.size() && Clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, n);
    }
    return got == text;
}

// True when the proxy ends the connection (end of stream or reset) within ms.
bool ClosedWithin(int s, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        // MSG_DONTWAIT keeps the recv from blocking after a readiness report.
        ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
    return false;
}

// Clients that never complete their request head: connect and send nothing, send part
// of a head, or keep a head trickling in one byte at a time. Each is closed once the
// head time-out (up_read_timeout, counted from the accept) has passed, with a warning
// naming the client; a session whose head was complete is not touched by it, and
// clients are served while the late ones wait.
TEST(ProxySession, HeadTimeoutClosesIncompleteHeads) {
    zvtest::LogCapture log;
    EchoServer echo;
    const int timeout_ms = 400;
    // A 400 ms up_read_timeout keeps the wait short. The early tunnel opened before the late
    // clients must survive it.
    zvtest::ProxyThread proxy(ProxyJson(echo.port(), timeout_ms));
    ASSERT_TRUE(proxy.listening());

    int early_tunnel = OpenTunnel(proxy.port(), echo.port());
    ASSERT_GE(early_tunnel, 0);

    struct Late {
        int fd;
        Clock::time_point opened;
        Clock::time_point closed;
    };
    std::vector<Late> late;
    const std::string part = "GET http://a.test/ HTTP/1.1\r\nHost: a";
    // i % 3 == 0 gives 100 clients that send nothing and 200 that send a partial head. All 300
    // stay open here until the proxy closes them.
    for (int i = 0; i < 300; ++i) {
        int s = Connect(proxy.port());
        ASSERT_GE(s, 0);
        if (i % 3 != 0) send(s, part.data(), part.size(), MSG_NOSIGNAL);  // every third sends nothing
        late.push_back({s, Clock::now(), {}});
    }
    int trickle = Connect(proxy.port());
    ASSERT_GE(trickle, 0);
    const std::string start = "GET http://a.test/ HTTP/1.1\r\nX-Slow: ";
    send(trickle, start.data(), start.size(), MSG_NOSIGNAL);
    auto trickle_opened = Clock::now();

    // While they wait, a client is served.
    int during = OpenTunnel(proxy.port(), echo.port());
    ASSERT_GE(during, 0);
    EXPECT_TRUE(Echoes(during, "served during the wait"));

    // The trickler sends a byte every 50 ms (at most 80 times) until it is closed.
    bool trickle_closed = false;
    Clock::time_point trickle_end;
    for (int i = 0; i < 80 && !trickle_closed; ++i) {
        send(trickle, "v", 1, MSG_NOSIGNAL);
        if (ClosedWithin(trickle, 50)) {
            trickle_closed = true;
            trickle_end = Clock::now();
        }
    }
    EXPECT_TRUE(trickle_closed) << "a head that keeps trickling in must still time out";
    if (trickle_closed) {
        // The 50 ms allowance covers a loop clock that runs in whole milliseconds.
        EXPECT_GE(trickle_end - trickle_opened, std::chrono::milliseconds(timeout_ms - 50));
    }

    // All late sockets are polled until each is closed or 5 s pass, and each close time is
    // recorded.
    size_t open_left = late.size();
    auto end = Clock::now() + std::chrono::seconds(5);
    while (open_left && Clock::now() < end) {
        std::vector<pollfd> p;
        for (const auto &l : late) p.push_back({l.fd, POLLIN, 0});
        poll(p.data(), p.size(), 20);
        for (size_t i = 0; i < late.size(); ++i) {
            // A default time_point marks a socket not yet seen closed.
            if (late[i].closed != Clock::time_point{} || !p[i].revents) continue;
            char b[64];
            ssize_t n = recv(late[i].fd, b, sizeof(b), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                late[i].closed = Clock::now();
                --open_left;
            }
        }
    }
    EXPECT_EQ(open_left, 0u) << "sessions without a complete head are still open";
    for (const auto &l : late) {
        if (l.closed == Clock::time_point{}) continue;
        // Not before the time-out (the loop clock runs in whole milliseconds).
        EXPECT_GE(l.closed - l.opened, std::chrono::milliseconds(timeout_ms - 50));
        close(l.fd);
    }
    close(trickle);

    // The tunnels whose heads were complete outlived the time-out and still relay.
    EXPECT_TRUE(Echoes(early_tunnel, "still here"));
    EXPECT_TRUE(Echoes(during, "me too"));
    // One warning is expected per late client plus one for the trickler: 301 here.
    EXPECT_EQ(log.Count("not complete within 400 ms, connection closed"), late.size() + 1);
    EXPECT_TRUE(log.Contains("request head from client 127.0.0.1:"));
    size_t sessions = 0, waiting = 0;
    proxy.Run([&] {
        sessions = proxy.server()->session_count;
        waiting = proxy.server()->head_wait_count;
    });
    // Only the two complete tunnels remain, and no session is still waiting for its head.
    EXPECT_EQ(sessions, 2u);
    EXPECT_EQ(waiting, 0u);
    close(early_tunnel);
    close(during);
}

// Past the session limit a new connection is accepted and closed at once; the open
// sessions go on relaying; refusals are reported at most once per second with their
// count; a freed place is taken again.
TEST(ProxySession, SessionLimitRefusesNewConnectionsOnly) {
    zvtest::LogCapture log;
    EchoServer echo;
    const unsigned saved = g_zv_settings.max_sessions;
    // The limit is set in the global settings before the proxy starts and restored after the inner
    // block, once the proxy is destroyed.
    g_zv_settings.max_sessions = 3;
    {
        zvtest::ProxyThread proxy(ProxyJson(echo.port()));
        ASSERT_TRUE(proxy.listening());
        std::vector<int> tunnels;
        for (int i = 0; i < 3; ++i) {
            tunnels.push_back(OpenTunnel(proxy.port(), echo.port()));
            ASSERT_GE(tunnels.back(), 0) << i;
        }
        const int refused = 5;
        // Each of the 5 connections past the limit must be accepted and then closed within 2 s.
        for (int i = 0; i < refused; ++i) {
            int s = Connect(proxy.port());
            ASSERT_GE(s, 0);
            EXPECT_TRUE(ClosedWithin(s, 2000)) << "connection " << i << " past the limit stays open";
            close(s);
        }
        for (int t : tunnels) EXPECT_TRUE(Echoes(t, "unharmed"));

        // One line at the first refusal, the rest of the burst in one line a second later.
        auto end = Clock::now() + std::chrono::seconds(3);
        while (log.Count("session limit 3 reached") < 2 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::regex count_re("session limit 3 reached: (\\d+) connection\\(s\\) refused");
        int reported = 0, lines = 0;
        for (const auto &l : log.Lines()) {
            std::smatch m;
            if (std::regex_search(l, m, count_re)) {
                reported += std::stoi(m[1]);
                ++lines;
            }
        }
        EXPECT_EQ(reported, refused);
        EXPECT_EQ(lines, 2);

        // A closed session frees its place.
        close(tunnels.back());
        tunnels.pop_back();
        size_t sessions = 3;
        for (int i = 0; i < 200 && sessions != 2; ++i) {
            proxy.Run([&] { sessions = proxy.server()->session_count; });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int again = OpenTunnel(proxy.port(), echo.port());
        EXPECT_GE(again, 0);
        if (again >= 0) {
            EXPECT_TRUE(Echoes(again, "welcome back"));
        }
        uint64_t total = 0;
        // refused_total counts the 5 refusals only; the reopened tunnel adds nothing to it.
        proxy.Run([&] { total = proxy.server()->refused_total; });
        EXPECT_EQ(total, (uint64_t)refused);
        for (int t : tunnels) close(t);
        if (again >= 0) close(again);
    }
    g_zv_settings.max_sessions = saved;
}

}  // namespace
