// Interface set and queue sockets; see zv_sdwan_qsock.h.
#include "client/zv_sdwan_qsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/zv_event.h"
#include "base/zv_utils.h"
#include "client/zv_sdwan_conntrack.h"
#include "client/zv_sdwan_core.h"
#include "os/zv_os.h"

namespace {

// Work area: mode 2 keeps the schedule, its length and position; mode 1 a zero byte and
// the bind name.
constexpr unsigned kSchedLen = ZVSD_QSOCK_SCHED_MAX, kSchedPos = ZVSD_QSOCK_SCHED_MAX + 1, kBindName = 1;
// The schedule fills work[0] up to the room ZVSD_QSOCK_SCHED_MAX. Its length sits at index
// ZVSD_QSOCK_SCHED_MAX and its position just after it, so the area must reach kSchedPos.
static_assert(sizeof(zvsd_qsock_t::work) >= kSchedPos + 1, "work area holds the schedule");
// In bind mode work[0] stays zero and the interface name starts at work[1]. The name takes up to
// 16 bytes including its terminator.
static_assert(sizeof(zvsd_qsock_t::work) >= kBindName + 16, "work area holds the bind name");
// The per-flow mark is stored in the conntrack record's extra bytes, so its size must equal them
// exactly.
static_assert(sizeof(zvsd_qsock_mark_t) == ZVSD_CT_EXTRA_MAX, "the mark fits the record's extra bytes");

// How each slot was opened: bound to its interface, or plain (no such interface here).
enum : uint8_t { kSlotPlain = 0, kSlotBound = 1 };
// Set by open_slot and read by the interface check. Only a bound slot has an interface address
// worth watching.
uint8_t g_slot_kind[ZVSD_QSOCK_MAX];
// Compared at each check with the interface's current address. A difference makes the check reopen
// the slot on the new address.
uint32_t g_slot_src[ZVSD_QSOCK_MAX];  // source address a bound slot was opened with
// Null while no check timer is registered, which is what check_tick_start tests before adding one.
zv_event_node_t *g_check_node;
// 4 << 20 is 4194304 bytes, requested for each queue socket's buffers.
constexpr int kQueueSockBuf = 4 << 20;

// Sockets are registered, or closed through the session layer, only while the loop has both a
// handle and its bucket table.
bool loop_alive() {
    return zvsd_core.ev.handle >= 0 && zvsd_core.ev.buckets != nullptr;
}

void unknown_mode(const zvsd_qsock_t *set) {
    ZV_ERR("qsock: unknow mode'%d' value.\n", set->mode);
}

// Builds the mode-2 schedule: rounds over the entries in index order, each appending every
// entry with weight left and taking one from it. Weights summing above the schedule's room
// are first scaled down to it (an entry with weight keeps at least 1), so the proportions
// hold.
void build_schedule(zvsd_qsock_t *set) {
    // Entries past inuse stay at weight 0, so slots not in use never enter the schedule.
    unsigned w[ZVSD_QSOCK_MAX] = {};
    unsigned sum = 0;
    for (unsigned i = 0; i < set->inuse && i < ZVSD_QSOCK_MAX; i++) {
        w[i] = set->iface[i].weight;
        sum += w[i];
    }
    if (zv_report_level > 2) {
        ZV_TRACE("%d: %d,%d,%d,%d,%d\n", static_cast<int>(sum), static_cast<int>(w[0]),
                 static_cast<int>(w[1]), static_cast<int>(w[2]), static_cast<int>(w[3]),
                 static_cast<int>(w[4]));
    }
    // A weight w becomes w * room / sum, rounded down, or 1 when that gives 0. Because of that
    // minimum the scaled sum can still exceed the room; the fill loop below stops at the room
    // anyway.
    if (sum > ZVSD_QSOCK_SCHED_MAX) {
        ZV_WARN("qsock: weights sum to %u, scaled to %u schedule entries\n", sum,
                unsigned(ZVSD_QSOCK_SCHED_MAX));
        unsigned scaled = 0;
        for (unsigned i = 0; i < ZVSD_QSOCK_MAX; i++) {
            if (w[i] == 0) continue;
            unsigned v = w[i] * ZVSD_QSOCK_SCHED_MAX / sum;
            w[i] = v ? v : 1;
            scaled += w[i];
        }
        sum = scaled;
    }
    uint8_t *sched = set->work;
    unsigned n = 0;
    // Example: weights 3,1,2 give the rounds 0,1,2 then 0,2 then 0. The schedule is 0,1,2,0,2,0
    // with length 6, so slot 0 gets half the picks.
    while (n < sum && n < ZVSD_QSOCK_SCHED_MAX) {
        for (unsigned i = 0; i < ZVSD_QSOCK_MAX && n < ZVSD_QSOCK_SCHED_MAX; i++) {
            if (w[i] == 0) continue;
            w[i]--;
            sched[n++] = static_cast<uint8_t>(i);
        }
    }
    set->work[kSchedLen] = static_cast<uint8_t>(n);
    // Picking restarts at the front whenever the schedule is rebuilt.
    set->work[kSchedPos] = 0;
    if (zv_report_level > 2)
        for (unsigned i = 0; i < n; i++) ZV_TRACE("%d\n", static_cast<int>(sched[i]));
}

// Checks only the array bound, not inuse. Slots at or past inuse are never opened by open or the
// check, so usable rejects them as closed.
bool slot_in_range(const zvsd_qsock_t *set, int index) {
    return set && index >= 0 && index < ZVSD_QSOCK_MAX;
}

// The guarded decrement keeps nopen from wrapping below zero when a slot is cleared that was not
// counted.
void slot_clear(zvsd_qsock_t *set, unsigned i) {
    set->slot[i].sock = -1;
    set->slot[i].flags = 0;
    if (set->nopen) set->nopen--;
}

// The loop took a queue socket away on its own: forget it.
int queue_read_cb(int fd, void *user, int *events, int what) {
    // On a removal notice the slot holding this fd is cleared here without closing it again.
    if (what == ZV_EV_REMOVED) {
        zvsd_clt_t *clt = zvsd_core.clt;
        zvsd_qsock_t *set = clt ? clt->qsock : nullptr;
        for (unsigned i = 0; set && i < ZVSD_QSOCK_MAX; i++)
            if (set->slot[i].sock == fd) slot_clear(set, i);
        return 0;
    }
    // Every other event is an ordinary read, handled exactly as on a session socket.
    return zvsd_session_sock_read_cb(fd, user, events, what);
}

int check_tick_cb(int, void *, int *, int what) {
    // An expiry carries the callback flags as well: only a bare DESTROY is the loop's end.
    if (!(what & ZV_EV_EXPIRED)) {
        // Dropping the node pointer lets check_tick_start register a fresh timer on a later open.
        if (what == ZV_EV_DESTROY) g_check_node = nullptr;
        return 0;
    }
    zvsd_clt_t *clt = zvsd_core.clt;
    // The check runs only while a client with a queue set has its main socket. zvsd_qsock_check
    // itself returns at once for sets that are not multiple.
    if (clt && clt->qsock && clt->main_sock >= 0) zvsd_qsock_check(clt->qsock);
    return 0;
}

void check_tick_start() {
    // At most one check timer exists. Without a live loop nothing is registered, and the next
    // zvsd_qsock_open tries again.
    if (g_check_node || !loop_alive()) return;
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = -1;
    req.cb = check_tick_cb;
    req.cb_flags = ZV_EV_CB_DESTROY;
    // No fd and period 1 make this a pure periodic timer. Each expiry reaches check_tick_cb with
    // ZV_EV_EXPIRED set.
    req.period = 1;
    g_check_node = zv_ev_add(&zvsd_core.ev, &req);
}

// Opens queue socket i: a connected non-blocking UDP socket, bound to its interface when
// this machine has one of that name. -1 when it cannot be made now (the interface is down
// or has no address: the check opens it later).
int open_slot(zvsd_clt_t *clt, zvsd_qsock_t *set, unsigned i) {
    char name[16];
    // named is false in default mode and for an empty name, and such a socket stays unbound.
    bool named = zvsd_qsock_ifname(set, i, name);
    zv_os_iface_t ifc{};
    // A name unknown on this machine still gives an open, unbound socket. A known interface that
    // is down or has no address refuses the slot.
    bool bound = named && zv_os_iface_get(name, &ifc) == 0;
    if (bound && (!ifc.usable || ifc.addr == 0)) {
        ZV_WARN("QSOCK: interface %s is down or has no address, queue %u stays closed\n", name, i);
        return -1;
    }
    int fd = zv_ev_socket(static_cast<int>(SOCK_DGRAM) | static_cast<int>(ZV_SOCK_NONBLOCK));
    if (fd < 0) {
        ZV_ERR("socket failure: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        ZV_ERR("setsockopt SO_REUSEADDR failure: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    // a queue carries its share of the relayed traffic: room for bursts, as on the main socket
    if (zv_ev_sock_buffers(fd, kQueueSockBuf) != 0)
        ZV_WARN("setsockopt buffers failure: %s\n", strerror(errno));
    // Binding uses the interface's current address, which is recorded below so the check can
    // notice a change.
    if (bound && zv_os_sock_bind_iface(fd, name, ifc.addr) != 0) {
        ZV_ERR("QSOCK: bind to interface %s failure: %s\n", name, strerror(errno));
        close(fd);
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = set->server_addr;
    // Queue i talks to the server's base port plus i; for example base 5000 gives port 5002 for
    // slot 2.
    sa.sin_port = htons(static_cast<uint16_t>(set->base_port + i));
    // Connecting ties the socket to that one server port, so the data path can use plain send on
    // it.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        ZV_ERR("connect failure: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    if (named && !bound) ZV_WARN("QSOCK: no interface %s here, queue %u is not bound\n", name, i);
    ZV_INFO("create queue socket with interface: %s\n", named ? name : "default");
    zv_event_req_t req;
    memset(&req, 0, sizeof req);
    req.fd = fd;
    req.events = ZV_EV_READ;
    req.cb = queue_read_cb;
    req.cb_flags = ZV_EV_CB_REMOVE;
    req.user = clt;
    // If the loop is gone or refuses the socket, the fd is closed and the slot stays at -1.
    if (!loop_alive() || !zv_ev_add(&zvsd_core.ev, &req)) {
        close(fd);
        return -1;
    }
    // Slot state changes only after every step succeeded, so a failure never leaves a half-made
    // slot counted in nopen.
    set->slot[i].sock = fd;
    set->slot[i].flags = ZVSD_QSOCK_F_OPENED;
    set->nopen++;
    g_slot_kind[i] = bound ? kSlotBound : kSlotPlain;
    g_slot_src[i] = bound ? ifc.addr : 0;
    return fd;
}

// A closed slot (-1) is a no-op, so callers can pass every index.
void close_slot(zvsd_qsock_t *set, unsigned i, bool log) {
    int fd = set->slot[i].sock;
    if (fd < 0) return;
    if (log) ZV_DEBUG("QSOCK: destroy close %d\n", fd);
    // cleared first, so that the removal notice finds nothing left to forget
    slot_clear(set, i);
    // With a live loop the fd goes through the session layer's close; otherwise it is closed
    // directly.
    if (loop_alive())
        zvsd_session_sock_close(fd);
    else
        close(fd);
}

}  // namespace

// ---- the set ----------------------------------------------------------------------------

int zvsd_qsock_init(zvsd_qsock_t *set) {
    if (!set) return -1;
    for (auto &s : set->slot) {
        s.sock = -1;
        s.flags = 0;
    }
    set->nopen = 0;
    set->current = 0;
    set->failures = 0;
    memset(set->work, 0, sizeof set->work);
    // count is clamped so that every later loop bounded by inuse stays inside the slot and iface
    // arrays.
    if (set->count > ZVSD_QSOCK_MAX) set->count = ZVSD_QSOCK_MAX;
    set->inuse = set->count;
    switch (set->mode) {
        case ZVSD_QSOCK_MODE_DEFAULT:
            // Default mode uses a single queue whatever count says, so select's modulus becomes 1.
            set->inuse = 1;
            return 0;
        case ZVSD_QSOCK_MODE_BIND:
            // Bind mode needs the first interface's name, which is copied into the work area.
            if (set->count == 0 || set->iface[0].name[0] == 0) {
                ZV_ERR("qsock bind parameters error.\n");
                return -1;
            }
            zv_strlcpy(reinterpret_cast<char *>(set->work + kBindName), set->iface[0].name, 16);
            return 0;
        case ZVSD_QSOCK_MODE_MULTI:
            build_schedule(set);
            return 0;
        default:
            unknown_mode(set);
            return -1;
    }
}

// Clears only the mode's data in the work area; sockets, counters and current are left as they
// are.
int zvsd_qsock_reset(zvsd_qsock_t *set) {
    if (!set) return -1;
    switch (set->mode) {
        case ZVSD_QSOCK_MODE_DEFAULT:
            return 0;
        case ZVSD_QSOCK_MODE_BIND:
            memset(set->work + kBindName, 0, 16);
            return 0;
        case ZVSD_QSOCK_MODE_MULTI:
            set->work[kSchedLen] = 0;
            set->work[kSchedPos] = 0;
            return 0;
        default:
            unknown_mode(set);
            return -1;
    }
}

int zvsd_qsock_select(zvsd_qsock_t *set, uint8_t selector) {
    if (!set) return -1;
    switch (set->mode) {
        case ZVSD_QSOCK_MODE_DEFAULT:
            // After init inuse is 1 here, so any selector gives slot 0. The result is -1 only if
            // inuse is 0.
            return set->inuse ? selector % set->inuse : -1;
        case ZVSD_QSOCK_MODE_BIND:
            // Every caller gets the current slot until zvsd_qsock_rotate moves it.
            return set->current;
        case ZVSD_QSOCK_MODE_MULTI: {
            unsigned len = set->work[kSchedLen];
            if (len == 0 || len > ZVSD_QSOCK_SCHED_MAX) return -1;
            // Example: with length 6 and position 5, entry 5 is returned and the position wraps to
            // 0.
            unsigned pos = set->work[kSchedPos] % len;
            set->work[kSchedPos] = static_cast<uint8_t>((pos + 1) % len);
            return set->work[pos];
        }
        default:
            unknown_mode(set);
            return -1;
    }
}

bool zvsd_qsock_usable(const zvsd_qsock_t *set, int index) {
    // open_slot sets only ZVSD_QSOCK_F_OPENED, so a slot is chosen here only once the USABLE bit
    // is also present.
    return slot_in_range(set, index) && set->slot[index].sock >= 0 &&
           (set->slot[index].flags & ZVSD_QSOCK_F_USABLE) != 0;
}

void zvsd_qsock_rotate(zvsd_qsock_t *set) {
    // Moves the bind-mode slot cyclically; for example, current 2 with inuse 3 becomes 0.
    if (set && set->inuse) set->current = static_cast<uint8_t>((set->current + 1) % set->inuse);
}
void zvsd_qsock_fail_inc(zvsd_qsock_t *set) {
    // Saturates at 255, so the counter never wraps back to zero.
    if (set && set->failures < 255) set->failures++;
}
void zvsd_qsock_fail_reset(zvsd_qsock_t *set) {
    if (set) set->failures = 0;
}
bool zvsd_qsock_all_tried(const zvsd_qsock_t *set) {
    // A null set counts as exhausted. Otherwise the result turns true once failures reach inuse,
    // for example 3 failures with 3 interfaces.
    return !set || set->failures >= set->inuse;
}

bool zvsd_qsock_ifname(const zvsd_qsock_t *set, unsigned index, char buf[16]) {
    buf[0] = 0;
    if (!set || index >= set->inuse || index >= ZVSD_QSOCK_MAX) return false;
    unsigned at;
    // Bind mode ignores index and names the current interface. Multi mode names the slot's own
    // interface, and default mode has no names.
    if (set->mode == ZVSD_QSOCK_MODE_BIND)
        at = set->current;
    else if (set->mode == ZVSD_QSOCK_MODE_MULTI)
        at = index;
    else
        return false;
    if (at >= ZVSD_QSOCK_MAX) return false;
    zv_strlcpy(buf, set->iface[at].name, 16);
    // An empty configured name counts as no name.
    return buf[0] != 0;
}

bool zvsd_qsock_current_name(const zvsd_qsock_t *set, char buf[16]) {
    return zvsd_qsock_ifname(set, set ? set->current : 0, buf);
}

bool zvsd_qsock_has_ifaces(const zvsd_qsock_t *set) {
    return set && set->inuse != 0;
}
bool zvsd_qsock_multiple(const zvsd_qsock_t *set) {
    // Default mode never counts as multiple, even with several entries. That keeps the queue path
    // and the interface check off for it.
    return set && set->inuse > 1 && set->mode != ZVSD_QSOCK_MODE_DEFAULT;
}
bool zvsd_qsock_is_multi(const zvsd_qsock_t *set) {
    return set && set->mode == ZVSD_QSOCK_MODE_MULTI;
}

const uint8_t *zvsd_qsock_schedule(const zvsd_qsock_t *set, unsigned *len) {
    *len = 0;
    if (!set || set->mode != ZVSD_QSOCK_MODE_MULTI) return nullptr;
    *len = set->work[kSchedLen] <= ZVSD_QSOCK_SCHED_MAX ? set->work[kSchedLen] : 0;
    return set->work;
}

// ---- sockets ----------------------------------------------------------------------------

int zvsd_qsock_open(zvsd_clt_t *clt, zvsd_qsock_t *set) {
    // Without a server address there is nothing to connect to, and no slot is touched.
    if (!set || set->server_addr == 0) return -1;
    int last = -1;
    for (unsigned i = 0; i < set->inuse && i < ZVSD_QSOCK_MAX; i++) {
        // An already open slot is closed first, so open also acts as a reopen.
        if (set->slot[i].sock >= 0) close_slot(set, i, false);
        int fd = open_slot(clt, set, i);
        if (fd >= 0) last = fd;
    }
    check_tick_start();
    // Returns the fd of the highest slot that opened, or -1 when none did. Slots that failed are
    // retried later by the check.
    return last;
}

void zvsd_qsock_close(zvsd_qsock_t *set) {
    if (!set) return;
    for (unsigned i = 0; i < ZVSD_QSOCK_MAX; i++) close_slot(set, i, false);
    // no server until the next open: the interface check reopens nothing meanwhile
    set->server_addr = 0;
    set->base_port = 0;
}

void zvsd_qsock_destroy(zvsd_qsock_t *set) {
    if (!set) return;
    // Same as zvsd_qsock_close, except that each closed fd is logged.
    for (unsigned i = 0; i < ZVSD_QSOCK_MAX; i++) close_slot(set, i, true);
    set->server_addr = 0;
    set->base_port = 0;
}

void zvsd_qsock_check(zvsd_qsock_t *set) {
    // Only sets with several interfaces and a server are watched. After zvsd_qsock_close the zero
    // server address stops all reopening.
    if (!zvsd_qsock_multiple(set) || set->server_addr == 0) return;
    for (unsigned i = 0; i < set->inuse && i < ZVSD_QSOCK_MAX; i++) {
        char name[16];
        if (!zvsd_qsock_ifname(set, i, name)) continue;
        zv_os_iface_t ifc{};
        bool here = zv_os_iface_get(name, &ifc) == 0;
        if (set->slot[i].sock >= 0) {
            // Plain slots have no interface to follow, so they stay open whatever the lookup says.
            if (g_slot_kind[i] != kSlotBound) continue;  // not bound: nothing to watch
            if (here && ifc.usable && ifc.addr != 0) {
                if (ifc.addr == g_slot_src[i]) continue;
                // a new address: the socket is rebound to it
                ZV_INFO("QSOCK: interface %s changed its address, queue %u reopened\n", name, i);
                close_slot(set, i, false);
                // Reopening binds to the new address and records it in g_slot_src.
                open_slot(zvsd_core.clt, set, i);
                continue;
            }
            ZV_WARN("QSOCK: interface %s went down, queue %u closed\n", name, i);
            // The slot stays closed until a later tick finds its interface up with an address.
            close_slot(set, i, false);
        } else if (here && ifc.usable && ifc.addr != 0) {
            // A closed slot whose interface does not exist at all stays closed here.
            if (open_slot(zvsd_core.clt, set, i) >= 0)
                ZV_INFO("QSOCK: interface %s is up, queue %u open\n", name, i);
        }
    }
}

bool zvsd_qsock_in_use(const zvsd_qsock_t *set) {
    // The queue path is in use only with several interfaces and at least one open slot; otherwise
    // zvsd_qsock_out returns -1.
    return zvsd_qsock_multiple(set) && set->nopen > 0;
}

// ---- data path --------------------------------------------------------------------------

zvsd_qsock_mark_t *zvsd_qsock_mark(const uint8_t *pkt, size_t len) {
    zvsd_ct_table_t *t = zvsd_clt_conn_table();
    if (!t) {
        // The connection table is created on the first mark if it does not exist yet.
        zvsd_clt_conn_init();
        t = zvsd_clt_conn_table();
        if (!t) return nullptr;
    }
    zvsd_ct_tuple_t tuple;
    if (!pkt || !zvsd_ct_tuple_of(pkt, len, &tuple)) {
        ZV_ERR("conntrack: get tuple failed\n");
        return nullptr;
    }
    int dir = 0;
    zvsd_ct_rec_t *found = zvsd_ct_find(t, &tuple, &dir);
    if (found) {
        ZV_DEBUG("conntrack: found %s hash.\n", dir ? "REPLY" : "ORIGINAL");
        // before the refresh below, so that it already takes the longer timeout
        if (dir) zvsd_ct_mark_both(found);
    }
    // Finds the record again or creates one, with room for a mark in its extra bytes.
    zvsd_ct_rec_t *r = zvsd_ct_find_or_create(t, pkt, len, sizeof(zvsd_qsock_mark_t));
    if (!r) return nullptr;
    auto *m = reinterpret_cast<zvsd_qsock_mark_t *>(r->extra);
    // A record the send check made carries no mark yet (no direction seen): it starts as
    // one this module made.
    if (!found || m->dirbits == 0) {
        if (!found) ZV_DEBUG("conntrack: create new conntrack.\n");
        m->slot = ZVSD_QSOCK_NONE;
        m->iface = ZVSD_QSOCK_NONE;
        m->last = 0;
        m->dirbits = 0;
    }
    // A packet matching the reply tuple sets the REPLY bit; a new record or the original direction
    // sets ORIGINAL. Over a flow's life dirbits collects both.
    const uint8_t d = (found && dir) ? ZVSD_QSOCK_DIR_REPLY : ZVSD_QSOCK_DIR_ORIGINAL;
    m->last = d;
    m->dirbits = static_cast<uint8_t>(m->dirbits | d);
    return m;
}

int zvsd_qsock_out(zvsd_qsock_t *set, const uint8_t *pkt, size_t len, uint8_t flow, uint8_t *nibbles,
                   unsigned *local, unsigned *remote) {
    *local = *remote = ZVSD_QSOCK_NONE;
    if (!zvsd_qsock_in_use(set)) return -1;
    int slot = -1;
    zvsd_qsock_mark_t *m = nullptr;
    if (set->mode == ZVSD_QSOCK_MODE_MULTI) {
        m = zvsd_qsock_mark(pkt, len);
        // A flow keeps the slot it was given for as long as that slot stays usable.
        if (m && zvsd_qsock_usable(set, m->slot)) slot = m->slot;
    }
    if (slot < 0) {
        // A new flow (or one whose queue went away): the next usable slot of the schedule;
        // the schedule is bounded, so is the search.
        unsigned tries =
            set->mode == ZVSD_QSOCK_MODE_MULTI && set->work[kSchedLen] ? set->work[kSchedLen] : 1;
        // Each try advances the schedule by one, so one full pass visits every entry once.
        for (unsigned k = 0; k < tries; k++) {
            slot = zvsd_qsock_select(set, flow);
            // Stops at the first usable slot or at a select error. After the last try slot may
            // still name an unusable slot, which is checked below.
            if (slot < 0 || zvsd_qsock_usable(set, slot)) break;
        }
        if (slot < 0) {
            ZV_DEBUG("QSOCK: select index error.\n");
            return -1;
        }
        if (!zvsd_qsock_usable(set, slot)) {
            ZV_DEBUG("QSOCK: fd invalid [%d]=%d\n", slot, slot < ZVSD_QSOCK_MAX ? set->slot[slot].sock : -1);
            return -1;
        }
        // Stored in the mark so the flow's later packets stick to this slot.
        if (m) m->slot = static_cast<uint8_t>(slot);
    }
    *local = static_cast<unsigned>(slot);
    unsigned peer_q = m ? unsigned(m->iface) : unsigned(ZVSD_QSOCK_NONE);
    if (peer_q < ZVSD_QSOCK_MAX) *remote = peer_q;
    // Both halves hold slot + 1, so 0 means none. For example, local slot 2 with peer queue 0
    // gives hi 1, lo 3 and nibbles 0x13.
    const unsigned lo = *local + 1, hi = *remote < ZVSD_QSOCK_MAX ? *remote + 1 : 0;
    *nibbles = static_cast<uint8_t>((hi << 4) | lo);
    return set->slot[slot].sock;
}

void zvsd_qsock_in(zvsd_qsock_t *set, const uint8_t *pkt, size_t len, uint8_t nibbles) {
    // Only multi mode records which peer queue a flow arrived on.
    if (!zvsd_qsock_in_use(set) || set->mode != ZVSD_QSOCK_MODE_MULTI) return;
    zvsd_qsock_mark_t *m = zvsd_qsock_mark(pkt, len);
    if (!m) return;
    // The low nibble carries the sender's own slot + 1, its lo. It is kept as m->iface and becomes
    // the hi half when this side replies on the flow.
    const unsigned lo = nibbles & 0x0fu;
    // 0 is the peer's main socket; a value past the queue range is not a queue either
    m->iface = lo >= 1 && lo <= ZVSD_QSOCK_MAX ? static_cast<uint8_t>(lo - 1)
                                               : static_cast<uint8_t>(ZVSD_QSOCK_NONE);
    ZV_DEBUG("QSOCK: recvive peer src interface: %u\n", unsigned(m->iface));
}
