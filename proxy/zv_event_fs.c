/* Logger and log folder upkeep. The log file is opened on the first log call (from either
 * thread; pthread_once makes that safe) and every line is written with one write(2), so
 * lines of the loop thread and the watcher thread never interleave inside a line. */
#include "zv_event_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zv_settings.h"

static pthread_once_t g_log_once = PTHREAD_ONCE_INIT;
static int g_log_fd = -1;
static int g_log_to_stderr = 1;
static int g_log_to_file = 1;
static zv_log_sink_fn g_log_sink;
static void *g_log_sink_user;

void zv_log_set_sink(zv_log_sink_fn fn, void *user) {
    /* The user pointer is stored before the function, so a sink that is set is never paired with a
       stale pointer on this thread. */
    g_log_sink_user = user;
    g_log_sink = fn;
}

void zv_log_set_outputs(int to_stderr, int to_file) {
    g_log_to_stderr = to_stderr;
    g_log_to_file = to_file;
}

int zv_fs_mkdir_p(const char *path) {
    char buf[PATH_MAX];
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof(buf)) return -1;
    memcpy(buf, path, n + 1);
    int rc = 0;
    /* Each '/' and the final terminator ends a prefix, and each prefix is created with mode 0700;
       e.g. "/a/b" creates "/a" and then "/a/b". Starting at 1 skips the empty prefix of an
       absolute path. A failure is logged, the remaining levels are still tried, and the result
       becomes -1. */
    for (size_t i = 1; i <= n; ++i) {
        if (buf[i] != '/' && buf[i] != '\0') continue;
        char saved = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, 0700) != 0 && errno != EEXIST) {
            fprintf(stderr, "uv_fs_mkdir exception: %s %s\n", strerror(errno), buf);
            rc = -1;
        }
        buf[i] = saved;
    }
    return rc;
}

/* Runs once through pthread_once. On any failure g_log_fd stays -1 and lines go only to standard
   error and the sink. Each start opens a new file whose name carries the time to the second. */
static void zv_log_open_file(void) {
    if (!g_log_to_file) return;
    const char *dir = zv_settings_log_dir();
    if (!dir) {
        fprintf(stderr, "zarvohttp: the program's folder is unknown, logging to standard error only\n");
        return;
    }
    char stamp[32];
    time_t now = time(NULL);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H%M%S", &tmv);

    struct stat st;
    /* Any stat error other than ENOENT is only reported; the open is still attempted. */
    if (stat(dir, &st) != 0) {
        if (errno == ENOENT)
            zv_fs_mkdir_p(dir);
        else
            fprintf(stderr, "uv_fs_access exception: %s %s\n", strerror(errno), dir);
    }
    char path[PATH_MAX + 64];
    if (snprintf(path, sizeof(path), "%s/%s-%s.log", dir, "zv-http", stamp) >= (int)sizeof(path)) return;
    g_log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_log_fd < 0) fprintf(stderr, "uv_fs_open exception: %s %s\n", strerror(errno), path);
}

static const char *zv_log_tag(int level) {
    switch (level) {
        case ZV_LOG_DEBUG:
            return "---debug---";
        case ZV_LOG_INFO:
            return "---infos---";
        case ZV_LOG_WARN:
            return "---warns---";
        case ZV_LOG_ERROR:
            return "---error---";
        default:
            return "---*****---";
    }
}

size_t zv_log_format_line(char *out, size_t cap, int level, const char *file, int line, const char *msg,
                          const struct tm *when) {
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", when);
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    size_t limit = cap < ZV_LOG_LINE_MAX + 1 ? cap : ZV_LOG_LINE_MAX + 1;
    /* The limit must leave room for at least the closing '\n' and the terminator. */
    if (limit < 2) return 0;
    int n = snprintf(out, limit, "%-20s\t%-12s\t%-30s\t%5d\t%s", stamp, zv_log_tag(level), base, line, msg);
    if (n < 0) return 0;
    if ((size_t)n < limit) return (size_t)n;
    /* Cut at the line limit: the cut line still ends the line. */
    out[limit - 2] = '\n';
    return limit - 1;
}

