/* Service logger: timestamped tab-separated lines to standard error and to a log file
 * created anew at every start; seven-day cleanup of the log folder; file helpers. */
#ifndef ZV_EVENT_FS_H
#define ZV_EVENT_FS_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZV_LOG_DEBUG = 1, ZV_LOG_INFO = 2, ZV_LOG_WARN = 3, ZV_LOG_ERROR = 4 };

/* Limits of one log call: the message is cut at ZV_LOG_MESSAGE_MAX characters and the
 * whole line (time, tag, source, line number, message) at ZV_LOG_LINE_MAX characters.
 * Every written line ends with '\n', a cut one too, so a long message never runs into
 * the next line. */
#define ZV_LOG_MESSAGE_MAX 1255
#define ZV_LOG_LINE_MAX 2047
#define ZV_LOG_KEEP_SECONDS 604800

void zv_log_write(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define zv_log(level, ...) zv_log_write((level), __FILE__, __LINE__, __VA_ARGS__)

/* Optional observer of every written line (tests use it to look for log texts). */
typedef void (*zv_log_sink_fn)(int level, const char *line, void *user);
void zv_log_set_sink(zv_log_sink_fn fn, void *user);
/* Whether lines go to standard error and to the log file (both on by default). */
void zv_log_set_outputs(int to_stderr, int to_file);

/* Formats one line exactly as it is written; returns its length. */
size_t zv_log_format_line(char *out, size_t cap, int level, const char *file, int line, const char *msg,
                          const struct tm *when);

/* Deletes regular files older than seven days from the log folder (the program's folder
 * + "/log/sdwan-http-service", or the configured one). */
void zv_log_clean_folder(void);
/* Same, for any folder and a given current time; returns the number of deleted files. */
int zv_log_clean_folder_at(const char *dir, time_t now);

/* Creates a folder path one component at a time (existing components are fine). */
int zv_fs_mkdir_p(const char *path);

#ifdef __cplusplus
}
#endif

#endif
