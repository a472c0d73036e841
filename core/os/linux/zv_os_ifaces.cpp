// Interface lookups from the kernel's interface list (if_nameindex) and the alias
// kept in /sys/class/net/<name>/ifalias.
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include "base/zv_utils.h"
#include "os/zv_os.h"

// Finds the lowest-index interface whose name starts with prefix; copies its name.
static int find_by_prefix(const char *prefix, char name[IF_NAMESIZE]) {
    // 0, with name untouched, for an empty prefix, no match or an unreadable list.
    if (!prefix || !*prefix) return 0;
    struct if_nameindex *list = if_nameindex();
    if (!list) return 0;
    size_t plen = strlen(prefix);
    int best = 0;
    for (struct if_nameindex *i = list; i->if_index != 0 && i->if_name; i++) {
        if (strncmp(i->if_name, prefix, plen) != 0) continue;
        // Lowest index wins whatever the list order: prefix "eth" over eth1 (index 3) and eth0
        // (index 2) gives eth0, and "eth" also matches "eth10".
        if (best == 0 || (int)i->if_index < best) {
            best = (int)i->if_index;
            zv_strlcpy(name, i->if_name, IF_NAMESIZE);
        }
    }
    if_freenameindex(list);
    return best;
}

int zv_os_ifindex_by_prefix(const char *prefix) {
    char name[IF_NAMESIZE];
    return find_by_prefix(prefix, name);
}

int zv_os_if_connection_name(const char *prefix, char *buf, size_t size) {
    char name[IF_NAMESIZE];
    // -1 for an unusable buf or no match; else buf gets the alias, or the name when the alias file
    // is missing or empty, cut to size.
    if (!buf || size == 0 || find_by_prefix(prefix, name) == 0) return -1;
    char path[64 + IF_NAMESIZE];
    snprintf(path, sizeof path, "/sys/class/net/%s/ifalias", name);
    char alias[256] = "";
    FILE *f = fopen(path, "r");
    if (f) {
        if (!fgets(alias, sizeof alias, f)) alias[0] = '\0';
        fclose(f);
        // Drops the trailing newline, so an alias of only a newline falls back to the name.
        alias[strcspn(alias, "\r\n")] = '\0';
    }
    zv_strlcpy(buf, alias[0] ? alias : name, size);
    return 0;
}
