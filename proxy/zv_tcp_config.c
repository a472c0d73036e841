/* JSON document parser and domain-file watcher. Member names are matched without regard
 * to case (cJSON_GetObjectItem); a missing member is a warning and reads as 0. */
#include "zv_tcp_config.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "zv_alloc.h"
#include "zv_event_fs.h"
#include "zv_settings.h"

/* Clamps a configured size into [ZV_BUFFER_MIN, ZV_BUFFER_MAX]. For example, 0 or a negative value
   gives 1024 and 100000000 gives 67108864, so a member that is missing (and so reads as 0) still
   gives a usable buffer. */
size_t zv_config_buffer_size(int32_t value) {
    if (value < ZV_BUFFER_MIN) return ZV_BUFFER_MIN;
    if (value > ZV_BUFFER_MAX) return ZV_BUFFER_MAX;
    return (size_t)value;
}

zv_tcp_config_t *zv_tcp_config_create(zv_event_loop_t *ev) {
    /* The holder starts zeroed, with no listen address, no reload timer and no configuration until
       a document is parsed. */
    zv_tcp_config_t *h = zv_calloc(sizeof(*h));
    h->ev = ev;
    return h;
}

static void zv_proxy_config_free(zv_proxy_config_t *c) {
    if (!c) return;
    zv_proxy_domain_free(c->domains);
    zv_free(c);
}

void zv_tcp_config_free(zv_tcp_config_t *h) {
    if (!h) return;
    zv_event_timer_free(h->reload_timer);
    zv_proxy_config_free(h->config);
    zv_free(h->listen_addr);
    zv_free(h);
}

/* An absent member returns `missing` with a warning, but a member that is present and not a number
   returns 0 with no warning. Callers choose `missing` so that absence can be told apart, as "type"
   does with INT32_MIN. */
static int32_t zv_json_int(const cJSON *root, const char *name, const char *warning, int32_t missing) {
    const cJSON *it = cJSON_GetObjectItem(root, name);
    if (!it) {
        zv_log(ZV_LOG_WARN, "%s", warning);
        return missing;
    }
    if (!cJSON_IsNumber(it)) return 0;
    return (int32_t)it->valueint; /* cJSON saturates valueint to the int range */
}

static int zv_json_port(const cJSON *it, uint16_t *out) {
    /* The range is checked on valuedouble, so 70000 or -1 fail instead of wrapping. A fractional
       value such as 80.7 passes and valueint truncates it to 80. */
    if (!cJSON_IsNumber(it) || it->valuedouble < 0 || it->valuedouble > 65535) return -1;
    *out = (uint16_t)it->valueint;
    return 0;
}

