#include "zv_engine_client.h"

#include <ctype.h>
#include <stdlib.h>
#include <math.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "zv_ctl.h"

#ifdef ZV_HAVE_INPROC_ENGINES
#include "zarvocore.h"
#include "zarvosaas.h"
#include "zv_divert.h"
#include "zv_divert_saas.h"
#include "zv_dnshost.h"
#include "zv_svc_adapters.h"
#include "zv_svc_diag.h"
#endif

#include <arpa/inet.h>

namespace {

constexpr int kConnectReplyMs = 5000;  // hello, subscribe, status
constexpr int kStartStopMs = 15000;    // the service may be busy stopping the other engine
constexpr int kIdleCheckS = 5;         // seconds without events before the engine's state is asked
constexpr uint32_t kCodeMax = 1000;

struct Engine {
    explicit Engine(zvctl_engine_t e) : id(e) {}
    const zvctl_engine_t id;
    std::atomic<zvec_event_cb_t> cb{nullptr};
    std::mutex mu;                  // everything below
    zvctl_client_t *sub = nullptr;  // the engine's connection: used by the thread of init/loop/destroy
    bool initializing = false;      // init is waiting for the service
    bool stop_pending = false;      // a stop came during init
    bool started = false;           // the service started the engine for this client
    bool stop_sent = false;
    bool ended = false;  // the service reported the end of the engine's thread
    // In-process run (ZV_ENGINE_INPROC), under mu.
    bool local_init = false;     // init called the engine: destroy must be called
    bool local_stop = false;     // a stop came: loop is not entered, or is asked to end
    bool local_in_loop = false;  // the engine's loop runs (or is about to)
    bool local_ended = false;    // the engine's loop returned, or was skipped
    // The key the engine was started with: the acceleration engine keeps a pointer into it until
    // destroy; its hexadecimal part is removed from the engine's log lines. Engine thread only.
    char key[ZVCTL_KEY_LEN + 1] = {};
};

Engine g_sd(ZVCTL_ENGINE_SDWAN), g_saas(ZVCTL_ENGINE_SAAS);
std::atomic<zvec_http_proxy_cb_t> g_proxy_cb{nullptr};

#ifdef ZV_HAVE_INPROC_ENGINES
void LocalDivertStop();
#endif

// ZV_ENGINE_INPROC: -1 not read yet, else 0/1.
std::atomic<int> g_inproc{-1};

int ReadInproc() {
    const char *v = getenv("ZV_ENGINE_INPROC");
    return v && strcmp(v, "1") == 0 ? 1 : 0;
}

std::mutex g_socket_mu;
std::string g_socket;

// stop() and the status calls share one connection, opened on demand.
std::mutex g_ctl_mu;
zvctl_client_t *g_ctl = nullptr;

// The engine's lines the service writes as their host, which this client's host writes itself.
bool HostLine(zvctl_engine_t e, const char *text) {
    if (strncmp(text, "use license : ", 14) == 0) return true;
    return strcmp(text, e == ZVCTL_ENGINE_SDWAN ? "线程结束" : "加速业务线程结束") == 0;
}

void Report(Engine &e, const std::string &line) {
    if (zvec_event_cb_t cb = e.cb.load()) cb(4, line.c_str());
}

// Connects and checks who answers: the service runs as root or, in development, as this user. A
// socket that another user's process holds is not talked to (the start request carries the key).
zvctl_client_t *ConnectChecked(const std::string &path, std::string *err) {
    zvctl_client_t *c = zvctl_connect(path.c_str(), err);
    if (!c) return nullptr;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) {
        *err = "the service's credentials are unavailable";
        zvctl_close(c);
        return nullptr;
    }
    if (cred.uid != 0 && cred.uid != geteuid()) {
        *err = "the socket " + (path.empty() ? zvec_socket() : path) + " is held by uid " +
               std::to_string(cred.uid) + ", not by root or this user";
        zvctl_close(c);
        return nullptr;
    }
    return c;
}

bool ReplyOk(const cJSON *reply, std::string *err) {
    if (reply && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(reply, "ok"))) return true;
    const cJSON *e = reply ? cJSON_GetObjectItemCaseSensitive(reply, "error") : nullptr;
    *err = cJSON_IsString(e) ? e->valuestring : "the service refused the request";
    return false;
}

cJSON *NewRequest(const char *op, const Engine *e) {
    cJSON *r = cJSON_CreateObject();
    cJSON_AddStringToObject(r, "op", op);
    if (e) cJSON_AddStringToObject(r, "engine", zvctl_engine_name(e->id));
    return r;
}

// One request on the shared connection (reconnecting once when the service dropped it). Takes
// request; 0 with *reply on success.
int CtlRequest(cJSON *request, cJSON **reply, int timeout_ms, std::string *err) {
    std::lock_guard<std::mutex> lk(g_ctl_mu);
    int r = -1;
    for (int attempt = 0; attempt < 2 && r < 0; ++attempt) {
        if (!g_ctl) g_ctl = ConnectChecked(zvec_socket(), err);
        if (!g_ctl) break;
        r = zvctl_request(g_ctl, request, reply, timeout_ms, err);
        if (r < 0) {
            zvctl_close(g_ctl);
            g_ctl = nullptr;
            if (err->find("no reply within") == 0) break;  // no point in asking again at once
        }
    }
    cJSON_Delete(request);
    return r;
}

