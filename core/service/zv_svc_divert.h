// Packet diversion for the acceleration engine, hosted next to it: one diversion on the
// uplink, started while the acceleration engine runs and ended with it. Calls come from the
// service's loop thread and from the acceleration engine's thread (its end).
#pragma once

#include <stdint.h>

#include <string>

// The address-list file of the destinations reached directly in built-in mode.
void zvsvc_divert_set_direct_list(const std::string &path);

// Opens the diversion on the uplink and starts its thread. A diversion already running on
// the same interface is kept (*already = true); one on another interface is an error, as is
// a start while the acceleration engine does not run. 0, or -1 with err.
int zvsvc_divert_start(unsigned ifindex, uint32_t addr_be, bool *already, std::string *err);
// Loads the custom lists or the built-in data (acceleration goes off first). 0 or -1 (err).
int zvsvc_divert_load(bool custom, std::string *err);
int zvsvc_divert_set_active(bool active, std::string *err);
// Ends the diversion and waits for its thread. 0 stopped, 1 none was running.
int zvsvc_divert_stop(const char *why);

// The acceleration engine's thread reports its start and its end: a diversion is only
// started between them, and the end stops a running one.
void zvsvc_divert_engine_started(void);
void zvsvc_divert_engine_ended(void);