static void zv_config_load_routes(zv_proxy_config_t *c, const cJSON *root) {
    const cJSON *routes = cJSON_GetObjectItem(root, "routes");
    const cJSON *devices = cJSON_GetObjectItem(root, "devices");
    /* When routes is missing or is not an array, no domains load, but the caller still installs
       the configuration. */
    if (!cJSON_IsArray(routes)) {
        zv_log(ZV_LOG_ERROR, "read json error: json_root\n");
        return;
    }
    const cJSON *route;
    cJSON_ArrayForEach(route, routes) {
        /* A malformed route ends the whole walk. Routes before it keep the domains they inserted,
           and routes after it are not read. */
        if (!cJSON_IsObject(route)) {
            zv_log(ZV_LOG_ERROR, "read json error: json_acl_array\n");
            return;
        }
        const cJSON *uid = cJSON_GetObjectItem(route, "uid");
        const cJSON *dms = cJSON_GetObjectItem(route, "dms");
        const cJSON *rtype = cJSON_GetObjectItem(route, "type");
        if (!cJSON_IsNumber(uid)) {
            zv_log(ZV_LOG_ERROR, "read json error: json_uid\n");
            return;
        }
        if (!cJSON_IsArray(dms)) {
            zv_log(ZV_LOG_ERROR, "read json error: json_domains\n");
            return;
        }
        if (!cJSON_IsNumber(rtype)) {
            zv_log(ZV_LOG_ERROR, "read json error: json_type\n");
            return;
        }
        /* Route and device uids go through the same cast to uint32_t, so they match when they
           convert to the same value. */
        uint32_t route_uid = (uint32_t)uid->valuedouble;
        /* Each route starts from an empty endpoint: a route whose device is unknown must
         * not inherit the device of the route before it. */
        zv_domain_endpoint_t ep;
        memset(&ep, 0, sizeof(ep));
        int have_device = 0;
        const cJSON *dev;
        /* The first device whose uid matches decides the endpoint. A malformed device entry met
           before it stops the search and leaves the route with no device. A missing devices member
           leaves every route with no device. */
        cJSON_ArrayForEach(dev, devices) {
            if (!cJSON_IsObject(dev)) {
                zv_log(ZV_LOG_ERROR, "read json error: json_device_item\n");
                break;
            }
            const cJSON *duid = cJSON_GetObjectItem(dev, "uid");
            const cJSON *addr = cJSON_GetObjectItem(dev, "addr");
            const cJSON *port = cJSON_GetObjectItem(dev, "port");
            if (!cJSON_IsNumber(duid)) {
                zv_log(ZV_LOG_ERROR, "read json error: json_uid\n");
                break;
            }
            if (!cJSON_IsString(addr)) {
                zv_log(ZV_LOG_ERROR, "read json error: json_addr\n");
                break;
            }
            if (!cJSON_IsNumber(port)) {
                zv_log(ZV_LOG_ERROR, "read json error: json_port\n");
                break;
            }
            if ((uint32_t)duid->valuedouble != route_uid) continue;
            uint16_t p = 0;
            if (zv_json_port(port, &p) != 0 || uv_ip4_addr(addr->valuestring, p, &ep.device) != 0) {
                /* A bad port or address clears the half-filled endpoint, so the route counts as
                   having no device. */
                memset(&ep, 0, sizeof(ep));
                zv_log(ZV_LOG_ERROR, "parser ip addr error uid: %u\n", route_uid);
            } else {
                have_device = 1;
            }
            break;
        }
        int32_t route_type = (int32_t)rtype->valueint;
        /* Only via-device routes need a device. Routes of other types insert their domains with
           the zeroed endpoint. */
        if (route_type == ZV_ROUTE_VIA_DEVICE && !have_device) {
            zv_log(ZV_LOG_ERROR, "route uid: %u names no usable device, its domains are skipped\n",
                   route_uid);
            continue;
        }
        const cJSON *dm;
        cJSON_ArrayForEach(dm, dms) {
            /* Non-string entries and failed inserts are logged and skipped one at a time, and the
               route's other domains still load. */
            if (!cJSON_IsString(dm) || zv_proxy_domain_insert(c->domains, route_uid, dm->valuestring,
                                                              strlen(dm->valuestring), route_type, &ep) != 0)
                zv_log(ZV_LOG_ERROR, "proxy add domain error\n");
        }
    }
}

/* Stores the modification time that the reload timer later compares against. errno is negated
   because libuv's error-name functions take negative errno values on Unix. */
static int zv_config_stat(const char *path, struct timespec *mtime, int level) {
    struct stat st;
    if (stat(path, &st) != 0) {
        int e = -errno;
        zv_log(level, "uv_fs_access error name: %s error msg: %s\n", uv_err_name(e), uv_strerror(e));
        return -1;
    }
    *mtime = st.st_mtim;
    return 0;
}

static void zv_config_file_path(char *out, size_t cap, const char *name) {
    snprintf(out, cap, "%s/%s", g_zv_settings.domain_dir, name);
}

static void zv_config_reload_timer(void *user, zv_event_timer_t *t) {
    (void)t;
    zv_tcp_config_reload(user);
}

