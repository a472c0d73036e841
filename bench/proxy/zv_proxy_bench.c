/* Load tool for the zarvohttp benchmarks (loopback only, bounded in time and count).
 *
 *   zv_proxy_bench origin <port>
 *       HTTP/1.1 origin: "GET .../b/<n>" answers n bytes, keep-alive.
 *   zv_proxy_bench rps <proxy-port|0> <origin-port> <connections> <seconds> <keepalive 0|1> <body bytes>
 *       Requests per second, straight to the origin (proxy port 0) or through a proxy.
 *   zv_proxy_bench stream <proxy-port|0> <origin-port> <bytes>
 *       One download of <bytes>; prints MiB/s.
 *   zv_proxy_bench tunnels <proxy-port> <origin-port> <count> <hold-seconds>
 *       Opens <count> CONNECT tunnels, sends one request through each, holds them open,
 *       prints "open <n>" when all are up, then waits <hold-seconds> before closing. */
#define _GNU_SOURCE /* memmem */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

/* One libuv default loop is shared by the origin and by every client, and every handle in the
   program is initialised on it. */
static uv_loop_t *g_loop;
static struct sockaddr_in g_target; /* where clients connect: proxy or origin */
/* g_via_proxy switches plain requests to absolute-URI form; g_keepalive decides whether a client
   sends its next request on the same connection after a complete response. */
static int g_origin_port, g_via_proxy, g_keepalive;
static long long g_body;
/* This is the source buffer for all origin body bytes; main fills it with 'z', and origin_pump
   writes bodies in slices of at most its size. */
static char g_zeros[1 << 20];

/* ---- origin ---- */

typedef struct {
    /* The connection is recovered in callbacks through tcp.data. It is allocated in origin_accept
       and freed with the handle in origin_closed. */
    uv_tcp_t tcp;
    /* Request bytes that have not been answered yet. origin_alloc offers only the free tail, so a
       read never overwrites a buffered request. */
    char in[8192];
    size_t in_len;
    long long left; /* body bytes still to send */
    uv_write_t wr;
    char head[128];
    /* wr and head are reused for every write, so at most one uv_write may be in flight.
       origin_pump returns while this is set, and origin_written clears it. */
    int writing;
} origin_conn_t;

static void origin_pump(origin_conn_t *c);

/* h->data points at the whole origin_conn_t, so freeing it releases the handle together with its
   buffers. */
static void origin_closed(uv_handle_t *h) {
    free(h->data);
}

/* On success the connection goes straight back to origin_pump, which sends the next body slice or
   answers the next buffered request. On error it closes instead. */
static void origin_written(uv_write_t *w, int status) {
    origin_conn_t *c = w->data;
    c->writing = 0;
    if (status) {
        if (!uv_is_closing((uv_handle_t *)&c->tcp)) uv_close((uv_handle_t *)&c->tcp, origin_closed);
        return;
    }
    origin_pump(c);
}

/* Only one response is in progress at a time. The body is sent first, then the next complete head
   is taken from in. For example, "GET /b/3000000" yields a 3000000 Content-Length header followed
   by slices of 1048576, 1048576 and 902848 bytes. */
