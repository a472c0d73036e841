// Helpers of the acceleration library's tests: a UDP socket on 127.0.0.1 playing a server
// (the center or the acceleration server), and IPv4 packets to send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace zvtest {

struct LoopbackPeer {
    int fd = -1;
    sockaddr_in addr{};
    sockaddr_in last_from{};  // sender of the last datagram received

    LoopbackPeer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t l = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &l);
    }
    ~LoopbackPeer() { close(fd); }
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    uint16_t port() const { return ntohs(addr.sin_port); }
    // A client socket connected to this peer (the caller closes it).
    int connected_socket() const {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        return s;
    }
    // The next datagram as received; empty on time-out.
    std::vector<uint8_t> recv(int timeout_ms = 300) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        std::vector<uint8_t> b(4096);
        socklen_t l = sizeof last_from;
        ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&last_from), &l);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    // Sends to the sender of the last datagram received.
    void reply(const uint8_t *data, size_t len) {
        sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&last_from), sizeof last_from);
    }
};

// A minimal IPv4/UDP packet of `total` bytes (at least 28) from 10.3.7.9 to 8.8.4.4.
inline std::vector<uint8_t> udp_packet(size_t total, uint8_t fill = 5) {
    std::vector<uint8_t> p(total, 0);
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[8] = 64;
    p[9] = 17;
    memcpy(&p[12], "\x0a\x03\x07\x09", 4);
    memcpy(&p[16], "\x08\x08\x04\x04", 4);
    p[21] = 53;
    p[23] = 53;
    for (size_t i = 28; i < total; i++) p[i] = uint8_t(i * 13 + fill);
    return p;
}

}  // namespace zvtest