int NumberOf(const cJSON *obj, const char *name) {
    const cJSON *v = obj ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
    if (!cJSON_IsNumber(v) || !isfinite(v->valuedouble) || v->valuedouble < -2147483648.0 ||
        v->valuedouble > 2147483647.0)
        return 0;
    return static_cast<int>(v->valuedouble);
}

void SendStop(Engine &e) {
    cJSON *reply = nullptr;
    std::string err;
    if (CtlRequest(NewRequest("stop", &e), &reply, kStartStopMs, &err) < 0)
        Report(e, "WARN engine service: stop: " + err);
    cJSON_Delete(reply);
}

// A host name or address only: the text ends up in logs and in the session's proxy setting.
bool ProxyHostOk(const char *host) {
    if (strlen(host) > ZVCTL_HOST_MAX) return false;
    for (const char *p = host; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '-' && *p != ':') return false;
    return true;
}

// The http-proxy request of the tunnel core. Fields are checked before anything acts on them.
void OnHttpProxy(const cJSON *ev) {
    zvec_http_proxy_cb_t cb = g_proxy_cb.load();
    if (!cb) return;
    const cJSON *host = cJSON_GetObjectItemCaseSensitive(ev, "host");
    const cJSON *port = cJSON_GetObjectItemCaseSensitive(ev, "port");
    const cJSON *disable = cJSON_GetObjectItemCaseSensitive(ev, "disable");
    if (!cJSON_IsString(host) || !ProxyHostOk(host->valuestring) || !cJSON_IsNumber(port) ||
        port->valuedouble < 0 || port->valuedouble > 65535 || port->valuedouble != floor(port->valuedouble) ||
        !cJSON_IsBool(disable))
        return;
    cb(host->valuestring, static_cast<unsigned>(port->valuedouble), cJSON_IsTrue(disable) ? 1 : 0);
}

// Hands one event to the callback. true when it is the end of the engine's thread.
bool Dispatch(Engine &e, const cJSON *ev) {
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(ev, "ev");
    if (cJSON_IsString(code)) {
        if (e.id == ZVCTL_ENGINE_SDWAN && strcmp(code->valuestring, "http-proxy") == 0) OnHttpProxy(ev);
        return false;
    }
    if (!cJSON_IsNumber(code) || code->valuedouble < 0 || code->valuedouble > kCodeMax ||
        code->valuedouble != floor(code->valuedouble))
        return false;
    const cJSON *engine = cJSON_GetObjectItemCaseSensitive(ev, "engine");
    if (!cJSON_IsString(engine) || strcmp(engine->valuestring, zvctl_engine_name(e.id)) != 0) return false;
    unsigned n = static_cast<unsigned>(code->valuedouble);
    if (n == 101 || n == 102) return n == (e.id == ZVCTL_ENGINE_SDWAN ? 101u : 102u);
    zvec_event_cb_t cb = e.cb.load();
    if (!cb) return false;
    const cJSON *text = cJSON_GetObjectItemCaseSensitive(ev, "text");
    if (n == 5) {
        // The value travels in place of the text pointer, as the engines pass it.
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(ev, "value");
        if (!cJSON_IsNumber(v) || (v->valuedouble != 1 && v->valuedouble != 2)) return false;
        cb(5, reinterpret_cast<const char *>(static_cast<uintptr_t>(v->valuedouble)));
    } else if (n == 4) {
        if (!cJSON_IsString(text) || HostLine(e.id, text->valuestring)) return false;
        cb(4, text->valuestring);
    } else {
        cb(n, cJSON_IsString(text) ? text->valuestring : nullptr);
    }
    return false;
}

void Stop(Engine &e);

int Init(Engine &e, const char *key, const char *adapter, const char *center, unsigned short port) {
    {
        std::lock_guard<std::mutex> lk(e.mu);
        if (e.sub || e.initializing) return 0;  // init without destroy
        e.initializing = true;
        e.stop_pending = e.started = e.stop_sent = e.ended = false;
    }
    std::string err;
    cJSON *reply = nullptr;
    zvctl_client_t *c = ConnectChecked(zvec_socket(), &err);
    bool ok = c != nullptr;
    if (ok) {
        ok = zvctl_request(c, NewRequest("subscribe", nullptr), &reply, kConnectReplyMs, &err) == 0 &&
             ReplyOk(reply, &err);
        cJSON_Delete(reply);
        reply = nullptr;
    }
    if (ok) {
        cJSON *req = NewRequest("start", &e);
        cJSON *k = cJSON_AddStringToObject(req, "key", key ? key : "");
        cJSON_AddStringToObject(req, "center", center ? center : "");
        cJSON_AddNumberToObject(req, "port", port);
        if (adapter && *adapter) cJSON_AddStringToObject(req, "adapter", adapter);
        ok = zvctl_request(c, req, &reply, kStartStopMs, &err) == 0 && ReplyOk(reply, &err);
        if (k && k->valuestring) explicit_bzero(k->valuestring, strlen(k->valuestring));
        cJSON_Delete(req);
        cJSON_Delete(reply);
    }
    if (ok) {
        // Events that came before the start was answered belong to an earlier run.
        for (cJSON *old : c->events) cJSON_Delete(old);
        c->events.clear();
    }
    bool stop_now = false;
    {
        std::lock_guard<std::mutex> lk(e.mu);
        e.initializing = false;
        if (ok) {
            e.sub = c;
            e.started = true;
            stop_now = e.stop_pending;
        }
    }
    if (!ok) {
        if (c) zvctl_close(c);
        Report(e, "WARN engine service: " + err);
        return 0;
    }
    if (stop_now) Stop(e);
    return 1;
}

