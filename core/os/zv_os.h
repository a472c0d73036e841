// The core's only door to the operating system's interface data. os/linux implements
// it; another platform provides the same functions.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Interface index of the first interface (in index order) whose name starts with
// prefix; 0 when there is none or prefix is empty.
int zv_os_ifindex_by_prefix(const char *prefix);
// Connection name of that interface: its alias when one is set, else its name. Copies
// at most size - 1 characters and a terminator into buf and returns 0; returns -1 and
// leaves buf untouched when there is no such interface.
int zv_os_if_connection_name(const char *prefix, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
