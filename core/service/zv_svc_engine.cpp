// Hosting of the two engines through their C interfaces. One thread per engine runs
// init, loop and destroy; its callbacks turn events into frames of the control protocol.
#include "zv_svc_engine.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "zarvocore.h"
#include "zarvosaas.h"
#include "zv_dnshost.h"
#include "zv_svc_divert.h"

namespace {

// An engine thread and what it was started with. The key text must stay valid until
// destroy has returned: the libraries keep a pointer into it.
struct Engine {
    std::thread thread;
    std::atomic<bool> running{false};   // the thread exists and has not ended
    std::atomic<bool> in_loop{false};   // between init and destroy: status calls allowed
    std::atomic<bool> stopping{false};  // a stop was asked for
    char key[ZVCTL_KEY_LEN + 1] = {};
    std::string center;
    uint16_t port = 0;
    std::string adapter;
};

Engine g_sdwan, g_saas;
std::mutex g_control;  // start, stop and reap come from the loop thread and the shutdown

std::mutex g_queue_lock;
std::deque<std::string> g_queue;
uint64_t g_dropped = 0;
constexpr size_t kQueueMax = 20000;  // events waiting for the loop; older ones are kept
zvsvc_wake_fn g_wake = nullptr;

// The key's hexadecimal part, to keep it out of anything the engines say. Set while an
// engine runs with it; the engines themselves never print it after the service checked it.
std::mutex g_secret_lock;
char g_secret_sdwan[33], g_secret_saas[33];

void scrub(std::string *text, const char *secret) {
    std::lock_guard<std::mutex> lock(g_secret_lock);
    if (!secret[0]) return;
    size_t at;
    while ((at = text->find(secret)) != std::string::npos) text->replace(at, strlen(secret), "<key>");
}

void queue_event(cJSON *ev) {
    std::string frame;
    int r = zvctl_frame_put_json(ev, &frame);
    cJSON_Delete(ev);
    if (r < 0) return;
    {
        std::lock_guard<std::mutex> lock(g_queue_lock);
        if (g_queue.size() >= kQueueMax) {
            ++g_dropped;
            return;
        }
        g_queue.push_back(std::move(frame));
    }
    if (g_wake) g_wake();
}

cJSON *new_event(int code, zvctl_engine_t engine) {
    cJSON *ev = cJSON_CreateObject();
    cJSON_AddNumberToObject(ev, "ev", code);
    cJSON_AddStringToObject(ev, "engine", zvctl_engine_name(engine));
    return ev;
}

// One engine event: code 4 carries a log line, 5 a value in place of the text, others
// (10 "LOGIN SERVER") an optional text.
void on_engine_event(zvctl_engine_t engine, unsigned code, const char *text) {
    cJSON *ev = new_event(static_cast<int>(code), engine);
    if (code == 5) {
        cJSON_AddNumberToObject(ev, "value", static_cast<double>(reinterpret_cast<uintptr_t>(text)));
    } else if (text) {
        std::string t(text);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        scrub(&t, g_secret_sdwan);
        scrub(&t, g_secret_saas);
        if (code == 4) {
            // The engines' lines start with their level name.
            int level = t.rfind("ERR", 0) == 0     ? ZVSVC_ERR
                        : t.rfind("WARN", 0) == 0  ? ZVSVC_WARN
                        : t.rfind("DEBUG", 0) == 0 ? ZVSVC_DEBUG
                                                   : ZVSVC_INFO;
            zvsvc_log(level, "%s: %s", zvctl_engine_name(engine), t.c_str());
        }
        cJSON_AddStringToObject(ev, "text", t.c_str());
    }
    if (code != 4 && code != 5) zvsvc_log(ZVSVC_INFO, "%s: event %u", zvctl_engine_name(engine), code);
    queue_event(ev);
}

void on_sdwan_event(unsigned code, const char *text) {
    on_engine_event(ZVCTL_ENGINE_SDWAN, code, text);
}
void on_saas_event(unsigned code, const char *text) {
    on_engine_event(ZVCTL_ENGINE_SAAS, code, text);
}

// The system proxy belongs to the user's session: the request goes to the subscribers
// (the desktop applies it).
int on_http_proxy(const char *host, unsigned port, int disable) {
    cJSON *ev = cJSON_CreateObject();
    cJSON_AddStringToObject(ev, "ev", "http-proxy");
    cJSON_AddStringToObject(ev, "host", host ? host : "");
    cJSON_AddNumberToObject(ev, "port", port);
    cJSON_AddBoolToObject(ev, "disable", disable != 0);
    zvsvc_log(ZVSVC_INFO, "sdwan: http proxy %s %s:%u", disable ? "off" : "on", host ? host : "", port);
    queue_event(ev);
    return 1;
}

void on_dns_line(const char *line) {
    zvsvc_log(ZVSVC_INFO, "%s", line);
}

void log_line(zvctl_engine_t engine, const char *text) {
    zvsvc_log(ZVSVC_INFO, "%s: %s", zvctl_engine_name(engine), text);
    cJSON *ev = new_event(4, engine);
    cJSON_AddStringToObject(ev, "text", text);
    queue_event(ev);
}

void sdwan_thread(Engine *e) {
    zvsd_set_report(1);
    zvsd_set_callback(on_sdwan_event);
    zvsd_set_modifydns_callback(zv_dnshost_modify);
    zvsd_set_http_proxy_callback(on_http_proxy);
    log_line(ZVCTL_ENGINE_SDWAN, ("use license : " + zvctl_key_masked(e->key)).c_str());
    if (zvsd_clt_init(e->key, e->adapter.empty() ? nullptr : e->adapter.c_str(), e->center.c_str(),
                      e->port)) {
        e->in_loop = true;
        if (!e->stopping) zvsd_clt_loop();
        e->in_loop = false;
    } else {
        log_line(ZVCTL_ENGINE_SDWAN, "初始化失败");
    }
    zvsd_clt_destory();
    // What destroy did not restore (a loop that never got that far) is put back here; this
    // does nothing when nothing is set.
    zv_dnshost_modify(nullptr, nullptr, nullptr, 0);
    zvsd_set_callback(nullptr);
    zvsd_set_modifydns_callback(nullptr);
    zvsd_set_http_proxy_callback(nullptr);
    log_line(ZVCTL_ENGINE_SDWAN, "线程结束");
    queue_event(new_event(101, ZVCTL_ENGINE_SDWAN));
    e->running = false;
}

void saas_thread(Engine *e) {
    saas_set_report(1);
    saas_set_callback(on_saas_event);
    log_line(ZVCTL_ENGINE_SAAS, ("use license : " + zvctl_key_masked(e->key)).c_str());
    if (saas_clt_init(e->key, e->center.c_str(), e->port)) {
        e->in_loop = true;
        if (!e->stopping) saas_clt_loop();
        e->in_loop = false;
    } else {
        log_line(ZVCTL_ENGINE_SAAS, "加速业务初始化失败");
    }
    // The diversion feeds this engine: it ends before the engine is destroyed.
    zvsvc_divert_engine_ended();
    saas_clt_destory();
    saas_set_callback(nullptr);
    log_line(ZVCTL_ENGINE_SAAS, "加速业务线程结束");
    queue_event(new_event(102, ZVCTL_ENGINE_SAAS));
    e->running = false;
}

Engine *engine_of(zvctl_engine_t engine) {
    return engine == ZVCTL_ENGINE_SAAS ? &g_saas : &g_sdwan;
}
char *secret_of(zvctl_engine_t engine) {
    return engine == ZVCTL_ENGINE_SAAS ? g_secret_saas : g_secret_sdwan;
}

// Joins a thread that has ended and forgets its key.
void finish(zvctl_engine_t engine) {
    Engine *e = engine_of(engine);
    if (e->thread.joinable()) e->thread.join();
    explicit_bzero(e->key, sizeof e->key);
    {
        std::lock_guard<std::mutex> lock(g_secret_lock);
        explicit_bzero(secret_of(engine), 33);
    }
    e->stopping = false;
}

}  // namespace