int Loop(Engine &e) {
    zvctl_client_t *c;
    {
        std::lock_guard<std::mutex> lk(e.mu);
        c = e.sub;
    }
    if (!c) return 0;
    int idle = 0;
    bool not_running = false;
    for (;;) {
        cJSON *ev = nullptr;
        std::string err;
        int r = zvctl_read_event(c, &ev, 1000, &err);
        if (r < 0) {
            Report(e, "WARN engine service: " + err);
            return 0;
        }
        if (r == 0) {
            if (not_running) break;  // the end event was lost (the service's queue overflowed)
            bool stop_sent;
            {
                std::lock_guard<std::mutex> lk(e.mu);
                stop_sent = e.stop_sent;
            }
            if (++idle < (stop_sent ? 1 : kIdleCheckS)) continue;
            idle = 0;
            cJSON *reply = nullptr;
            if (zvctl_request(c, NewRequest("state", nullptr), &reply, kConnectReplyMs, &err) == 0) {
                const cJSON *s = cJSON_GetObjectItemCaseSensitive(reply, zvctl_engine_name(e.id));
                not_running = cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(s, "running"));
            }
            cJSON_Delete(reply);
            continue;
        }
        idle = 0;
        bool end = Dispatch(e, ev);
        cJSON_Delete(ev);
        if (end) break;
    }
    std::lock_guard<std::mutex> lk(e.mu);
    e.ended = true;
    return 1;
}

void Stop(Engine &e) {
    bool send = false;
    {
        std::lock_guard<std::mutex> lk(e.mu);
        if (e.started && !e.ended && !e.stop_sent) {  // one stop per run: the service waits for the end
            send = true;
            e.stop_sent = true;
        } else if (e.initializing) {
            e.stop_pending = true;
        }
    }
    if (send) SendStop(e);
}

void Destroy(Engine &e) {
    zvctl_client_t *c;
    bool leave_running;
    {
        std::lock_guard<std::mutex> lk(e.mu);
        c = e.sub;
        e.sub = nullptr;
        // A loop that lost its connection leaves the engine running in the service: it is stopped
        // here, or the next start would find it running.
        leave_running = e.started && !e.ended;
    }
    if (leave_running) SendStop(e);
    if (c) zvctl_close(c);
    std::lock_guard<std::mutex> lk(e.mu);
    e.initializing = e.stop_pending = e.started = e.stop_sent = e.ended = false;
}

int StateField(const Engine &e, const char *field) {
    cJSON *reply = nullptr;
    std::string err;
    int v = 0;
    if (CtlRequest(NewRequest("state", nullptr), &reply, kConnectReplyMs, &err) == 0 && ReplyOk(reply, &err))
        v = NumberOf(cJSON_GetObjectItemCaseSensitive(reply, zvctl_engine_name(e.id)), field);
    cJSON_Delete(reply);
    return v;
}

int NodeField(unsigned uid, const char *field) {
    cJSON *req = NewRequest("node", nullptr);
    cJSON_AddNumberToObject(req, "uid", uid);
    cJSON *reply = nullptr;
    std::string err;
    int v = 0;
    if (CtlRequest(req, &reply, kConnectReplyMs, &err) == 0 && ReplyOk(reply, &err))
        v = NumberOf(reply, field);
    cJSON_Delete(reply);
    return v;
}

// ---- in-process engines (ZV_ENGINE_INPROC) --------------------------------------------------------
// The same calls go to the engine libraries in this process; the events take the path the service's
// events take (LocalEvent stands in for the service plus Dispatch).

