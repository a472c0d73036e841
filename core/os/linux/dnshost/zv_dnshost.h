// The host's side of the adapter DNS hand-off on Linux: what a program hosting the core
// passes as its modify-DNS callback (zvsd_set_modifydns_callback). Used by zarvocli and
// the desktop client; it is not part of the core library.
//
// With systemd-resolved running, set makes the adapter link's DNS server the given one,
// with the routing domain "~." and default-route on, over resolved's D-Bus interface, and
// restore reverts the link. Without it, set rewrites the resolver file after keeping a
// copy of it (and whether it was a symbolic link), and restore puts the copy back; a copy
// left by a process that died is put back by zv_dnshost_recover at the next start.
// The machine is never left without DNS: a set that fails part-way restores what it
// changed.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// What the hand-off did, one line at a time (for the host's log or standard output).
typedef void (*zv_dnshost_print_fn)(const char *line);
void zv_dnshost_set_print(zv_dnshost_print_fn fn);

// The modify-DNS callback: set = 1 with the adapter's interface name and the server text
// (extra: more servers separated by "," or blanks, may be empty or null); set = 0 (null
// texts) restores what the last set changed. Non-zero when done.
int zv_dnshost_modify(const char *adapter, const char *servers, const char *extra, int set);

// Puts back a resolver file that a process which died while its set was in force left
// replaced. Call once at start, before the core runs. Returns true when nothing was left
// or it was restored.
bool zv_dnshost_recover(void);

// Paths: the resolver file (ZV_RESOLV_CONF, default /etc/resolv.conf) and the folder of
// the saved copy (ZV_STATE_DIR, default /var/lib/zarvo; the copy is resolv.conf.saved).
const char *zv_dnshost_resolv_path(void);
const char *zv_dnshost_saved_path(void);

#ifdef __cplusplus
}
#endif