static void origin_pump(origin_conn_t *c) {
    if (c->writing || uv_is_closing((uv_handle_t *)&c->tcp)) return;
    if (c->left > 0) {
        size_t n = c->left > (long long)sizeof(g_zeros) ? sizeof(g_zeros) : (size_t)c->left;
        c->left -= (long long)n;
        uv_buf_t b = uv_buf_init(g_zeros, (unsigned)n);
        c->writing = 1;
        c->wr.data = c;
        uv_write(&c->wr, (uv_stream_t *)&c->tcp, &b, 1, origin_written);
        return;
    }
    /* Next request already buffered? */
    char *end = memmem(c->in, c->in_len, "\r\n\r\n", 4);
    /* Without a full head, nothing is sent; origin_read calls back in once more bytes arrive. */
    if (!end) return;
    size_t used = (size_t)(end + 4 - c->in);
    /* Only the first "/b/" inside this head counts. Without one, or with no digits after it, atoll
       gives 0 and the answer has an empty body. */
    char *b = memmem(c->in, used, "/b/", 3);
    long long n = b ? atoll(b + 3) : 0;
    /* Pipelined bytes after this head move to the front, so the next request starts at c->in. */
    memmove(c->in, c->in + used, c->in_len - used);
    c->in_len -= used;
    int hl = snprintf(c->head, sizeof(c->head), "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\n\r\n", n);
    c->left = n;
    uv_buf_t hb = uv_buf_init(c->head, (unsigned)hl);
    c->writing = 1;
    c->wr.data = c;
    uv_write(&c->wr, (uv_stream_t *)&c->tcp, &hb, 1, origin_written);
}

/* Reads land directly after the buffered bytes; libuv's suggested size is ignored in favour of the
   room that is left. */
static void origin_alloc(uv_handle_t *h, size_t s, uv_buf_t *buf) {
    (void)s;
    origin_conn_t *c = h->data;
    buf->base = c->in + c->in_len;
    buf->len = sizeof(c->in) - c->in_len;
}

static void origin_read(uv_stream_t *st, ssize_t n, const uv_buf_t *buf) {
    (void)buf;
    origin_conn_t *c = st->data;
    if (n < 0) {
        if (!uv_is_closing((uv_handle_t *)st)) uv_close((uv_handle_t *)st, origin_closed);
        return;
    }
    c->in_len += (size_t)n;
    /* A buffer filled to the brim is discarded whole, so the next read again has the full buffer
       available. */
    if (c->in_len == sizeof(c->in)) c->in_len = 0; /* garbage: drop */
    origin_pump(c);
}

/* calloc starts in_len, left and writing at zero. A failed accept status is ignored without
   allocating anything. */
static void origin_accept(uv_stream_t *l, int status) {
    if (status) return;
    origin_conn_t *c = calloc(1, sizeof(*c));
    uv_tcp_init(g_loop, &c->tcp);
    c->tcp.data = c;
    if (uv_accept(l, (uv_stream_t *)&c->tcp) != 0) {
        uv_close((uv_handle_t *)&c->tcp, origin_closed);
        return;
    }
    /* Small header writes and request replies go out at once instead of waiting on Nagle
       coalescing. */
    uv_tcp_nodelay(&c->tcp, 1);
    uv_read_start((uv_stream_t *)&c->tcp, origin_alloc, origin_read);
}

/* The listener is static, so it outlives this call while the loop runs. "ready <port>" is flushed
   so that a driving script can wait for it before starting clients. */
static int run_origin(int port) {
    static uv_tcp_t l;
    struct sockaddr_in a;
    uv_ip4_addr("127.0.0.1", port, &a);
    uv_tcp_init(g_loop, &l);
    if (uv_tcp_bind(&l, (struct sockaddr *)&a, 0) || uv_listen((uv_stream_t *)&l, 4096, origin_accept)) {
        fprintf(stderr, "origin: cannot listen on %d\n", port);
        return 1;
    }
    printf("ready %d\n", port);
    fflush(stdout);
    return uv_run(g_loop, UV_RUN_DEFAULT);
}

/* ---- clients ---- */

enum { C_CONNECTING, C_TUNNEL_REPLY, C_RESPONSE, C_HOLD, C_DONE };

/* One slot per connection, reused across reconnects: client_start reinitialises tcp in place, and
   client_closed restarts the slot for rps and stream clients unless stopping. in holds only
   response heads. */
