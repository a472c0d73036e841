/* Allocation functions of zarvohttp with the debug-mode allocation tracker. Every object
 * of the service is allocated through them. */
#ifndef ZV_ALLOC_H
#define ZV_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory is zero-filled; running out of memory ends the process with status 1. While the
 * tracker is on, every block is recorded with its call site. */
void *zv_alloc_at(size_t size, const char *file, int line);
void *zv_realloc_at(void *p, size_t size, const char *file, int line);
/* Same as zv_alloc_at without the zero fill, for buffers that are written before read. */
void *zv_malloc_at(size_t size, const char *file, int line);
void zv_free(void *p);
char *zv_strndup_at(const char *s, size_t n, const char *file, int line);
#define zv_calloc(size) zv_alloc_at((size), __FILE__, __LINE__)
#define zv_malloc(size) zv_malloc_at((size), __FILE__, __LINE__)
#define zv_realloc(p, size) zv_realloc_at((p), (size), __FILE__, __LINE__)
#define zv_strndup(s, n) zv_strndup_at((s), (n), __FILE__, __LINE__)

/* Debug mode switches the tracker on before any configuration object exists. */
void zv_alloc_tracker_enable(int on);
size_t zv_alloc_tracker_live(void);
/* One line per live block on standard output, then a rule of 124 '-'. */
void zv_alloc_tracker_report(void);

#ifdef __cplusplus
}
#endif

#endif
