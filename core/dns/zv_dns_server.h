// Internal side of the local DNS service (dns/zv_dns_service.h is the interface): the
// classes of its data model, the name walker shared by the service and the name
// helpers, and the log line helper. Only core/dns and the service's tests include it.
//
// Ownership is single (std::unique_ptr: the handle owns the server, the server its zone
// table, the table its zones); shared ownership would only serve the tables' own
// bookkeeping, and shared_ptr's type information would leak into the core library's
// exports.
//
// Tables: the zone table maps a zone key to its zone records (several only when two zone
// names share a key); a zone's binding table maps a host key to the bindings of that key
// in the order they were added (so the addresses of one host answer in configuration
// order). A key is XXH32 (seed 0x11223344) of the name in lower case; a lookup compares
// the stored name case-insensitively as well, so colliding keys never answer for each
// other.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dns/zv_dns_service.h"

namespace zv {

enum : uint32_t { DNS_KEY_SEED = 0x11223344u };
enum : size_t { DNS_MSG_MAX = 2048, DNS_HEADER = 12, DNS_RECORD_A = 16 };
// Pointers one name may follow: a 255-byte name has at most 127 labels.
enum : int { DNS_MAX_POINTERS = 127 };

// Key of a name text: XXH32 of its lower-case form.
uint32_t dns_key(std::string_view name);
// Case-insensitive (ASCII) equality of two name texts.
bool dns_name_equal(std::string_view a, std::string_view b);
// A name text that can be stored: 1..253 characters, labels of 1..63 characters.
bool dns_name_valid(std::string_view name);

// A name read from a message: its expanded wire form (no pointers, closing zero included)
// and the bytes it occupies where it starts (up to its zero byte or its first pointer).
struct dns_wire_name {
    std::array<uint8_t, ZV_DNS_NAME_WIRE_MAX> wire;
    size_t wire_len = 0;
    size_t used = 0;
};
// Reads the name at off (the rules of the name helpers in zv_dns_service.h).
bool dns_read_name(const uint8_t *msg, size_t len, size_t off, dns_wire_name *out);
// Dotted text of an expanded name ("." for the root name); label bytes are copied as they
// are. plain is false when a label holds a '.' or a NUL, so that the text does not say
// which labels the name has.
std::string dns_name_to_text(const dns_wire_name &n, bool *plain = nullptr);

// Log line through the hook of zv_dns_srv_set_log (dropped without a hook).
void dns_set_log(zv_dns_log_fn fn);
void dns_log(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define ZV_DNS_LOG(level, ...) ::zv::dns_log(level, __FILE__, __LINE__, __VA_ARGS__)

// Base of the data model: a UDP socket, an upstream resolver and a message buffer. The
// service itself does no networking (the client DNS of the core relays), so the socket
// stays closed; the fields keep the service's model.
class dns_client {
public:
    dns_client() = default;
    dns_client(const dns_client &) = delete;
    dns_client &operator=(const dns_client &) = delete;
    virtual ~dns_client() = default;

    int sock = -1;
    std::string upstream = "119.29.29.29";
    uint16_t upstream_port = 53;
    std::array<uint8_t, DNS_MSG_MAX> buf{};
    size_t buf_len = 0;
};

class dns_cache : public dns_client {
public:
    std::array<uint8_t, DNS_MSG_MAX> buf2{};
};

// One zone: its name text, the configuration record it was made from (kept for reference
// only, never read: the configuration may be swapped while the service lives) and its
// bindings.
class dns_record : public dns_client {
public:
    dns_record(std::string_view zone, const zvsd_cfg_domain_t *cfg);

    void add(std::string_view host, const zv_dns_binding_t &entry);
    // The bindings of host in the order they were added (empty when none).
    std::vector<const zv_dns_binding_t *> find(std::string_view host) const;

    const std::string zone;
    const zvsd_cfg_domain_t *const cfg;

private:
    std::unordered_map<uint32_t, std::vector<zv_dns_binding_t>> bindings_;
};

// The zone table.
class dns_domain {
public:
    dns_domain();
    virtual ~dns_domain() = default;

    // The zone of that name, or null.
    dns_record *find(std::string_view zone) const;
    // Adds the zone unless a zone of that name (any letter case) exists; returns the zone.
    dns_record *add(std::string_view zone, const zvsd_cfg_domain_t *cfg);
    size_t size() const { return zones_.size(); }

private:
    std::unordered_multimap<uint32_t, std::unique_ptr<dns_record>> zones_;
};

// The service.
class dns_server : public dns_cache {
public:
    dns_server() : domain(std::make_unique<dns_domain>()) {}

    int add_zone(const zvsd_cfg_domain_t *rec);
    int add_binding(const zvsd_cfg_domain_t *rec, const char *host, const zv_dns_binding_t *entry);
    int answer(const uint8_t *query, size_t len, uint8_t *reply, size_t cap, size_t *reply_len) const;

    const std::unique_ptr<dns_domain> domain;
};

}  // namespace zv

// The service handle.
struct zv_dns_srv_s {
    std::unique_ptr<zv::dns_server> server;
};