static void zv_config_load_files(zv_tcp_config_t *h, zv_proxy_config_t *c) {
    /* Without the domain directory nothing is loaded and no reload timer is started. */
    if (access(g_zv_settings.domain_dir, F_OK) != 0) {
        int e = -errno;
        zv_log(ZV_LOG_WARN, "uv_fs_access error name: %s error msg: %s\n", uv_err_name(e), uv_strerror(e));
        return;
    }
    /* The timer is created once per holder and reused by later documents. A holder with no loop
       never gets a timer, so its files are read only once. */
    if (h->ev && !h->reload_timer) h->reload_timer = zv_event_timer_create(h->ev, h, zv_config_reload_timer);
    if (h->ev && (!h->reload_timer || zv_event_timer_start(h->reload_timer, 3000, 3000) != 0))
        zv_log(ZV_LOG_ERROR, "zv_tcp_server_cfg_parser: timer start failure\n");
    char path[600];
    zv_config_file_path(path, sizeof(path), ZV_STREAM_DOMAIN_FILE);
    /* The time is recorded before the load, and only a file that exists is loaded. A missing file
       keeps the zero time from zv_calloc, so once it appears the reload check sees a difference
       and loads it. */
    if (zv_config_stat(path, &c->stream_domain_mtime, ZV_LOG_WARN) == 0 &&
        zv_proxy_domain_load_file(c->domains, path) == 0)
        zv_log(ZV_LOG_INFO, "loading %s success\n", path);
    zv_config_file_path(path, sizeof(path), ZV_GLOBAL_ACCEL_FILE);
    if (zv_config_stat(path, &c->global_accel_mtime, ZV_LOG_WARN) == 0 &&
        zv_proxy_domain_load_file(c->domains, path) == 0)
        zv_log(ZV_LOG_INFO, "loading %s success\n", path);
}

/* Returns false for a file that is missing or cannot be stat'ed, so deleting a file does not by
   itself cause a reload. */
bool zv_tcp_server_cfg_fs_check_time(zv_tcp_config_t *holder, const char *path,
                                     const struct timespec *recorded) {
    (void)holder;
    if (access(path, F_OK) != 0) return false;
    struct stat st;
    if (stat(path, &st) != 0) {
        int e = -errno;
        zv_log(ZV_LOG_ERROR, "zv_tcp_server_cfg_fs_check_time: error name: %s error msg: %s\n",
               uv_err_name(e), uv_strerror(e));
        return false;
    }
    /* Whole seconds count too: a file rewritten within the same nanosecond fraction but a
     * different second has changed. */
    return st.st_mtim.tv_sec != recorded->tv_sec || st.st_mtim.tv_nsec != recorded->tv_nsec;
}

void zv_tcp_config_reload(zv_tcp_config_t *h) {
    zv_proxy_config_t *c = h->config;
    /* Reload applies only to a FILES configuration. For any other type the timer tick does
       nothing. */
    if (!c || c->type != ZV_CFG_TYPE_FILES) return;
    char sd[600], ga[600];
    zv_config_file_path(sd, sizeof(sd), ZV_STREAM_DOMAIN_FILE);
    zv_config_file_path(ga, sizeof(ga), ZV_GLOBAL_ACCEL_FILE);
    bool changed = zv_tcp_server_cfg_fs_check_time(h, sd, &c->stream_domain_mtime);
    /* The check is called before the `||`, so both files are always examined, even when the first
       has already changed. */
    changed = zv_tcp_server_cfg_fs_check_time(h, ga, &c->global_accel_mtime) || changed;
    if (!changed) return;
    /* Both files feed one domain set, so any change rebuilds the set from both files instead of
       patching it. */
    zv_proxy_domain_free(c->domains);
    c->domains = zv_proxy_domain_create();
    /* The recorded time is refreshed only after a successful load. A failed load keeps the old
       time, so the next tick sees the difference again and retries. */
    if (zv_proxy_domain_load_file(c->domains, sd) == 0) {
        zv_config_stat(sd, &c->stream_domain_mtime, ZV_LOG_ERROR);
        zv_log(ZV_LOG_INFO, "loaded file successfully: %s\n", sd);
    }
    if (zv_proxy_domain_load_file(c->domains, ga) == 0) {
        zv_config_stat(ga, &c->global_accel_mtime, ZV_LOG_ERROR);
        zv_log(ZV_LOG_INFO, "loaded file successfully: %s\n", ga);
    }
}

/* Returns a buffer that the caller frees, with its length in *len. Every failure closes the
   descriptor and returns NULL. */