#ifdef ZV_HAVE_INPROC_ENGINES
// Hands one event of an in-process engine to the callback, in the shape the service passes on.
void LocalEvent(Engine &e, unsigned code, const char *text) {
    zvec_event_cb_t cb = e.cb.load();
    if (!cb || code > kCodeMax || code == 101 || code == 102) return;
    if (code == 5) {
        uintptr_t v = reinterpret_cast<uintptr_t>(text);
        if (v == 1 || v == 2) cb(5, text);
        return;
    }
    if (code != 4) {
        cb(code, text);
        return;
    }
    if (!text) return;
    std::string t(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    // The key never reaches a log list, also when an engine should write it.
    if (e.key[0]) {
        const char *hex = e.key + 8;
        for (size_t at; (at = t.find(hex)) != std::string::npos;) t.replace(at, strlen(hex), "<key>");
    }
    if (HostLine(e.id, t.c_str())) return;
    cb(4, t.c_str());
}

void LocalSdEvent(unsigned code, const char *text) {
    LocalEvent(g_sd, code, text);
}
void LocalSaasEvent(unsigned code, const char *text) {
    LocalEvent(g_saas, code, text);
}
int LocalHttpProxy(const char *host, unsigned port, int disable) {
    zvec_http_proxy_cb_t cb = g_proxy_cb.load();
    if (!cb || !host || !ProxyHostOk(host) || port > 65535) return 0;
    return cb(host, port, disable ? 1 : 0);
}
// What the DNS hand-off did goes to the tunnel's log list.
void LocalDnsLine(const char *line) {
    if (line) Report(g_sd, std::string("INFO ") + line);
}
#endif

int LocalInit(Engine &e, const char *key, const char *adapter, const char *center, unsigned short port) {
#ifndef ZV_HAVE_INPROC_ENGINES
    (void)key, (void)adapter, (void)center, (void)port;
    Report(e, "WARN ZV_ENGINE_INPROC: this build has no engine libraries to run in-process");
    return 0;
#else
    // The engine ends the process on a key it cannot read: it is checked here first.
    if (!key || !zvctl_key_valid(key, strlen(key))) {
        Report(e, "WARN engine: invalid key");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(e.mu);
        if (e.local_init) return 0;  // init without destroy
        e.local_init = true;
        e.local_stop = e.local_in_loop = e.local_ended = false;
    }
    memcpy(e.key, key, ZVCTL_KEY_LEN);
    e.key[ZVCTL_KEY_LEN] = 0;
    if (e.id == ZVCTL_ENGINE_SAAS) {
        saas_set_report(1);
        saas_set_callback(LocalSaasEvent);
        return saas_clt_init(e.key, center, port);
    }
    static std::once_flag dns_once;
    std::call_once(dns_once, [] {
        zv_dnshost_set_print(LocalDnsLine);
        if (!zv_dnshost_recover())
            Report(g_sd, "WARN the resolver file left by an earlier run could not be put back");
    });
    zvsd_set_report(1);
    zvsd_set_callback(LocalSdEvent);
    zvsd_set_modifydns_callback(zv_dnshost_modify);
    zvsd_set_http_proxy_callback(LocalHttpProxy);
    return zvsd_clt_init(e.key, adapter && *adapter ? adapter : nullptr, center, port);
#endif
}

int LocalLoop(Engine &e) {
    {
        std::lock_guard<std::mutex> lk(e.mu);
        if (!e.local_init) return 0;
        if (e.local_stop) {  // stopped before the loop: it is not entered
            e.local_ended = true;
            return 1;
        }
        e.local_in_loop = true;
    }
#ifdef ZV_HAVE_INPROC_ENGINES
    if (e.id == ZVCTL_ENGINE_SAAS)
        saas_clt_loop();
    else
        zvsd_clt_loop();
#endif
    {
        std::lock_guard<std::mutex> lk(e.mu);
        e.local_in_loop = false;
        e.local_ended = true;
    }
#ifdef ZV_HAVE_INPROC_ENGINES
    // The diversion feeds the acceleration engine: it ends with the engine's loop.
    if (e.id == ZVCTL_ENGINE_SAAS) LocalDivertStop();
#endif
    return 1;
}

void LocalStop(Engine &e) {
    {
        std::lock_guard<std::mutex> lk(e.mu);
        if (!e.local_init || e.local_ended) return;
        e.local_stop = true;
        if (!e.local_in_loop) return;  // loop sees local_stop and is not entered
    }
#ifdef ZV_HAVE_INPROC_ENGINES
    // A stop that comes before the engine's loop exists has no effect: it is repeated until the loop
    // returned (it ends within about a second of a stop), as the service does.
    for (int i = 0; i < 100; ++i) {
        if (e.id == ZVCTL_ENGINE_SAAS)
            saas_clt_stop();
        else
            zvsd_clt_stop();
        {
            std::lock_guard<std::mutex> lk(e.mu);
            if (e.local_ended) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Report(e, "WARN engine: the loop did not end within 5 s of the stop");
#endif
}

void LocalDestroy(Engine &e) {
    bool was_init;
    {
        std::lock_guard<std::mutex> lk(e.mu);
        was_init = e.local_init;
        e.local_ended = true;
    }
#ifdef ZV_HAVE_INPROC_ENGINES
    if (was_init) {
        if (e.id == ZVCTL_ENGINE_SAAS) {
            LocalDivertStop();
            saas_clt_destory();
            saas_set_callback(nullptr);
        } else {
            zvsd_clt_destory();
            zvsd_set_modifydns_callback(nullptr);
            // The core restores at destroy; whatever it left set is put back here (nothing when
            // nothing is set).
            zv_dnshost_modify(nullptr, nullptr, nullptr, 0);
            zvsd_set_http_proxy_callback(nullptr);
            zvsd_set_callback(nullptr);
        }
    }
#else
    (void)was_init;
#endif
    explicit_bzero(e.key, sizeof e.key);
    std::lock_guard<std::mutex> lk(e.mu);
    e.local_init = e.local_stop = e.local_in_loop = e.local_ended = false;
}

// ---- facts and duties of the service beyond the engines -------------------------------------------

constexpr int kDutyMs = 15000;  // a deletion or a diversion start may take the service a while
constexpr int kTunMax = 4096;   // TUN devices taken from one answer

// A number field in [min, max]; false when missing, of another type or out of range.
bool NumberIn(const cJSON *obj, const char *name, double min, double max, double *out) {
    const cJSON *v = obj ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
    if (!cJSON_IsNumber(v) || !isfinite(v->valuedouble) || v->valuedouble != floor(v->valuedouble) ||
        v->valuedouble < min || v->valuedouble > max)
        return false;
    *out = v->valuedouble;
    return true;
}

bool BoolOf(const cJSON *obj, const char *name) {
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

// An interface name as the kernel allows it: 1..15 visible characters without '/' or ':'.
bool IfNameOk(const char *name) {
    size_t n = strlen(name);
    if (n < 1 || n > ZVCTL_ADAPTER_MAX) return false;
    for (const char *p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) >= 0x7f || *p == '/' ||
            *p == ':')
            return false;
    return true;
}

// The adapters answer (see the adapters op in zv_ctl.h), checked field by field: a device entry
// that is not sound is left out, a main adapter that is not sound counts as none.
bool ParseAdapters(const cJSON *reply, ZvecAdapters *out, std::string *err) {
    *out = ZvecAdapters();
    const cJSON *tun = cJSON_GetObjectItemCaseSensitive(reply, "tun");
    if (!cJSON_IsArray(tun)) {
        *err = "the service's answer has no device list";
        return false;
    }
    out->tun_driver = BoolOf(reply, "tun_driver");
    const cJSON *t = nullptr;
    cJSON_ArrayForEach(t, tun) {
        if (static_cast<int>(out->tun.size()) >= kTunMax) break;
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(t, "name");
        double ifindex = 0, state = -1;
        if (!cJSON_IsObject(t) || !cJSON_IsString(name) || !IfNameOk(name->valuestring) ||
            !NumberIn(t, "ifindex", 0, 2147483647.0, &ifindex))
            continue;
        if (!NumberIn(t, "oper_state", -1, 5, &state)) state = -1;
        ZvecTunAdapter a;
        a.name = name->valuestring;
        a.ifindex = static_cast<int>(ifindex);
        a.up = BoolOf(t, "up");
        a.persistent = BoolOf(t, "persistent");
        a.in_use = BoolOf(t, "in_use");
        a.oper_state = static_cast<int>(state);
        out->tun.push_back(std::move(a));
    }
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(reply, "main");
    const cJSON *mname = cJSON_GetObjectItemCaseSensitive(m, "name");
    double mindex = 0;
    if (cJSON_IsObject(m) && cJSON_IsString(mname) && IfNameOk(mname->valuestring) &&
        NumberIn(m, "ifindex", 1, 2147483647.0, &mindex)) {
        out->main_ifindex = static_cast<int>(mindex);
        out->main_name = mname->valuestring;
        const cJSON *addr = cJSON_GetObjectItemCaseSensitive(m, "address");
        in_addr a{};
        if (cJSON_IsString(addr) && strlen(addr->valuestring) <= 15 &&
            inet_pton(AF_INET, addr->valuestring, &a) == 1)
            out->main_addr = a.s_addr;
    }
    return true;
}

// One request of the shared connection that answers ok; false with err otherwise. *reply (may be
// null) receives the answer, which the caller deletes.
bool Duty(cJSON *request, cJSON **reply, int timeout_ms, std::string *err) {
    cJSON *r = nullptr;
    bool ok = CtlRequest(request, &r, timeout_ms, err) == 0 && ReplyOk(r, err);
    if (reply && ok)
        *reply = r;
    else
        cJSON_Delete(r);
    return ok;
}

// A diversion request; its failure goes to the acceleration log list.
bool DivertRequest(const char *action, cJSON *fields, cJSON **reply) {
    cJSON *req = NewRequest("divert", nullptr);
    cJSON_AddStringToObject(req, "action", action);
    if (fields) {
        cJSON *f = nullptr;
        cJSON_ArrayForEach(f, fields) cJSON_AddItemToObject(req, f->string, cJSON_Duplicate(f, 1));
        cJSON_Delete(fields);
    }
    std::string err;
    if (Duty(req, reply, kDutyMs, &err)) return true;
    Report(g_saas, std::string("WARN engine service: divert ") + action + ": " + err);
    return false;
}

#ifdef ZV_HAVE_INPROC_ENGINES
// The diversion of an in-process acceleration engine: the divert engine bound to the library of
// this process, on a thread of its own; its lines go to the acceleration log list.
struct LocalDivert {
    std::mutex mu;  // everything below
    zv_divert_t *d = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
    unsigned ifindex = 0;
};
LocalDivert g_local_divert;

void LocalDivertLog(void *, int level, const char *line) {
    static const char *const kLevel[] = {"INFO", "WARN", "ERROR"};
    Report(g_saas, std::string(kLevel[level >= 0 && level <= 2 ? level : 2]) + " " + (line ? line : ""));
}

// Under g_local_divert.mu.
void LocalDivertStopLocked() {
    LocalDivert &v = g_local_divert;
    if (!v.d) return;
    zv_divert_set_active(v.d, false);
    zv_divert_stop(v.d);
    if (v.thread.joinable()) v.thread.join();
    zv_divert_destroy(v.d);
    v.d = nullptr;
    v.ifindex = 0;
}

void LocalDivertStop() {
    std::lock_guard<std::mutex> lk(g_local_divert.mu);
    LocalDivertStopLocked();
}

// The in-process acceleration engine runs: between its init and the end of its loop.
bool LocalSaasRuns() {
    std::lock_guard<std::mutex> lk(g_saas.mu);
    return g_saas.local_init && !g_saas.local_ended;
}

int LocalDivertStart(unsigned ifindex, uint32_t addr) {
    LocalDivert &v = g_local_divert;
    std::lock_guard<std::mutex> lk(v.mu);
    if (v.d && v.done) LocalDivertStopLocked();  // its thread ended on its own
    if (!LocalSaasRuns()) {
        Report(g_saas, "WARN divert start: the acceleration engine does not run");
        return 0;
    }
    if (v.d) {
        if (v.ifindex == ifindex) return 1;
        Report(g_saas, "WARN divert start: the diversion runs on interface " + std::to_string(v.ifindex));
        return 0;
    }
    const char *env = getenv("ZV_DIRECT_LIST");
    const std::string direct = env && *env ? env : "/usr/share/zarvo/direct-ipv4.txt";
    zv_divert_t *d = zv_divert_create(zv_divert_saas_api(), LocalDivertLog, nullptr);
    if (!d) return 0;
    if (zv_divert_prepare(d, direct.c_str()) < 0) {
        zv_divert_destroy(d);
        Report(g_saas, "WARN divert start: cannot use the direct list " + direct);
        return 0;
    }
    if (zv_divert_open(d, ifindex, addr, 0) < 0) {
        zv_divert_destroy(d);
        return 0;
    }
    v.d = d;
    v.ifindex = ifindex;
    v.done = false;
    v.thread = std::thread([d] {
        zv_divert_run(d);
        g_local_divert.done = true;
    });
    return 1;
}

int LocalDivertDo(int load_custom, int active) {
    LocalDivert &v = g_local_divert;
    std::lock_guard<std::mutex> lk(v.mu);
    if (v.d && v.done) LocalDivertStopLocked();
    if (!v.d) return 0;
    if (load_custom >= 0) {
        zv_divert_set_active(v.d, false);  // the lists are replaced only while acceleration is off
        return (load_custom ? zv_divert_load_custom(v.d) : zv_divert_load_builtin(v.d)) < 0 ? 0 : 1;
    }
    zv_divert_set_active(v.d, active != 0);
    return 1;
}
#endif

}  // namespace

bool zvec_inproc(void) {
    int v = g_inproc.load();
    if (v < 0) {
        v = ReadInproc();
        g_inproc = v;
    }
    return v == 1;
}

void zvec_reload_inproc(void) {
    g_inproc = ReadInproc();
}

void zvec_set_socket(const char *path) {
    {
        std::lock_guard<std::mutex> lk(g_socket_mu);
        g_socket = path ? path : "";
    }
    std::lock_guard<std::mutex> lk(g_ctl_mu);
    if (g_ctl) zvctl_close(g_ctl);
    g_ctl = nullptr;
}

std::string zvec_socket(void) {
    std::lock_guard<std::mutex> lk(g_socket_mu);
    if (!g_socket.empty()) return g_socket;
    const char *env = getenv(ZVCTL_SOCKET_ENV);
    return env && *env ? env : ZVCTL_DEFAULT_SOCKET;
}

void zvec_sd_set_callback(zvec_event_cb_t event_cb) {
    g_sd.cb = event_cb;
}
void zvec_sd_set_http_proxy_callback(zvec_http_proxy_cb_t proxy_cb) {
    g_proxy_cb = proxy_cb;
}
int zvec_sd_init(const char *key_text, const char *adapter_name, const char *center_host,
                 unsigned short center_port) {
    if (zvec_inproc()) return LocalInit(g_sd, key_text, adapter_name, center_host, center_port);
    return Init(g_sd, key_text, adapter_name, center_host, center_port);
}
int zvec_sd_loop(void) {
    return zvec_inproc() ? LocalLoop(g_sd) : Loop(g_sd);
}
void zvec_sd_stop(void) {
    zvec_inproc() ? LocalStop(g_sd) : Stop(g_sd);
}
void zvec_sd_destroy(void) {
    zvec_inproc() ? LocalDestroy(g_sd) : Destroy(g_sd);
}
int zvec_sd_get_login(void) {
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) return zvsd_get_login();
#endif
    return StateField(g_sd, "login");
}
int zvec_sd_get_node_status(unsigned userid) {
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) return zvsd_get_node_status(userid);
#endif
    return NodeField(userid, "status");
}
int zvec_sd_get_node_status_ex(unsigned userid) {
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) return zvsd_get_node_status_ex(userid);
#endif
    return NodeField(userid, "status_ex");
}

