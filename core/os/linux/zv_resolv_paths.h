// Where the resolver file and the host's saved copy of it live. The core reads the copy
// (the machine's own servers while the host has replaced the file) and the host's DNS
// hand-off writes it, so both take the paths from here.
#pragma once

#include <stdlib.h>

// The resolver file: ZV_RESOLV_CONF, else /etc/resolv.conf.
static inline const char *zv_resolv_conf_path(void) {
    const char *p = getenv("ZV_RESOLV_CONF");
    return (p && *p) ? p : "/etc/resolv.conf";
}

// The folder of the saved copy: ZV_STATE_DIR, else /var/lib/zarvo. The copy itself is
// <folder>/resolv.conf.saved (ZV_RESOLV_SAVED_NAME).
static inline const char *zv_resolv_state_dir(void) {
    const char *p = getenv("ZV_STATE_DIR");
    return (p && *p) ? p : "/var/lib/zarvo";
}
#define ZV_RESOLV_SAVED_NAME "resolv.conf.saved"