static char *zv_read_whole_file(const char *path, size_t *len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = -errno;
        zv_log(ZV_LOG_ERROR, "uv_fs_read exception: %s %s\n", uv_strerror(e), uv_err_name(e));
        return NULL;
    }
    /* Reads in 256-byte steps and doubles the buffer whenever fewer than 256 bytes are free, so
       every read fits. The size limit is checked only when the buffer has to grow. The buffer has
       no terminating zero, so callers rely on the length. */
    size_t cap = 10240, n = 0;
    char *buf = zv_calloc(cap);
    for (;;) {
        if (cap - n < 256) {
            if (cap >= ZV_CONFIG_FILE_MAX) {
                zv_log(ZV_LOG_ERROR, "configuration file %s is larger than %d bytes\n", path,
                       ZV_CONFIG_FILE_MAX);
                zv_free(buf);
                close(fd);
                return NULL;
            }
            buf = zv_realloc(buf, cap * 2);
            cap *= 2;
        }
        ssize_t r = read(fd, buf + n, 256);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = -errno;
            zv_log(ZV_LOG_ERROR, "uv_fs_read exception: %s %s\n", uv_strerror(e), uv_err_name(e));
            zv_free(buf);
            close(fd);
            return NULL;
        }
        if (r == 0) break;
        n += (size_t)r;
    }
    close(fd);
    *len = n;
    return buf;
}

bool zv_tcp_server_cfg_parser(zv_tcp_config_t *h, bool from_file, const char *text_or_path, size_t len) {
    char *owned = NULL;
    const char *text = text_or_path;
    if (from_file) {
        owned = zv_read_whole_file(text_or_path, &len);
        text = owned;
    }
    /* Parsing by length means the buffer needs no terminating zero, and cJSON keeps its own copies
       of strings, so the text can be freed right after. A failed file read leaves text NULL and
       ends in the false return below. */
    cJSON *root = text ? cJSON_ParseWithLengthOpts(text, len, NULL, 0) : NULL;
    zv_free(owned);
    /* On this failure the holder's listen address, port and configuration stay as they were. */
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        zv_log(ZV_LOG_ERROR, "read json error: json_root\n");
        return false;
    }

    const cJSON *la = cJSON_GetObjectItem(root, "listen_addr");
    if (!la) zv_log(ZV_LOG_WARN, "read json error: json_listen_addr\n");
    zv_free(h->listen_addr);
    /* The listen address is replaced even when the member is missing or is not a string, and it is
       then NULL. */
    h->listen_addr = cJSON_IsString(la) ? zv_strndup(la->valuestring, strlen(la->valuestring)) : NULL;
    const cJSON *lp = cJSON_GetObjectItem(root, "listen_port");
    if (!lp) zv_log(ZV_LOG_WARN, "read json error: json_listen_port\n");
    /* listen_port is zeroed first, so an invalid member leaves 0 alongside a false
       listen_port_valid. */
    h->listen_port = 0;
    h->listen_port_valid = zv_json_port(lp, &h->listen_port) == 0;

    zv_proxy_config_t *c = zv_calloc(sizeof(*c));
    c->up_read_timeout = zv_json_int(root, "up_read_timeout", "read json error: json_up_read_timeout\n", 0);
    c->down_read_timeout =
        zv_json_int(root, "down_read_timeout", "read json error: json_down_read_timeout\n", 0);
    c->up_buffer_default =
        zv_json_int(root, "up_buffer_default", "read json error: json_up_buffer_default\n", 0);
    c->down_buffer_default =
        zv_json_int(root, "down_buffer_default", "read json error: json_down_buffer_default\n", 0);
    c->up_buffer = zv_json_int(root, "up_buffer", "read json error: json_up_buffer\n", 0);
    c->down_buffer = zv_json_int(root, "down_buffer", "read json error: json_down_buffer\n", 0);
    /* INT32_MIN marks a missing type. It matches neither ZV_CFG_TYPE_FILES nor
       ZV_CFG_TYPE_DEVICES, so the configuration is installed with an empty domain set. */
    c->type = zv_json_int(root, "type", "read json error: json_type\n", INT32_MIN);
    c->mark = zv_json_int(root, "mark", "read json error: json_mark\n", 0);
    if (!cJSON_GetObjectItem(root, "devices")) zv_log(ZV_LOG_WARN, "read json error: json_devices\n");
    if (!cJSON_GetObjectItem(root, "routes")) zv_log(ZV_LOG_WARN, "read json error: json_routes\n");
    c->domains = zv_proxy_domain_create();

    if (c->type == ZV_CFG_TYPE_FILES)
        zv_config_load_files(h, c);
    else if (c->type == ZV_CFG_TYPE_DEVICES)
        zv_config_load_routes(c, root);

    /* The new configuration is fully built before the old one is freed, so the holder never points
       at a half-built one. */
    zv_proxy_config_free(h->config);
    h->config = c;
    cJSON_Delete(root);
    return true;
}
