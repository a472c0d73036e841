// The resolver-file side of the machine's own DNS servers (os/zv_dns_os.h), split out so
// that its parser can be tested on plain text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZV_RESOLV_MAXNS = 3,             // nameserver entries the system resolver uses
    ZV_RESOLV_READ_MAX = 64 * 1024,  // bytes of the resolver file read at most
};

// The IPv4 servers of a resolver-file text of len bytes (no terminator needed), in file
// order, up to max into out (network order); returns how many. Like the system resolver,
// only lines that start with "nameserver" followed by a blank count, the address ends at
// a blank, '#' or ';', and only the first ZV_RESOLV_MAXNS valid entries (IPv4 or IPv6) are
// used; of those, IPv6 and loopback (127/8) entries are left out. Comment lines, other
// keywords, malformed addresses and lines with a NUL byte are ignored; CR before the line
// end is accepted.
int zv_resolv_parse_servers(const char *text, size_t len, uint32_t *out, int max);

#ifdef __cplusplus
}
#endif
