// Diagnostics the engine service answers for the desktop, which runs as the user and may not open
// raw sockets or see the namespace the tunnel adapter lives in: one ICMP echo, and an interface's
// octet counters. No part of the engines: the desktop links this too when it runs them in-process.
#pragma once

#include <stdint.h>

// The echo payload: the text "1234567890abcdefghijklmnopqrstuv" with its terminating zero.
constexpr int kZvsvcPingPayload = 33;
constexpr int kZvsvcPingMaxTimeoutMs = 10000;

// One ICMP echo to addr_be (network order), waiting up to timeout_ms (1..10000) for the reply.
// Tries an unprivileged ICMP socket first, then a raw one. Returns the round-trip time in ms
// (>= 0), -1 when no matching reply came in time or the echo could not be sent, -2 when no ICMP
// socket could be opened at all.
int zvsvc_ping(uint32_t addr_be, int timeout_ms);

// Received and sent octet counters of the interface with that index in this process's network
// namespace. false when there is no such interface or its counters cannot be read.
bool zvsvc_if_counters(unsigned ifindex, uint64_t *rx_bytes, uint64_t *tx_bytes);
