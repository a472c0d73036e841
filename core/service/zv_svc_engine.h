// The engines inside the service: the tunnel core (sdwan) and the acceleration library
// (saas), each on a thread of its own that installs the callbacks and runs init, loop and
// destroy, as a host of their C interfaces does. Whatever the engines report becomes an
// event record in one queue; the service's loop takes the records off it and sends them to
// its subscribers. The engine threads never wait for a client.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "zv_ctl.h"

// Log levels of the service's own lines (stderr; the journal reads the <N> prefix).
enum { ZVSVC_ERR = 3, ZVSVC_WARN = 4, ZVSVC_INFO = 6, ZVSVC_DEBUG = 7 };
void zvsvc_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A log line of the engine's host (level name first: "INFO ...") to the subscribers, as the
// engine's own lines go (code 4), and to the service's log.
void zvsvc_engine_log(zvctl_engine_t engine, const char *text);

// Called (on any thread) whenever an event record was queued; the loop's wake-up.
typedef void (*zvsvc_wake_fn)(void);
void zvsvc_engine_setup(zvsvc_wake_fn wake);

// Starts an engine with a request already checked (zvctl_request_parse). -1 with err when
// it runs already.
int zvsvc_engine_start(const zvctl_request_t *req, std::string *err);
// Stops an engine and waits for its thread. 0 when stopped, 1 when it was not running.
int zvsvc_engine_stop(zvctl_engine_t engine);
// Joins an engine thread that ended on its own (center reject, forced logoff).
void zvsvc_engine_reap(void);
bool zvsvc_engine_running(zvctl_engine_t engine);
// Between the engine's init and destroy, when its status calls may be made.
bool zvsvc_engine_in_loop(zvctl_engine_t engine);

// Takes every queued event frame (ready to send), in order. dropped: events lost because
// the queue was full (no loop took them).
void zvsvc_events_take(std::vector<std::string> *frames, uint64_t *dropped);