typedef struct {
    uv_tcp_t tcp;
    uv_connect_t conn;
    uv_write_t wr;
    int state;
    int tunnel;
    char req[256];
    char in[16384];
    size_t in_len;
    /* want selects the read mode in client_alloc and client_read: -1 means head bytes go into in,
       and 0 or more means body bytes are counted and thrown away. */
    long long want; /* body bytes still expected, -1 while reading the head */
    /* Set in client_start and cleared in client_closed. client_close checks it, so a slot that was
       never started, or is already closed, is not closed again. */
    int open;
} client_t;

/* Totals across all clients: complete responses, and body bytes received, including body bytes
   that arrived together with a head. */
static long long g_done, g_bytes;
/* g_stopping stops client_start, reconnects from client_closed, and new keepalive requests. The
   tunnel counters are read by tunnels_check. */
static int g_stopping, g_tunnels_ready, g_tunnels_failed;
static uint64_t g_start_ns;

static void client_start(client_t *c);

static void client_closed(uv_handle_t *h) {
    client_t *c = h->data;
    c->open = 0;
    if (!g_stopping && !c->tunnel) client_start(c);
}

static void client_close(client_t *c) {
    if (c->open && !uv_is_closing((uv_handle_t *)&c->tcp)) uv_close((uv_handle_t *)&c->tcp, client_closed);
}

/* Absolute-URI form is used only toward a proxy without a tunnel; inside a CONNECT tunnel the
   request is meant for the origin itself. Resetting want and in_len makes the reply parse from
   scratch. */
static void client_send_request(client_t *c) {
    int n;
    if (g_via_proxy && !c->tunnel)
        n = snprintf(c->req, sizeof(c->req),
                     "GET http://127.0.0.1:%d/b/%lld HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", g_origin_port,
                     g_body);
    else
        n = snprintf(c->req, sizeof(c->req), "GET /b/%lld HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", g_body);
    uv_buf_t b = uv_buf_init(c->req, (unsigned)n);
    c->state = C_RESPONSE;
    c->want = -1;
    c->in_len = 0;
    /* The write has no completion callback; req stays in the client and is only overwritten by the
       next request. */
    uv_write(&c->wr, (uv_stream_t *)&c->tcp, &b, 1, NULL);
}

static void client_alloc(uv_handle_t *h, size_t s, uv_buf_t *buf) {
    (void)s;
    client_t *c = h->data;
    /* Body bytes from every client go into this shared scratch buffer, which is never read. This
       keeps body size independent of the size of in. */
    static char body[1 << 18]; /* body bytes are counted and dropped */
    if (c->want >= 0) {
        buf->base = body;
        buf->len = sizeof(body);
        return;
    }
    buf->base = c->in + c->in_len;
    buf->len = sizeof(c->in) - c->in_len;
}

static void client_read(uv_stream_t *st, ssize_t n, const uv_buf_t *buf) {
    (void)buf;
    client_t *c = st->data;
    if (n < 0) {
        if (c->tunnel && c->state != C_HOLD) ++g_tunnels_failed;
        client_close(c);
        return;
    }
    /* A zero-byte read carries nothing, so the mode and counters are left alone. */
    if (n == 0) return;
    if (c->want >= 0) { /* body */
        g_bytes += n;
        c->want -= n;
        c->in_len = 0;
    } else {
        c->in_len += (size_t)n;
        char *end = memmem(c->in, c->in_len, "\r\n\r\n", 4);
        if (!end) {
            /* A head that fills all of in without ending ends the connection. */
            if (c->in_len == sizeof(c->in)) client_close(c);
            return;
        }
        size_t head = (size_t)(end + 4 - c->in);
        /* The proxy's reply to CONNECT is not checked beyond its blank line. Any bytes after it
           are dropped when client_send_request resets in_len. */
        if (c->state == C_TUNNEL_REPLY) {
            client_send_request(c);
            return;
        }
        /* A missing Content-Length means an empty body. Bytes that came after the head in the same
           read count as body: with a 40-byte head and a 100-byte read, 60 are counted and want
           drops by 60. */
        char *cl = memmem(c->in, head, "Content-Length: ", 16);
        c->want = cl ? atoll(cl + 16) : 0;
        long long extra = (long long)(c->in_len - head);
        g_bytes += extra;
        c->want -= extra;
        c->in_len = 0;
    }
    /* want can go below zero if more arrived than was declared; any value at or below zero counts
       as one finished response. */
    if (c->want > 0) return;
    ++g_done;
    /* A finished tunnel stays open and idle in C_HOLD until stop_all closes it; it is never
       reconnected. */
    if (c->tunnel) {
        c->state = C_HOLD;
        ++g_tunnels_ready;
        return;
    }
    if (g_stopping) {
        client_close(c);
        return;
    }
    if (g_keepalive)
        client_send_request(c);
    else
        client_close(c);
}

