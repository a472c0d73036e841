// What the diagnostics windows (ping, speed test, traffic) and the traffic sampler need from outside:
// the pinger, the speed-test runner, the traffic counters, the account's acceleration line, the
// program's message box and the program log.
//
// The program takes ZvDefaultDiagServices(); tests fill their own (fake pinger, fake runner, counters
// from a table). A member left empty is treated as "not available".
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class QWidget;

struct ZvDiagServices {
    // Ping results besides a round-trip time (>= 0 ms).
    static constexpr int kPingLost = -1;      // no reply in time, or the send failed: counted as lost
    static constexpr int kPingUnusable = -2;  // address unusable or no ICMP handle: not counted

    // One ICMP echo to addr (dotted IPv4) with a reply time-out: round-trip ms, kPingLost or
    // kPingUnusable.
    std::function<int(const std::string &addr, int timeout_ms)> ping;

    // One speed-test run against the speed test service of a member: mode 0 upload, 2 download; the
    // rate limit in kbit/s; report is called with each interval's rate in kbit/s (on the runner's
    // thread); stop asks the run to end early. Returns 0 on success; on failure error (may be null)
    // gets a plain description.
    using ReportFn = std::function<void(double kbit_per_s)>;
    std::function<int(const std::string &addr, int port, int duration_s, int mode, int rate_limit_kbit,
                      const ReportFn &report, const std::atomic<bool> &stop, std::string *error)>
        speedTest;

    // Traffic sources: the virtual adapter's interface index and the diversion (main) adapter's
    // index (0: none, nothing is sampled), the octet counters of an interface by index, and the
    // acceleration engine's byte counters. false: the counters cannot be read.
    std::function<int()> vifIndex;
    std::function<int()> accelIfIndex;
    std::function<bool(int ifindex, uint64_t *rx_bytes, uint64_t *tx_bytes)> ifCounters;
    std::function<bool(uint64_t *rx_bytes, uint64_t *tx_bytes)> accelCounters;

    // Whether the account has an acceleration line (the traffic window shows its tab only then).
    std::function<bool()> hasAccelLine;

    // The program's message box (1 OK, 2 cancel, 8 closed) and the program log.
    std::function<int(QWidget *owner, const QString &text, const QString &caption, int mode)> messageBox;
    std::function<void(const QString &line)> log;
};

// The program's services: pings over an unprivileged ICMP socket (through the engine service when
// the system does not allow one), speed tests with libiperf, the counters from the engine service,
// the acceleration line from the web API client, the program's message box and log. The adapter
// indexes are read through the given functions (empty: 0), since only the main window knows them.
ZvDiagServices ZvDefaultDiagServices(std::function<int()> vifIndex = {},
                                     std::function<int()> accelIfIndex = {});

// ---- the building blocks of the default services ---------------------------------------------
// The probe payload: the text "1234567890abcdefghijklmnopqrstuv" with its terminating zero.
inline constexpr char kZvPingPayload[] = "1234567890abcdefghijklmnopqrstuv";
inline constexpr int kZvPingPayloadSize = sizeof(kZvPingPayload);  // 33
inline constexpr int kZvPingTimeoutMs = 4000;

// One echo over an unprivileged ICMP socket (SOCK_DGRAM, IPPROTO_ICMP). The reply is matched by
// identifier and sequence number and must carry the payload back. Returns the round-trip ms,
// kPingLost, kPingUnusable for an address that is not dotted IPv4, or kZvPingNoSocket when the
// system does not let this user open such a socket (the caller then asks the engine service).
inline constexpr int kZvPingNoSocket = -3;
int ZvIcmpPing(const std::string &addr, int timeout_ms);

// One iperf3 client run with libiperf (mode 2 = the server sends: download). Interval rates go to
// report in kbit/s. Returns 0 on success, -1 with a plain error text.
int ZvIperfRun(const std::string &addr, int port, int duration_s, int mode, int rate_limit_kbit,
               const ZvDiagServices::ReportFn &report, const std::atomic<bool> &stop, std::string *error);

// Parses one line of the iperf3 client's text output (unit format 'k'): the rate in kbit/s of an
// interval line; false for summary (sender/receiver), omitted, header and other lines.
bool ZvParseIperfIntervalLine(const std::string &line, double *kbit_per_s);