void zvec_saas_set_callback(zvec_event_cb_t event_cb) {
    g_saas.cb = event_cb;
}
int zvec_saas_init(const char *key_text, const char *center_host, unsigned short center_port) {
    if (zvec_inproc()) return LocalInit(g_saas, key_text, nullptr, center_host, center_port);
    return Init(g_saas, key_text, nullptr, center_host, center_port);
}
int zvec_saas_loop(void) {
    return zvec_inproc() ? LocalLoop(g_saas) : Loop(g_saas);
}
void zvec_saas_stop(void) {
    zvec_inproc() ? LocalStop(g_saas) : Stop(g_saas);
}
void zvec_saas_destroy(void) {
    zvec_inproc() ? LocalDestroy(g_saas) : Destroy(g_saas);
}
int zvec_saas_get_login(void) {
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) return saas_get_login();
#endif
    return StateField(g_saas, "login");
}

bool zvec_service_reachable(const char *path, std::string *err) {
    zvctl_client_t *c = ConnectChecked(path && *path ? std::string(path) : zvec_socket(), err);
    if (!c) return false;
    cJSON *reply = nullptr;
    bool ok = zvctl_request(c, NewRequest("hello", nullptr), &reply, kConnectReplyMs, err) == 0 &&
              ReplyOk(reply, err);
    if (ok) {
        const cJSON *proto = cJSON_GetObjectItemCaseSensitive(reply, "proto");
        if (!cJSON_IsNumber(proto) || proto->valueint != ZVCTL_PROTO) {
            *err = "the service speaks another protocol version";
            ok = false;
        }
    }
    cJSON_Delete(reply);
    zvctl_close(c);
    return ok;
}

