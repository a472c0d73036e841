// The service's diversion: the divert engine bound to the acceleration library of this
// process, its thread, and its lines sent as the acceleration engine's log lines.
#include "zv_svc_divert.h"

#include <net/if.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "zarvosaas.h"
#include "zv_divert.h"
#include "zv_divert_saas.h"
#include "zv_svc_engine.h"

namespace {

std::mutex g_mu;  // everything below
std::string g_direct_list = "/usr/share/zarvo/direct-ipv4.txt";
bool g_engine_up = false;  // between the acceleration engine's start and the end of its loop
zv_divert_t *g_divert = nullptr;
std::thread g_thread;
std::atomic<bool> g_thread_done{false};
unsigned g_ifindex = 0;

void on_divert_log(void *, int level, const char *line) {
    static const char *const kLevel[] = {"INFO", "WARN", "ERROR"};
    zvsvc_engine_log(ZVCTL_ENGINE_SAAS,
                     (std::string(kLevel[level >= 0 && level <= 2 ? level : 2]) + " " + line).c_str());
}

// Ends and frees the diversion (under g_mu). false when there was none.
bool stop_locked(const char *why) {
    if (!g_divert) return false;
    zv_divert_set_active(g_divert, false);
    zv_divert_stop(g_divert);
    if (g_thread.joinable()) g_thread.join();
    zv_divert_destroy(g_divert);
    g_divert = nullptr;
    g_ifindex = 0;
    zvsvc_log(ZVSVC_INFO, "divert: stopped (%s)", why);
    return true;
}

// A diversion whose thread ended on its own (a capture error, a packet above the limit) is
// freed, so that the next start opens a new one.
void reap_locked() {
    if (g_divert && g_thread_done) stop_locked("its thread ended");
}

}  // namespace

void zvsvc_divert_set_direct_list(const std::string &path) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_direct_list = path;
}

int zvsvc_divert_start(unsigned ifindex, uint32_t addr_be, bool *already, std::string *err) {
    std::lock_guard<std::mutex> lk(g_mu);
    *already = false;
    reap_locked();
    if (!g_engine_up) {
        *err = "the acceleration engine does not run";
        return -1;
    }
    if (g_divert) {
        if (g_ifindex == ifindex) {
            *already = true;
            return 0;
        }
        *err = "the diversion runs on interface " + std::to_string(g_ifindex) + "; stop it first";
        return -1;
    }
    char ifname[IF_NAMESIZE] = "";
    if (!if_indextoname(ifindex, ifname)) {
        *err = "no interface with index " + std::to_string(ifindex);
        return -1;
    }
    zv_divert_t *d = zv_divert_create(zv_divert_saas_api(), on_divert_log, nullptr);
    if (!d) {
        *err = "out of memory";
        return -1;
    }
    if (zv_divert_prepare(d, g_direct_list.c_str()) < 0) {
        zv_divert_destroy(d);
        *err = "cannot use the direct list " + g_direct_list;
        return -1;
    }
    if (zv_divert_open(d, ifindex, addr_be, 0) < 0) {
        zv_divert_destroy(d);
        *err = std::string("the diversion could not be opened on ") + ifname;
        return -1;
    }
    g_divert = d;
    g_ifindex = ifindex;
    g_thread_done = false;
    g_thread = std::thread([d] {
        zv_divert_run(d);
        g_thread_done = true;
    });
    zvsvc_log(ZVSVC_INFO, "divert: started on %s (index %u)", ifname, ifindex);
    return 0;
}

int zvsvc_divert_load(bool custom, std::string *err) {
    std::lock_guard<std::mutex> lk(g_mu);
    reap_locked();
    if (!g_divert) {
        *err = "the diversion does not run";
        return -1;
    }
    // The lists are replaced only while acceleration is off.
    zv_divert_set_active(g_divert, false);
    if ((custom ? zv_divert_load_custom(g_divert) : zv_divert_load_builtin(g_divert)) < 0) {
        *err = "the lists could not be loaded";
        return -1;
    }
    return 0;
}

int zvsvc_divert_set_active(bool active, std::string *err) {
    std::lock_guard<std::mutex> lk(g_mu);
    reap_locked();
    if (!g_divert) {
        *err = "the diversion does not run";
        return -1;
    }
    zv_divert_set_active(g_divert, active);
    return 0;
}

int zvsvc_divert_stop(const char *why) {
    std::lock_guard<std::mutex> lk(g_mu);
    return stop_locked(why) ? 0 : 1;
}

void zvsvc_divert_engine_started(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_engine_up = true;
}

void zvsvc_divert_engine_ended(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_engine_up = false;
    stop_locked("the acceleration engine stopped");
}