/* Makes one message one line: line breaks inside it become spaces (a configuration text
 * or a peer's bytes must not forge log lines), and it ends with exactly one '\n', also
 * when it was cut at ZV_LOG_MESSAGE_MAX characters. */
static void zv_log_one_line(char *msg, size_t cap, int formatted) {
    /* A negative result (format error) counts as an empty message, which then becomes the lone
       '\n'. */
    size_t len = formatted < 0 ? 0 : (size_t)formatted;
    if (len > cap - 1) len = cap - 1; /* vsnprintf cut it there */
    /* A single trailing newline is taken off first so it is not turned into a space. */
    if (len > 0 && msg[len - 1] == '\n') --len;
    for (size_t i = 0; i < len; ++i)
        if (msg[i] == '\n' || msg[i] == '\r') msg[i] = ' ';
    /* A message that filled the buffer loses its last character to make room; e.g. cap 9 and len 8
       give msg[7]='\n' and msg[8]='\0'. */
    if (len > cap - 2) len = cap - 2;
    msg[len] = '\n';
    msg[len + 1] = '\0';
}

void zv_log_write(int level, const char *file, int line, const char *fmt, ...) {
    /* Level 0 suppresses the line before the log file is even opened. */
    if (level == 0) return;
    pthread_once(&g_log_once, zv_log_open_file);

    char msg[ZV_LOG_MESSAGE_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int formatted = vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    zv_log_one_line(msg, sizeof(msg), formatted);

    time_t now = time(NULL);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char text[ZV_LOG_LINE_MAX + 1];
    size_t n = zv_log_format_line(text, sizeof(text), level, file, line, msg, &tmv);

    if (g_log_to_stderr) {
        ssize_t w = write(STDERR_FILENO, text, n);
        (void)w;
    }
    if (g_log_fd >= 0 && g_log_to_file) {
        if (write(g_log_fd, text, n) < 0)
            fprintf(stderr, "uv_fs_write exception: %s %s\n", strerror(errno), "EIO");
    }
    /* The sink is read once so that the test and the call use the same function. It receives the
       finished line, including the '\n'. */
    zv_log_sink_fn sink = g_log_sink;
    if (sink) sink(level, text, g_log_sink_user);
}

int zv_log_clean_folder_at(const char *dir, time_t now) {
    DIR *d = opendir(dir);
    if (!d) {
        zv_log(ZV_LOG_ERROR, "%s %s", strerror(errno), dir);
        return -1;
    }
    struct dirent *de;
    int count = 0, deleted = 0;
    /* At most 256 names of up to 255 characters each (about 64 KiB on the stack). Entries beyond
       that are counted but not examined on this pass. */
    char names[256][256];
    int kept = 0;
    /* Collect first, delete afterwards: unlinking while reading a directory stream may
     * make readdir skip entries. */
    while ((de = readdir(d)) != NULL) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        ++count;
        if (kept < 256) snprintf(names[kept++], sizeof(names[0]), "%s", de->d_name);
    }
    closedir(d);
    zv_log(ZV_LOG_INFO, "current log file count: %d\n", count);
    for (int i = 0; i < kept; ++i) {
        char path[PATH_MAX + 64];
        if (snprintf(path, sizeof(path), "%s/%s", dir, names[i]) >= (int)sizeof(path)) continue;
        struct stat st;
        /* lstat does not follow links, so a symlink fails S_ISREG and is never removed. */
        if (lstat(path, &st) != 0) {
            zv_log(ZV_LOG_ERROR, "%s %s", strerror(errno), path);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        /* Age comes from the modification time and must be strictly greater than
           ZV_LOG_KEEP_SECONDS. An unlink failure is skipped without a log line. */
        if ((long long)now - (long long)st.st_mtime > ZV_LOG_KEEP_SECONDS) {
            if (unlink(path) == 0) {
                ++deleted;
                zv_log(ZV_LOG_INFO, "delete log file: %s\n", path);
            }
        }
    }
    /* The number of files removed; -1 only when the folder itself cannot be opened. */
    return deleted;
}

void zv_log_clean_folder(void) {
    const char *dir = zv_settings_log_dir();
    if (dir) zv_log_clean_folder_at(dir, time(NULL));
}
