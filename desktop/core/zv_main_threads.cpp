/*
 * Stops the main window's worker threads one at a time with Stop(true), in the order of
 * ZvMainThreads, and calls each hook at its fixed point; null threads and empty hooks are skipped.
 */
#include "zv_main_threads.h"

void ZvStopMainThreads(ZvMainThreads &t, const ZvStopHooks &h) {
    auto log = [&](const char *s) {
        if (h.log) h.log(s);
    };
    auto stop = [](CBaseThread *th) {
        if (th) th->Stop(true);
    };
    if (h.before) h.before();
    log("close thread 1");
    if (h.divert_inactive) h.divert_inactive();
    stop(t.divert);
    log("close thread 2");
    stop(t.sampler);
    log("close thread 3");
    stop(t.timer);
    log("close thread 4");
    stop(t.accel);
    log("close thread 5");
    if (h.hide_window) h.hide_window();
    stop(t.tunnel);
    log("close thread end");
}