void zvsvc_log(int level, const char *fmt, ...) {
    static const bool journal = getenv("JOURNAL_STREAM") != nullptr;
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (journal) {
        fprintf(stderr, "<%d>%s\n", level, msg);
    } else {
        const char *name = level <= ZVSVC_ERR    ? "ERR"
                           : level == ZVSVC_WARN ? "WARN"
                           : level == ZVSVC_INFO ? "INFO"
                                                 : "DEBUG";
        time_t now = time(nullptr);
        tm t;
        localtime_r(&now, &t);
        fprintf(stderr, "%02d:%02d:%02d %s %s\n", t.tm_hour, t.tm_min, t.tm_sec, name, msg);
    }
}

void zvsvc_engine_log(zvctl_engine_t engine, const char *text) {
    log_line(engine, text);
}

void zvsvc_engine_setup(zvsvc_wake_fn wake) {
    g_wake = wake;
    zv_dnshost_set_print(on_dns_line);
    if (!zv_dnshost_recover())
        zvsvc_log(ZVSVC_WARN, "the resolver file left by an earlier run could not be put back");
}

int zvsvc_engine_start(const zvctl_request_t *req, std::string *err) {
    std::lock_guard<std::mutex> lock(g_control);
    Engine *e = engine_of(req->engine);
    if (e->running) {
        *err = std::string("the ") + zvctl_engine_name(req->engine) + " engine is running already";
        return -1;
    }
    finish(req->engine);  // a thread that ended on its own and was not reaped yet
    if (!zvctl_key_valid(req->key, strlen(req->key))) {  // checked by the parser already
        *err = "invalid key";
        return -1;
    }
    memcpy(e->key, req->key, sizeof e->key);
    {
        std::lock_guard<std::mutex> slock(g_secret_lock);
        memcpy(secret_of(req->engine), req->key + 8, 32);
        secret_of(req->engine)[32] = 0;
    }
    e->center = req->center;
    e->port = req->port;
    e->adapter = req->adapter;
    e->stopping = false;
    e->running = true;
    if (req->engine == ZVCTL_ENGINE_SAAS) zvsvc_divert_engine_started();
    zvsvc_log(ZVSVC_INFO, "starting the %s engine (center %s port %u)", zvctl_engine_name(req->engine),
              req->center, req->port);
    e->thread = std::thread(req->engine == ZVCTL_ENGINE_SAAS ? saas_thread : sdwan_thread, e);
    return 0;
}

