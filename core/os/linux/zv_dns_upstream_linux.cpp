// The machine's own DNS servers: the uplink is the interface of the IPv4 default route
// with the lowest metric; systemd-resolved's servers for that link when resolved runs,
// else the nameservers of the resolver file as the machine had it (the host's saved copy
// while the host has replaced the file).
#include "os/linux/zv_dns_upstream_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/zv_utils.h"
#include "os/linux/zv_netlink_linux.h"
#include "os/linux/zv_resolv_paths.h"
#include "os/linux/zv_resolved_linux.h"
#include "os/zv_dns_os.h"

namespace {

constexpr char k_keyword[] = "nameserver";
constexpr size_t k_keyword_len = sizeof(k_keyword) - 1;
// Longest address text worth parsing: an IPv6 address with a scope name.
constexpr size_t k_token_max = INET6_ADDRSTRLEN + 16;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// One entry of a "nameserver" line (the text after the keyword): 4 for IPv4 (into *v4),
// 6 for IPv6, 0 when the address is not valid.
int parse_entry(const char *p, const char *end, uint32_t *v4) {
    while (p < end && is_blank(*p)) p++;
    const char *t = p;
    while (p < end && !is_blank(*p) && *p != '#' && *p != ';' && *p != '\r') p++;
    size_t n = static_cast<size_t>(p - t);
    if (n == 0 || n >= k_token_max) return 0;
    char tok[k_token_max];
    memcpy(tok, t, n);
    tok[n] = 0;
    in_addr a4;
    if (inet_pton(AF_INET, tok, &a4) == 1) {
        *v4 = a4.s_addr;
        return 4;
    }
    // The resolver accepts a scope after '%' on IPv6 entries; only the address matters here.
    if (char *pct = strchr(tok, '%')) *pct = 0;
    in6_addr a6;
    return inet_pton(AF_INET6, tok, &a6) == 1 ? 6 : 0;
}

// Reads at most ZV_RESOLV_READ_MAX bytes of a regular file; a line cut by that limit is
// dropped so that a truncated address never counts. 0, or a negative errno value.
int read_resolver_file(const char *path, std::vector<char> &buf) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -EINVAL;
    }
    buf.resize(ZV_RESOLV_READ_MAX + 1);
    size_t got = 0;
    int rc = 0;
    while (got < buf.size()) {
        ssize_t n = read(fd, buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = -errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (rc < 0) return rc;
    if (got > ZV_RESOLV_READ_MAX) {
        got = ZV_RESOLV_READ_MAX;
        const void *nl = memrchr(buf.data(), '\n', got);
        got = nl ? static_cast<size_t>(static_cast<const char *>(nl) - buf.data()) + 1 : 0;
        ZV_WARN("resolver file %s is larger than %d bytes; only its start is read\n", path,
                ZV_RESOLV_READ_MAX);
    }
    buf.resize(got);
    return 0;
}

}  // namespace

int zv_resolv_parse_servers(const char *text, size_t len, uint32_t *out, int max) {
    if (!text || !out || max <= 0) return 0;
    int count = 0;
    int entries = 0;
    const char *p = text;
    const char *end = text + len;
    while (p < end && entries < ZV_RESOLV_MAXNS && count < max) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = nl ? nl : end;
        size_t line_len = static_cast<size_t>(line_end - p);
        if (line_len > k_keyword_len && memcmp(p, k_keyword, k_keyword_len) == 0 &&
            is_blank(p[k_keyword_len]) && !memchr(p, 0, line_len)) {
            uint32_t v4 = 0;
            int family = parse_entry(p + k_keyword_len, line_end, &v4);
            if (family != 0) entries++;
            if (family == 4 && (ntohl(v4) >> 24) != 127) out[count++] = v4;
        }
        p = nl ? nl + 1 : end;
    }
    return count;
}

int zv_os_dns_local_servers(uint32_t *out, int max) {
    if (!out || max <= 0) return 0;
    int ifindex = zv_nl_route_default_ifindex();
    if (ifindex < 0) {
        if (ifindex == -ENOENT)
            ZV_DEBUG("no IPv4 default route: no local DNS server\n");
        else
            ZV_WARN("cannot read the IPv4 default route: %s\n", strerror(-ifindex));
        return 0;
    }
    int n = zv_resolved_link_servers(ifindex, out, max);
    if (n >= 0) {
        ZV_DEBUG("local DNS servers of link %d from systemd-resolved: %d\n", ifindex, n);
        return n > max ? max : n;
    }
    char saved[4096];
    int w = snprintf(saved, sizeof saved, "%s/%s", zv_resolv_state_dir(), ZV_RESOLV_SAVED_NAME);
    std::vector<char> buf;
    const char *path = saved;
    int rc = -ENAMETOOLONG;
    if (w > 0 && static_cast<size_t>(w) < sizeof saved) rc = read_resolver_file(saved, buf);
    // Only a missing copy sends us to the resolver file: while the copy exists the file may
    // be the host's replacement, which names the adapter's server rather than the machine's.
    if (rc == -ENOENT || rc == -ENOTDIR) {
        path = zv_resolv_conf_path();
        rc = read_resolver_file(path, buf);
    }
    if (rc < 0) {
        ZV_WARN("cannot read the resolver file %s: %s\n", path, strerror(-rc));
        return 0;
    }
    n = zv_resolv_parse_servers(buf.data(), buf.size(), out, max);
    ZV_DEBUG("local DNS servers from %s: %d\n", path, n);
    return n;
}
