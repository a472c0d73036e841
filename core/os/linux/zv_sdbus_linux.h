// Opening the system bus with a bound wait, for the core and the host's DNS hand-off.
// sd-bus on its own would wait much longer for a silent peer's authentication.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <time.h>

static inline uint64_t zv_sdbus_now_usec(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) and
// waits until the bus has said hello, at most limit_usec. 0, or a negative errno.
static inline int zv_sdbus_open_system(sd_bus **out, uint64_t limit_usec) {
    sd_bus *bus = NULL;
    const char *addr = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, addr && *addr ? addr : "unix:path=/run/dbus/system_bus_socket");
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    const uint64_t end = zv_sdbus_now_usec() + limit_usec;
    while (r >= 0 && (r = sd_bus_is_ready(bus)) == 0) {
        r = sd_bus_process(bus, NULL);
        if (r > 0) continue;
        if (r < 0) break;
        const uint64_t now = zv_sdbus_now_usec();
        if (now >= end) {
            r = -ETIMEDOUT;
            break;
        }
        r = sd_bus_wait(bus, end - now);
    }
    if (r < 0) {
        sd_bus_close_unref(bus);
        return r;
    }
    *out = bus;
    return 0;
}
