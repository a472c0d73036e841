// systemd-resolved over its D-Bus interface (sd-bus): whether it runs and the IPv4 DNS
// servers it keeps for one link. Every call has a short time limit: the caller runs on
// the core's event thread. A connection is opened for each question and closed after it,
// so nothing is shared between threads.
#include "os/linux/zv_resolved_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include "base/zv_utils.h"
#include "os/linux/zv_sdbus_linux.h"

namespace {

constexpr const char *k_resolve_name = "org.freedesktop.resolve1";
constexpr const char *k_resolve_path = "/org/freedesktop/resolve1";
constexpr const char *k_manager_iface = "org.freedesktop.resolve1.Manager";
constexpr const char *k_link_iface = "org.freedesktop.resolve1.Link";
constexpr uint64_t k_call_usec = 500 * 1000;

struct Bus {
    sd_bus *bus = nullptr;
    ~Bus() { sd_bus_close_unref(bus); }
};

struct Msg {
    sd_bus_message *m = nullptr;
    ~Msg() { sd_bus_message_unref(m); }
};

struct Err {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~Err() { sd_bus_error_free(&e); }
};

bool loopback(uint32_t addr_net) {
    return (ntohl(addr_net) >> 24) == 127;
}

// One method call with the time limit; no bus activation (a resolved that does not run
// is not started by asking it).
int call(sd_bus *bus, const char *dest, const char *path, const char *iface, const char *member, Msg *reply,
         Err *err, const char *types, ...) {
    Msg req;
    int r = sd_bus_message_new_method_call(bus, &req.m, dest, path, iface, member);
    if (r < 0) return r;
    sd_bus_message_set_auto_start(req.m, 0);
    if (types) {
        va_list ap;
        va_start(ap, types);
        r = sd_bus_message_appendv(req.m, types, ap);
        va_end(ap);
        if (r < 0) return r;
    }
    return sd_bus_call(bus, req.m, k_call_usec, &err->e, &reply->m);
}

int open_system_bus(sd_bus **out) {
    return zv_sdbus_open_system(out, k_call_usec);
}

// True when the system bus answers and somebody owns resolved's name.
bool resolved_runs(Bus *b) {
    int r = open_system_bus(&b->bus);
    if (r < 0) {
        ZV_DEBUG("resolved: no system bus: %s\n", strerror(-r));
        return false;
    }
    Msg reply;
    Err err;
    r = call(b->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
             &reply, &err, "s", k_resolve_name);
    if (r < 0) {
        ZV_DEBUG("resolved: system bus does not answer: %s\n", err.e.message ? err.e.message : strerror(-r));
        return false;
    }
    int owned = 0;
    if (sd_bus_message_read(reply.m, "b", &owned) < 0) {
        ZV_WARN("resolved: malformed NameHasOwner reply\n");
        return false;
    }
    return owned != 0;
}

// Reads one address entry's family and bytes (the "iay" part); keeps it when it is a
// 4-byte IPv4 address outside the loopback network. Returns <0 on a malformed message.
int take_address(sd_bus_message *m, int family, uint32_t *out, int max, int *n) {
    const void *bytes = nullptr;
    size_t len = 0;
    int r = sd_bus_message_read_array(m, 'y', &bytes, &len);
    if (r < 0) return r;
    if (family != AF_INET) return 0;
    if (len != 4) {
        ZV_WARN("resolved: IPv4 DNS server entry of %zu bytes ignored\n", len);
        return 0;
    }
    uint32_t a;
    memcpy(&a, bytes, 4);
    if (loopback(a) || a == 0) return 0;
    for (int i = 0; i < *n; ++i)
        if (out[i] == a) return 0;
    if (*n < max) out[(*n)++] = a;
    return 0;
}

// Properties.Get(iface, "DNS") on path, the variant holding sig ("a(iay)" for a link,
// "a(iiay)" for the manager, whose entries with a link index other than 0 are left out).
// Returns how many servers were taken, or -1 when the reply is not what resolved sends.
int read_dns(sd_bus *bus, const char *path, const char *iface, bool manager, uint32_t *out, int max) {
    Msg reply;
    Err err;
    int r = call(bus, k_resolve_name, path, "org.freedesktop.DBus.Properties", "Get", &reply, &err, "ss",
                 iface, "DNS");
    if (r < 0) {
        ZV_WARN("resolved: reading DNS of %s failed: %s\n", path,
                err.e.message ? err.e.message : strerror(-r));
        return -1;
    }
    const char *sig = manager ? "a(iiay)" : "a(iay)";
    const char *entry = manager ? "iiay" : "iay";
    if (sd_bus_message_enter_container(reply.m, 'v', sig) <= 0 ||
        sd_bus_message_enter_container(reply.m, 'a', manager ? "(iiay)" : "(iay)") <= 0) {
        ZV_WARN("resolved: DNS of %s is not %s\n", path, sig);
        return -1;
    }
    int n = 0;
    for (;;) {
        r = sd_bus_message_enter_container(reply.m, 'r', entry);
        if (r == 0) break;
        if (r < 0) break;
        int32_t link = 0, family = 0;
        if (manager)
            r = sd_bus_message_read(reply.m, "ii", &link, &family);
        else
            r = sd_bus_message_read(reply.m, "i", &family);
        if (r < 0) break;
        if (link != 0) family = -1;  // another link's server: skipped below
        r = take_address(reply.m, family, out, max, &n);
        if (r < 0) break;
        r = sd_bus_message_exit_container(reply.m);
        if (r < 0) break;
    }
    if (r < 0) {
        ZV_WARN("resolved: malformed DNS entry of %s: %s\n", path, strerror(-r));
        return -1;
    }
    return n;
}

}  // namespace

int zv_resolved_link_servers(int ifindex, uint32_t *out, int max) {
    Bus b;
    if (!resolved_runs(&b)) return -1;
    if (!out || max <= 0) return 0;
    int n = 0;
    if (ifindex > 0) {
        Msg reply;
        Err err;
        int r = call(b.bus, k_resolve_name, k_resolve_path, k_manager_iface, "GetLink", &reply, &err, "i",
                     static_cast<int32_t>(ifindex));
        const char *path = nullptr;
        if (r < 0) {
            // A link resolved does not know has no servers of its own.
            ZV_DEBUG("resolved: GetLink(%d): %s\n", ifindex, err.e.message ? err.e.message : strerror(-r));
        } else if (sd_bus_message_read(reply.m, "o", &path) < 0 || !path) {
            ZV_WARN("resolved: malformed GetLink(%d) reply\n", ifindex);
            return 0;
        } else {
            n = read_dns(b.bus, path, k_link_iface, false, out, max);
            if (n < 0) return 0;
        }
    }
    if (n == 0) n = read_dns(b.bus, k_resolve_path, k_manager_iface, true, out, max);
    return n < 0 ? 0 : n;
}