bool zvec_adapters(ZvecAdapters *out, std::string *err) {
    cJSON *reply = nullptr;
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) {
        // The same facts, read here; the tunnel engine of this process counts as in use.
        bool sd_runs;
        {
            std::lock_guard<std::mutex> lk(g_sd.mu);
            sd_runs = g_sd.local_init && !g_sd.local_ended;
        }
        const int tun = sd_runs ? zvsd_tun_index() : 0;
        reply = cJSON_CreateObject();
        zvsvc_adapters_reply(reply, tun > 0 ? static_cast<unsigned>(tun) : 0);
        bool ok = ParseAdapters(reply, out, err);
        cJSON_Delete(reply);
        return ok;
    }
#endif
    if (!Duty(NewRequest("adapters", nullptr), &reply, kConnectReplyMs, err)) {
        *out = ZvecAdapters();
        return false;
    }
    bool ok = ParseAdapters(reply, out, err);
    cJSON_Delete(reply);
    return ok;
}

int zvec_adapter_delete(const char *name, std::string *err) {
    if (!name || !zvctl_ifname_valid(name)) {
        *err = "not a device name (1.." + std::to_string(ZVCTL_ADAPTER_MAX) +
               " characters of A-Z a-z 0-9 _ . -)";
        return 0;
    }
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) {
        bool sd_runs;
        {
            std::lock_guard<std::mutex> lk(g_sd.mu);
            sd_runs = g_sd.local_init && !g_sd.local_ended;
        }
        const int tun = sd_runs ? zvsd_tun_index() : 0;
        return zvsvc_adapter_delete(name, tun > 0 ? static_cast<unsigned>(tun) : 0, err) == 0 ? 1 : 0;
    }
