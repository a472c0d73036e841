/* Intrusive circular doubly linked lists used by every record of the proxy service. */
#ifndef ZV_LIST_H
#define ZV_LIST_H

#include <stddef.h>

typedef struct zv_list_s {
    struct zv_list_s *prev;
    struct zv_list_s *next;
} zv_list_t;

#define ZV_CONTAINER_OF(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

static inline void zv_list_init(zv_list_t *h) {
    h->prev = h->next = h;
}
static inline int zv_list_empty(const zv_list_t *h) {
    return h->next == h;
}

static inline void zv_list_insert_after(zv_list_t *pos, zv_list_t *n) {
    n->next = pos->next;
    n->prev = pos;
    pos->next->prev = n;
    pos->next = n;
}
/* Head insertion (newest first) and tail insertion (arrival order). */
static inline void zv_list_push_front(zv_list_t *h, zv_list_t *n) {
    zv_list_insert_after(h, n);
}
static inline void zv_list_push_back(zv_list_t *h, zv_list_t *n) {
    zv_list_insert_after(h->prev, n);
}

static inline void zv_list_remove(zv_list_t *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = n;
}

/* Moves every node of src onto the empty list dst, leaving src empty. */
static inline void zv_list_move_all(zv_list_t *dst, zv_list_t *src) {
    if (zv_list_empty(src)) {
        zv_list_init(dst);
        return;
    }
    dst->next = src->next;
    dst->prev = src->prev;
    dst->next->prev = dst;
    dst->prev->next = dst;
    zv_list_init(src);
}

#endif
