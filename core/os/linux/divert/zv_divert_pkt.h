// Packet helpers of the acceleration divert: IPv4 parsing, readdressing with checksum
// recomputation (IPv4 header, TCP, UDP, ICMP), and the two DNS parsers: the test that an
// outbound query is one we may accelerate, and the reading of the A records of an answer.
// Everything here reads packets that came from the network or from local programs, so
// every byte read is bounds-checked against the length the caller gives.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZV_DV_NAME_MAX = 253,   // longest decoded DNS name (with the dots in front of every label)
    ZV_DV_LABEL_MAX = 63,   // longest DNS label
    ZV_DV_DNS_MIN = 13,     // shortest DNS payload considered (header plus one byte)
    ZV_DV_DNS_MAX = 512,    // longest DNS payload considered (plain UDP DNS)
    ZV_DV_ANSWER_MAX = 32,  // A records kept from one answer
};

// What zv_dv_parse found in an IPv4 packet. Offsets count from the start of the packet.
typedef struct zv_dv_ip_s {
    uint32_t saddr;    // network order
    uint32_t daddr;    // network order
    uint16_t tot_len;  // the header's total length (never above the buffer length)
    uint8_t ihl;       // header length in bytes
    uint8_t proto;     // IPPROTO_*
    bool fragment;     // more-fragments set or a fragment offset
    bool first_frag;   // fragment offset 0 (the transport header is here)
    uint16_t l4_off;   // start of the transport header
    uint16_t l4_len;   // bytes from l4_off to tot_len
    // UDP only (first fragment or whole datagram with a complete 8-byte header):
    bool udp;
    uint16_t sport, dport;  // host order
    uint16_t payload_off;   // UDP payload start
    uint16_t payload_len;   // UDP payload length (bounded by the IPv4 total length)
} zv_dv_ip_t;

// Parses the IPv4 header (version 4, header length 20..60, total length within len) and,
// for a whole UDP datagram, its length (8 up to the IPv4 payload). 0 on success, -1 when
// the buffer does not hold a sound IPv4 packet. IPv6 gives -1.
int zv_dv_parse(const uint8_t *pkt, size_t len, zv_dv_ip_t *ip);

// Internet checksum helpers (ones' complement sum folded to 16 bits, network order data).
uint16_t zv_dv_csum(const void *data, size_t len, uint32_t seed);

// Recomputes the IPv4 header checksum and, for a whole datagram, the TCP, UDP or ICMP
// checksum over the packet. A fragmented datagram's transport checksum cannot be
// recomputed from one fragment: the first fragment's TCP/UDP checksum is adjusted for
// the address change instead (old_saddr/old_daddr are the addresses before rewriting;
// pass the current ones when nothing changed). 0 on success, -1 on an unsound packet
// (zv_dv_parse fails; nothing is changed then).
int zv_dv_fix_checksums(uint8_t *pkt, size_t len, uint32_t old_saddr, uint32_t old_daddr);

// Rewrites the source (or destination) address and recomputes the checksums.
// 0 on success, -1 when the packet is not a sound IPv4 packet (nothing changed then).
int zv_dv_set_saddr(uint8_t *pkt, size_t len, uint32_t addr_be);
int zv_dv_set_daddr(uint8_t *pkt, size_t len, uint32_t addr_be);

// Outbound DNS query test. The payload (UDP data) is accepted when it is 13..512 bytes,
// its flags are 0x0100 (the AD and CD bits aside), it has one question and no other records
// but at most one EDNS OPT record, the question name decodes (each label written as
// ".label", at most 253 characters in all, no compression, ASCII letters in lower case) and
// exactly four bytes (type and class) follow the name's terminating zero, then the OPT
// record if there is one and nothing else.
// On success the decoded name (NUL-terminated, leading '.') is in name (room for
// ZV_DV_NAME_MAX + 1 bytes) and its length is returned; -1 otherwise.
int zv_dv_dns_query_name(const uint8_t *payload, size_t len, char *name);

// One answer read by zv_dv_dns_answer.
typedef struct zv_dv_answer_s {
    char name[ZV_DV_NAME_MAX + 1];  // the question name, leading '.'
    int name_len;
    uint32_t addrs[ZV_DV_ANSWER_MAX];  // A record addresses, network order
    int count;
    uint32_t max_ttl;  // largest time-to-live of the kept records, seconds
} zv_dv_answer_t;

// Reads a DNS answer: 13..512 bytes, flags 0x8180 (AA, AD and CD aside), one question, at least one answer;
// the question name decodes as above and at least five bytes follow its terminating zero.
// Answers are walked up to the answer count while at least 16 bytes remain; records of
// class IN and type A with four bytes of data are kept (at most 32), with the largest
// time-to-live. 0 when the header and question are sound (count may be 0), -1 otherwise.
int zv_dv_dns_answer(const uint8_t *payload, size_t len, zv_dv_answer_t *out);

#ifdef __cplusplus
}
#endif