#endif
    cJSON *req = NewRequest("adapter_delete", nullptr);
    cJSON_AddStringToObject(req, "name", name);
    return Duty(req, nullptr, kDutyMs, err) ? 1 : 0;
}

uint32_t zvec_core_version(void) {
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) return zvsd_version();
#endif
    cJSON *reply = nullptr;
    std::string err;
    double v = 0;
    if (Duty(NewRequest("hello", nullptr), &reply, kConnectReplyMs, &err) &&
        !NumberIn(reply, "core", 0, 4294967295.0, &v))
        v = 0;
    cJSON_Delete(reply);
    return static_cast<uint32_t>(v);
}

int zvec_saas_list_size(const char *name, char sep) {
    if (!name || static_cast<unsigned char>(sep) >= 0x80 || sep == 0) return -1;
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) {
        std::lock_guard<std::mutex> lk(g_saas.mu);
        return g_saas.local_in_loop ? saas_get_list(name, nullptr, 0, sep) : -1;
    }
#endif
    cJSON *req = NewRequest("saas_list", nullptr);
    cJSON_AddStringToObject(req, "name", name);
    const char sep_text[2] = {sep, 0};
    cJSON_AddStringToObject(req, "sep", sep_text);
    cJSON *reply = nullptr;
    std::string err;
    double v = -1;
    if (!Duty(req, &reply, kConnectReplyMs, &err) || !NumberIn(reply, "size", -1, 2147483647.0, &v)) v = -1;
    cJSON_Delete(reply);
    return static_cast<int>(v);
}