int zvsvc_engine_stop(zvctl_engine_t engine) {
    std::lock_guard<std::mutex> lock(g_control);
    Engine *e = engine_of(engine);
    if (!e->thread.joinable()) return 1;
    bool was_running = e->running;
    e->stopping = true;
    // The diversion ends first, then the engine that it feeds.
    if (engine == ZVCTL_ENGINE_SAAS) zvsvc_divert_stop("the acceleration engine is stopping");
    // A stop that comes before the loop exists has no effect: it is repeated until the
    // thread ended (the thread also skips a loop that was not entered yet).
    while (e->running) {
        if (engine == ZVCTL_ENGINE_SAAS)
            saas_clt_stop();
        else
            zvsd_clt_stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    finish(engine);
    if (was_running) zvsvc_log(ZVSVC_INFO, "the %s engine stopped", zvctl_engine_name(engine));
    return was_running ? 0 : 1;
}

void zvsvc_engine_reap(void) {
    std::lock_guard<std::mutex> lock(g_control);
    for (zvctl_engine_t en : {ZVCTL_ENGINE_SDWAN, ZVCTL_ENGINE_SAAS}) {
        Engine *e = engine_of(en);
        if (!e->running && e->thread.joinable()) finish(en);
    }
}

bool zvsvc_engine_running(zvctl_engine_t engine) {
    return engine_of(engine)->running;
}

bool zvsvc_engine_in_loop(zvctl_engine_t engine) {
    return engine_of(engine)->in_loop;
}

void zvsvc_events_take(std::vector<std::string> *frames, uint64_t *dropped) {
    std::lock_guard<std::mutex> lock(g_queue_lock);
    for (std::string &f : g_queue) frames->push_back(std::move(f));
    g_queue.clear();
    *dropped = g_dropped;
    g_dropped = 0;
}