/* A failed connect closes the slot, which client_closed restarts for non-tunnel clients. A tunnel
   client first sends CONNECT and waits in C_TUNNEL_REPLY. */
static void client_connected(uv_connect_t *req, int status) {
    client_t *c = req->data;
    if (status) {
        if (c->tunnel) ++g_tunnels_failed;
        client_close(c);
        return;
    }
    uv_tcp_nodelay(&c->tcp, 1);
    uv_read_start((uv_stream_t *)&c->tcp, client_alloc, client_read);
    if (c->tunnel) {
        int n = snprintf(c->req, sizeof(c->req), "CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n", g_origin_port);
        uv_buf_t b = uv_buf_init(c->req, (unsigned)n);
        c->state = C_TUNNEL_REPLY;
        c->want = -1;
        uv_write(&c->wr, (uv_stream_t *)&c->tcp, &b, 1, NULL);
    } else {
        client_send_request(c);
    }
}

/* The data pointers are set so each libuv callback can find the client again. open is set before
   connecting, so a failed connect still goes through client_close. */
static void client_start(client_t *c) {
    if (g_stopping) return;
    uv_tcp_init(g_loop, &c->tcp);
    c->tcp.data = c;
    c->conn.data = c;
    c->wr.data = c;
    c->open = 1;
    c->state = C_CONNECTING;
    if (uv_tcp_connect(&c->conn, &c->tcp, (struct sockaddr *)&g_target, client_connected) != 0)
        client_close(c);
}

static client_t *g_clients;
static int g_nclients;

/* This is the closing timer callback for every mode. g_stopping is set before the closes, so
   client_closed does not reconnect. Closing the timer lets uv_run return once all clients are
   closed. */
static void stop_all(uv_timer_t *t) {
    g_stopping = 1;
    uv_close((uv_handle_t *)t, NULL);
    for (int i = 0; i < g_nclients; ++i) client_close(&g_clients[i]);
}

static void set_target(int proxy_port, int origin_port) {
    g_origin_port = origin_port;
    g_via_proxy = proxy_port != 0;
    uv_ip4_addr("127.0.0.1", g_via_proxy ? proxy_port : origin_port, &g_target);
}

/* The rate is g_done divided by the wall time until the loop empties, which includes the time
   spent closing after the timer fires. */
static int run_rps(int proxy_port, int origin_port, int conns, int seconds, int keepalive, long long body) {
    set_target(proxy_port, origin_port);
    g_keepalive = keepalive;
    g_body = body;
    g_nclients = conns;
    g_clients = calloc((size_t)conns, sizeof(client_t));
    static uv_timer_t t;
    uv_timer_init(g_loop, &t);
    uv_timer_start(&t, stop_all, (uint64_t)seconds * 1000, 0);
    g_start_ns = uv_hrtime();
    for (int i = 0; i < conns; ++i) client_start(&g_clients[i]);
    uv_run(g_loop, UV_RUN_DEFAULT);
    double secs = (double)(uv_hrtime() - g_start_ns) / 1e9;
    printf("rps %.0f requests %lld\n", (double)g_done / secs, g_done);
    return 0;
}