int zvec_divert_start(unsigned ifindex, uint32_t addr) {
    if (ifindex == 0 || ifindex > 2147483647u || addr == 0) {
        Report(g_saas, "WARN divert start: no uplink (index " + std::to_string(ifindex) + ")");
        return 0;
    }
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) return LocalDivertStart(ifindex, addr);
#endif
    cJSON *f = cJSON_CreateObject();
    cJSON_AddNumberToObject(f, "ifindex", ifindex);
    cJSON_AddStringToObject(f, "addr", zvctl_ipv4_text(addr).c_str());
    return DivertRequest("start", f, nullptr) ? 1 : 0;
}

int zvec_divert_load(int custom) {
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) return LocalDivertDo(custom ? 1 : 0, 0);
#endif
    cJSON *f = cJSON_CreateObject();
    cJSON_AddBoolToObject(f, "custom", custom != 0);
    return DivertRequest("load", f, nullptr) ? 1 : 0;
}

int zvec_divert_set_active(int active) {
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) return LocalDivertDo(-1, active);
#endif
    cJSON *f = cJSON_CreateObject();
    cJSON_AddBoolToObject(f, "active", active != 0);
    return DivertRequest("active", f, nullptr) ? 1 : 0;
}

void zvec_divert_stop(void) {
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) {
        LocalDivertStop();
        return;
    }
#endif
    DivertRequest("stop", nullptr, nullptr);
}

int zvec_ping(const char *addr, int timeout_ms) {
    in_addr a{};
    if (!addr || strlen(addr) > 15 || inet_pton(AF_INET, addr, &a) != 1 || a.s_addr == 0) return -2;
    if (timeout_ms < 1) timeout_ms = 1;
    if (timeout_ms > 10000) timeout_ms = 10000;
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) {
        const int rtt = zvsvc_ping(a.s_addr, timeout_ms);
        return rtt < -1 ? -2 : rtt;
    }
#endif
    // A connection of its own: the echo may take seconds, and the shared connection serves the
    // windows' status calls meanwhile.
    std::string err;
    zvctl_client_t *c = ConnectChecked(zvec_socket(), &err);
    if (!c) return -2;
    cJSON *req = NewRequest("ping", nullptr);
    cJSON_AddStringToObject(req, "addr", addr);
    cJSON_AddNumberToObject(req, "timeout", timeout_ms);
    cJSON *reply = nullptr;
    double v = -2;
    if (zvctl_request(c, req, &reply, timeout_ms + kConnectReplyMs, &err) != 0 || !ReplyOk(reply, &err) ||
        !NumberIn(reply, "rtt", -1, 10000, &v))
        v = -2;
    cJSON_Delete(reply);
    zvctl_close(c);
    return static_cast<int>(v);
}

bool zvec_if_counters(int ifindex, uint64_t *rx_bytes, uint64_t *tx_bytes) {
    if (ifindex <= 0) return false;
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) return zvsvc_if_counters(static_cast<unsigned>(ifindex), rx_bytes, tx_bytes);
#endif
    cJSON *req = NewRequest("ifstats", nullptr);
    cJSON_AddNumberToObject(req, "ifindex", ifindex);
    cJSON *reply = nullptr;
    std::string err;
    double rx = 0, tx = 0;
    const bool ok = Duty(req, &reply, kConnectReplyMs, &err) && NumberIn(reply, "rx", 0, 1.8e19, &rx) &&
                    NumberIn(reply, "tx", 0, 1.8e19, &tx);
    cJSON_Delete(reply);
    if (!ok) return false;
    *rx_bytes = static_cast<uint64_t>(rx);
    *tx_bytes = static_cast<uint64_t>(tx);
    return true;
}

bool zvec_saas_counters(uint64_t *rx_bytes, uint64_t *tx_bytes) {
#ifdef ZV_HAVE_INPROC_ENGINES
    if (zvec_inproc()) {
        std::lock_guard<std::mutex> lk(g_saas.mu);
        if (!g_saas.local_in_loop) return false;
        unsigned rx = 0, tx = 0;
        saas_GetIfEntry(&rx, &tx);
        *rx_bytes = rx;
        *tx_bytes = tx;
        return true;
    }
#endif
    cJSON *reply = nullptr;
    std::string err;
    double rx = 0, tx = 0;
    const bool ok = Duty(NewRequest("saas_counters", nullptr), &reply, kConnectReplyMs, &err) &&
                    cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(reply, "running")) &&
                    NumberIn(reply, "rx", 0, 4294967295.0, &rx) && NumberIn(reply, "tx", 0, 4294967295.0, &tx);
    cJSON_Delete(reply);
    if (!ok) return false;
    *rx_bytes = static_cast<uint64_t>(rx);
    *tx_bytes = static_cast<uint64_t>(tx);
    return true;
}
