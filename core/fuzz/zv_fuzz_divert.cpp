// libFuzzer target: the acceleration divert's parsers. The first byte picks the parser:
//   0  outbound DNS query test (and the domain-set match of the name it gives)
//   1  DNS answer reading, learned into a DNS cache that holds a few names
//   2  address list (count pass, then fill pass)
//   3  IPv4 parsing and readdressing with checksum recomputation
// The rest of the input is the message, copied to a buffer of its exact size so that any
// read past the end is caught.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "os/linux/divert/zv_divert_lists.h"
#include "os/linux/divert/zv_divert_pkt.h"

namespace {

struct State {
    zv_dv_domains_t domains{};
    zv_dv_cache_t cache;
    zv_dv_learned_t learned;
    State() {
        zv_dv_cache_init(&cache);
        zv_dv_learned_init(&learned);
        for (const char *d : {"example.com", "a.b", "x"}) zv_dv_domains_add(&domains, d, strlen(d));
    }
};

void fuzz_query(State &s, const uint8_t *p, size_t n) {
    char name[ZV_DV_NAME_MAX + 1];
    int len = zv_dv_dns_query_name(p, n, name);
    if (len < 0) return;
    // Labels may hold any byte (a '.' or a NUL too): the name is handled by its length.
    if (len > ZV_DV_NAME_MAX || name[0] != '.' || name[len] != '\0') abort();
    if (zv_dv_domains_match(&s.domains, name, static_cast<size_t>(len)))
        zv_dv_cache_note_query(&s.cache, &s.learned, name, static_cast<size_t>(len), 1);
}

void fuzz_answer(State &s, const uint8_t *p, size_t n) {
    zv_dv_answer_t a;
    if (zv_dv_dns_answer(p, n, &a) < 0) return;
    if (a.count < 0 || a.count > ZV_DV_ANSWER_MAX || a.name_len > ZV_DV_NAME_MAX || a.name[0] != '.') abort();
    zv_dv_cache_clear(&s.cache);
    zv_dv_learned_clear(&s.learned);
    for (const char *q : {".example.com", ".a.b", ".x"})
        zv_dv_cache_note_query(&s.cache, &s.learned, q, strlen(q), 1);
    int entries = 0, learned = 0;
    if (zv_dv_cache_learn(&s.cache, &s.learned, &a, 10000, &entries, &learned) == 1 && learned > a.count)
        abort();
}

void fuzz_addrs(const uint8_t *p, size_t n) {
    const char *text = reinterpret_cast<const char *>(p);
    int bad = 0;
    int count = zv_dv_parse_addrs(text, n, nullptr, 0, &bad);
    if (count < 0 || bad < 0) abort();
    if (count > 1 << 16) return;
    auto *blocks = static_cast<zv_dv_block_t *>(malloc(sizeof(zv_dv_block_t) * (count ? count : 1)));
    if (zv_dv_parse_addrs(text, n, blocks, count, nullptr) != count) abort();
    for (int i = 0; i < count; i++) {
        if (blocks[i].prefix < 1 || blocks[i].prefix > 32) abort();
        uint32_t host = __builtin_bswap32(blocks[i].addr);
        if (blocks[i].prefix < 32 && (host & ((1u << (32 - blocks[i].prefix)) - 1))) abort();
    }
    free(blocks);
}

void fuzz_packet(uint8_t *p, size_t n) {
    zv_dv_ip_t ip;
    if (zv_dv_parse(p, n, &ip) < 0) return;
    if (ip.tot_len > n || ip.l4_off + ip.l4_len != ip.tot_len) abort();
    if (ip.udp && ip.payload_off + ip.payload_len > ip.tot_len) abort();
    if (zv_dv_set_saddr(p, n, 0x0907400A) < 0) abort();
    if (zv_dv_set_daddr(p, n, 0x0A01A8C0) < 0) abort();
    if (zv_dv_csum(p, ip.ihl, 0) != 0) abort();  // the header checksum always verifies
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static State *state = new State();
    if (size < 1) return 0;
    size_t n = size - 1;
    uint8_t *msg = static_cast<uint8_t *>(malloc(n ? n : 1));
    memcpy(msg, data + 1, n);
    switch (data[0] % 4) {
        case 0:
            fuzz_query(*state, msg, n);
            break;
        case 1:
            fuzz_answer(*state, msg, n);
            break;
        case 2:
            fuzz_addrs(msg, n);
            break;
        default:
            fuzz_packet(msg, n);
            break;
    }
    free(msg);
    return 0;
}
