// The pinger and the speed-test runner of the default diagnostics services.
#include "zv_diag_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iperf_api.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

// ---------------------------------------------------------------- ICMP echo
namespace {
std::atomic<uint16_t> g_ping_seq{1};

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

int ZvIcmpPing(const std::string &addr, int timeout_ms) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) return ZvDiagServices::kPingUnusable;
    Fd s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s.fd < 0) {
        // Not allowed for this user (net.ipv4.ping_group_range) or no ICMP sockets at all.
        if (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT) return kZvPingNoSocket;
        return ZvDiagServices::kPingUnusable;
    }

    const uint16_t seq = g_ping_seq.fetch_add(1);
    uint8_t req[sizeof(icmphdr) + kZvPingPayloadSize] = {};
    auto *h = reinterpret_cast<icmphdr *>(req);
    h->type = ICMP_ECHO;
    h->code = 0;
    h->un.echo.id = 0;  // the kernel puts the socket's identifier here
    h->un.echo.sequence = htons(seq);
    memcpy(req + sizeof(icmphdr), kZvPingPayload, kZvPingPayloadSize);
    // The kernel computes the checksum of ICMP datagram sockets.

    const int64_t start = NowMs();
    if (::sendto(s.fd, req, sizeof(req), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0)
        return ZvDiagServices::kPingLost;
    // The identifier the kernel chose is the socket's local "port".
    sockaddr_in local{};
    socklen_t llen = sizeof(local);
    if (::getsockname(s.fd, reinterpret_cast<sockaddr *>(&local), &llen) != 0)
        return ZvDiagServices::kPingLost;
    const uint16_t id = local.sin_port;  // both in network order

    const int64_t deadline = start + timeout_ms;
    for (int rounds = 0; rounds < 1000; ++rounds) {
        int64_t left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p{s.fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        ssize_t n = ::recvfrom(s.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        // Only a whole echo reply from the address pinged, for this identifier and sequence number,
        // carrying the probe payload back, ends the wait; anything else is ignored.
        if (static_cast<size_t>(n) < sizeof(req)) continue;
        if (flen < sizeof(sockaddr_in) || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
        const auto *rh = reinterpret_cast<const icmphdr *>(buf);
        if (rh->type != ICMP_ECHOREPLY || rh->code != 0) continue;
        if (rh->un.echo.id != id || rh->un.echo.sequence != htons(seq)) continue;
        if (memcmp(buf + sizeof(icmphdr), kZvPingPayload, kZvPingPayloadSize) != 0) continue;
        return static_cast<int>(NowMs() - start);
    }
    return ZvDiagServices::kPingLost;
}

// ---------------------------------------------------------------- speed test
bool ZvParseIperfIntervalLine(const std::string &line, double *kbit_per_s) {
    // "[  5]   1.00-2.00   sec  12288 KBytes  100663 Kbits/sec    0    639 KBytes"
    static const std::regex re(
        R"(^\[\s*(\d+|SUM)\]\s+\d+\.\d+-\s*\d+\.\d+\s+sec\s+[\d.]+\s+[KMGT]?Bytes\s+([\d.]+)\s+([KMGT]?)bits/sec(.*)$)");
    std::smatch m;
    std::string l = line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
    if (!std::regex_match(l, m, re)) return false;
    const std::string rest = m[4].str();
    if (rest.find("sender") != std::string::npos || rest.find("receiver") != std::string::npos ||
        rest.find("omitted") != std::string::npos)
        return false;
    double v = std::strtod(m[2].str().c_str(), nullptr);
    const std::string unit = m[3].str();
    if (unit.empty())
        v /= 1000;
    else if (unit == "M")
        v *= 1000;
    else if (unit == "G")
        v *= 1000 * 1000;
    else if (unit == "T")
        v *= 1000.0 * 1000 * 1000;
    if (kbit_per_s) *kbit_per_s = v;
    return true;
}

namespace {
// The text of a failed run, in plain words.
std::string RunError(const std::string &addr, int port, int ierr, int sys_errno) {
    const std::string where = addr + " port " + std::to_string(port);
    if (ierr == IECONNECT || ierr == IESTREAMCONNECT) {
        switch (sys_errno) {
            case ECONNREFUSED:
                return "no speed test service runs on " + where + " (connection refused)";
            case ETIMEDOUT:
            case EINPROGRESS:
                return where + " did not answer in time";
            case EHOSTUNREACH:
            case ENETUNREACH:
                return where + " cannot be reached";
            default:
                break;
        }
    }
    const char *t = iperf_strerror(ierr);
    return "speed test to " + where + " failed: " + (t ? t : "unknown error");
}

// One process-wide run at a time: libiperf keeps its error and option parsing state in globals.
std::mutex g_iperf_mu;
}  // namespace

int ZvIperfRun(const std::string &addr, int port, int duration_s, int mode, int rate_limit_kbit,
               const ZvDiagServices::ReportFn &report, const std::atomic<bool> &stop, std::string *error) {
    auto fail = [&](const std::string &e) {
        if (error) *error = e;
        return -1;
    };
    if (error) error->clear();
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1)
        return fail("the address " + addr + " is not an IPv4 address");
    if (port <= 0 || port > 65535 || duration_s <= 0) return fail("bad speed test parameters");

    std::lock_guard<std::mutex> serial(g_iperf_mu);
    // The library writes to its sockets without MSG_NOSIGNAL: a server that goes away mid-test would
    // otherwise end the whole program with SIGPIPE.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    // The library writes its interval reports as text lines; they are taken from a pipe that the
    // library opens as its log file, line by line, while the run goes on.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("cannot create a pipe: ") + strerror(errno));
    Fd rd, wr;
    rd.fd = fds[0];
    wr.fd = fds[1];

    iperf_test *t = iperf_new_test();
    if (!t) return fail("cannot create the speed test client");
    iperf_defaults(t);

    std::vector<std::string> args = {"zarvowan",
                                     "-c",
                                     addr,
                                     "-p",
                                     std::to_string(port),
                                     "-t",
                                     std::to_string(duration_s),
                                     "-f",
                                     "k",
                                     "--forceflush",
                                     "--connect-timeout",
                                     "10000",
                                     "--logfile",
                                     "/proc/self/fd/" + std::to_string(wr.fd)};
    if (rate_limit_kbit > 0) {
        args.push_back("-b");
        args.push_back(std::to_string(rate_limit_kbit) + "K");
    }
    if (mode == 2) args.push_back("-R");
    std::vector<char *> argv;
    for (std::string &s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    optind = 0;  // the library parses with getopt: start over
    if (iperf_parse_arguments(t, static_cast<int>(args.size()), argv.data()) < 0) {
        std::string e = RunError(addr, port, i_errno, errno);
        iperf_free_test(t);
        return fail(e);
    }
    if (iperf_get_test_outfile(t) == stdout && iperf_open_logfile(t) < 0) {
        iperf_free_test(t);
        return fail("cannot open the speed test's report pipe");
    }

    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string pending;
        char buf[4096];
        for (;;) {
            pollfd p{rd.fd, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r > 0) {
                ssize_t n = ::read(rd.fd, buf, sizeof(buf));
                if (n > 0) {
                    pending.append(buf, static_cast<size_t>(n));
                    size_t nl;
                    while ((nl = pending.find('\n')) != std::string::npos) {
                        std::string line = pending.substr(0, nl);
                        pending.erase(0, nl + 1);
                        double v;
                        if (ZvParseIperfIntervalLine(line, &v) && report && !stop.load()) report(v);
                    }
                    continue;
                }
            }
            // Everything the finished run wrote has been read when the pipe is empty.
            if (done.load() && r == 0) break;
            if (r < 0 && errno != EINTR) break;
        }
    });

    errno = 0;
    int rc = iperf_run_client(t);
    const int ierr = i_errno;
    const int sys_errno = errno;
    if (FILE *out = iperf_get_test_outfile(t)) fflush(out);
    done = true;
    reader.join();
    iperf_close_logfile(t);
    iperf_free_test(t);
    if (rc < 0) return fail(RunError(addr, port, ierr, sys_errno));
    return 0;
}
