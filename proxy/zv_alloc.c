/* Allocation functions and the debug-mode tracker. The tracker is a plain list of
 * {call site, address, size} records under a mutex: the watcher thread may log (and so
 * allocate) while the loop thread runs. */
#include "zv_alloc.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_list.h"

/* One record per live block while tracking is on. Records come from plain calloc, so the tracker
   never records its own bookkeeping. */
typedef struct zv_alloc_record_s {
    char file[64];
    size_t line;
    void *address;
    size_t size;
    zv_list_t link;
} zv_alloc_record_t;

static int g_track;
/* Circular list head pointing at itself, so the empty list needs no setup call. */
static zv_list_t g_records = {&g_records, &g_records};
static size_t g_record_count;
static pthread_mutex_t g_track_lock = PTHREAD_MUTEX_INITIALIZER;

/* Every allocation path ends here on failure, so callers never see a null result. */
static void zv_out_of_memory(size_t size) {
    fprintf(stderr, "zarvohttp: out of memory (%zu bytes)\n", size);
    exit(1);
}

static void zv_track_add(void *p, size_t size, const char *file, int line) {
    zv_alloc_record_t *r = calloc(1, sizeof(*r));
    if (!r) zv_out_of_memory(sizeof(*r));
    /* Keeps only the part after the last '/', cut by snprintf to 63 characters; e.g.
       "proxy/zv_dns_client.c" is stored as "zv_dns_client.c". */
    const char *base = strrchr(file, '/');
    snprintf(r->file, sizeof(r->file), "%s", base ? base + 1 : file);
    r->line = (size_t)line;
    r->address = p;
    r->size = size;
    pthread_mutex_lock(&g_track_lock);
    zv_list_push_back(&g_records, &r->link);
    ++g_record_count;
    pthread_mutex_unlock(&g_track_lock);
}

static void zv_track_remove(void *p) {
    pthread_mutex_lock(&g_track_lock);
    /* Linear scan that removes the first record with this address. A block allocated before
       tracking was switched on has no record and is passed over. */
    for (zv_list_t *n = g_records.next; n != &g_records; n = n->next) {
        zv_alloc_record_t *r = ZV_CONTAINER_OF(n, zv_alloc_record_t, link);
        if (r->address == p) {
            zv_list_remove(n);
            --g_record_count;
            free(r);
            break;
        }
    }
    pthread_mutex_unlock(&g_track_lock);
}

void zv_alloc_tracker_enable(int on) {
    g_track = on;
}

size_t zv_alloc_tracker_live(void) {
    pthread_mutex_lock(&g_track_lock);
    size_t n = g_record_count;
    pthread_mutex_unlock(&g_track_lock);
    return n;
}

void zv_alloc_tracker_report(void) {
    pthread_mutex_lock(&g_track_lock);
    for (zv_list_t *n = g_records.next; n != &g_records; n = n->next) {
        zv_alloc_record_t *r = ZV_CONTAINER_OF(n, zv_alloc_record_t, link);
        /* The mem_size column repeats the total live count on every line. */
        printf("file: %-50s\tline: %4zu\taddress: %16p\tsize: %7zu\tmem_size: %4zu\n", r->file, r->line,
               r->address, r->size, g_record_count);
    }
    pthread_mutex_unlock(&g_track_lock);
    char dashes[125];
    memset(dashes, '-', 124);
    dashes[124] = '\0';
    printf("%s\n", dashes);
    fflush(stdout);
}

void *zv_alloc_at(size_t size, const char *file, int line) {
    /* A zero size still gets one byte, so the caller receives a distinct non-null pointer; the
       record keeps size 0. */
    void *p = calloc(1, size ? size : 1);
    if (!p) zv_out_of_memory(size);
    if (g_track) zv_track_add(p, size, file, line);
    return p;
}

void *zv_malloc_at(size_t size, const char *file, int line) {
    void *p = malloc(size ? size : 1);
    if (!p) zv_out_of_memory(size);
    if (g_track) zv_track_add(p, size, file, line);
    return p;
}

void *zv_realloc_at(void *p, size_t size, const char *file, int line) {
    /* The old record is dropped before realloc because the block may move; the resulting address
       is recorded afterwards. */
    if (g_track && p) zv_track_remove(p);
    void *q = realloc(p, size ? size : 1);
    if (!q) zv_out_of_memory(size);
    if (g_track) zv_track_add(q, size, file, line);
    return q;
}

void zv_free(void *p) {
    if (!p) return;
    if (g_track) zv_track_remove(p);
    free(p);
}

char *zv_strndup_at(const char *s, size_t n, const char *file, int line) {
    /* No terminator is written here: zv_alloc_at zero-fills all n+1 bytes, so d[n] is already
       '\0'. */
    char *d = zv_alloc_at(n + 1, file, line);
    memcpy(d, s, n);
    return d;
}