/* The loop runs one iteration at a time so the clock is read as soon as the single download
   finishes, not after the connection has closed. */
static int run_stream(int proxy_port, int origin_port, long long bytes) {
    set_target(proxy_port, origin_port);
    g_keepalive = 0;
    g_body = bytes;
    g_nclients = 1;
    g_clients = calloc(1, sizeof(client_t));
    g_stopping = 0;
    g_start_ns = uv_hrtime();
    client_start(&g_clients[0]);
    /* stop after the one download, or after two minutes */
    static uv_timer_t limit;
    uv_timer_init(g_loop, &limit);
    uv_timer_start(&limit, stop_all, 120000, 0);
    while (g_done < 1 && !g_stopping && uv_run(g_loop, UV_RUN_ONCE)) {
    }
    if (!uv_is_closing((uv_handle_t *)&limit)) uv_close((uv_handle_t *)&limit, NULL);
    double secs = (double)(uv_hrtime() - g_start_ns) / 1e9;
    /* Setting this before the close keeps client_closed from starting another download while the
       loop drains. */
    g_stopping = 1;
    client_close(&g_clients[0]);
    uv_run(g_loop, UV_RUN_DEFAULT);
    /* Throughput is g_bytes over the measured seconds, in MiB. */
    printf("mibps %.1f bytes %lld seconds %.3f\n", (double)g_bytes / secs / (1 << 20), g_bytes, secs);
    return g_done == 1 ? 0 : 1;
}

/* Runs every 100 ms. Once every tunnel is either ready or failed, or after 300 checks (about 30
   s), it prints the result once and re-arms itself as a single-shot stop_all after the hold time
   kept in t->data. */
static void tunnels_check(uv_timer_t *t) {
    static int waited;
    ++waited;
    if (g_tunnels_ready + g_tunnels_failed >= g_nclients || waited > 300) {
        printf("open %d failed %d\n", g_tunnels_ready, g_tunnels_failed);
        fflush(stdout);
        uv_timer_stop(t);
        uv_timer_start(t, stop_all, (uint64_t)(long)t->data * 1000, 0);
    }
}

static int run_tunnels(int proxy_port, int origin_port, int count, int hold) {
    set_target(proxy_port, origin_port);
    g_body = 100;
    g_nclients = count;
    g_clients = calloc((size_t)count, sizeof(client_t));
    for (int i = 0; i < count; ++i) {
        g_clients[i].tunnel = 1;
        client_start(&g_clients[i]);
    }
    static uv_timer_t t;
    uv_timer_init(g_loop, &t);
    /* The hold time rides in the timer's data pointer for tunnels_check to use. */
    t.data = (void *)(long)hold;
    uv_timer_start(&t, tunnels_check, 100, 100);
    uv_run(g_loop, UV_RUN_DEFAULT);
    return g_tunnels_ready == count ? 0 : 1;
}

/* SIGPIPE is ignored, so a write to a peer that has closed fails with an error instead of ending
   the process. The argument count and first word select the mode, and numbers are taken with atoi
   or atoll without checks. */
int main(int argc, char **argv) {
    g_loop = uv_default_loop();
    signal(SIGPIPE, SIG_IGN);
    memset(g_zeros, 'z', sizeof(g_zeros));
    if (argc == 3 && strcmp(argv[1], "origin") == 0) return run_origin(atoi(argv[2]));
    if (argc == 8 && strcmp(argv[1], "rps") == 0)
        return run_rps(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]),
                       atoll(argv[7]));
    if (argc == 5 && strcmp(argv[1], "stream") == 0)
        return run_stream(atoi(argv[2]), atoi(argv[3]), atoll(argv[4]));
    if (argc == 6 && strcmp(argv[1], "tunnels") == 0)
        return run_tunnels(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr, "usage: see the comment at the top of zv_proxy_bench.c\n");
    return 2;
}
