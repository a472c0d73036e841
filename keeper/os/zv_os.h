// Operating-system seam shared by the keeper, the updater and the desktop client's
// helpers. Everything here is implemented per platform (os/linux/ today); the
// programs above it never include a platform header for these jobs.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// ---- programs -------------------------------------------------------------

// Full path of the running executable and the folder holding it (no trailing slash).
bool zv_os_self_path(std::string *dir, std::string *name);

// True when a child started "elevated" must go through the platform's elevation
// helper: the caller is not privileged and the no-elevate test switch is off.
bool zv_os_need_elevation();

// Starts `path` with `args`, elevated when zv_os_need_elevation() says so.
// Returns the child's id (> 0), or -1 with *err set when it could not be started
// (program missing, not executable, no elevation helper).
long zv_os_spawn(const std::string &path, const std::vector<std::string> &args, std::string *err);

// As zv_os_spawn, but the child is detached (own session, not our child), so it
// outlives the caller and needs no waiting.
bool zv_os_spawn_detached(const std::string &path, const std::vector<std::string> &args, std::string *err);

// Waits for a child of zv_os_spawn to end; returns its exit status (-1 on error,
// 128 + n when a signal ended it).
int zv_os_wait(long pid);

// True while a process whose program name equals `name` (ignoring case) runs;
// the caller itself does not count.
bool zv_os_process_running(const std::string &name);

void zv_os_sleep_ms(unsigned ms);
unsigned long long zv_os_mono_ms();

// ---- keeper channel -------------------------------------------------------

// Listening end of the keeper's local message channel: one short message per
// connection, no answer.
struct zv_ipc_server_t {
    int fd = -1;
    int lock_fd = -1;
    int wake_fd = -1;
    std::string path;
};

// Who sent a message: `trusted` is false for a sender running under another
// account than ours (the administrator account is always trusted).
struct zv_ipc_peer_t {
    bool trusted = false;
    long uid = -1;
};

// Creates the channel at `path`. Fails when another keeper already serves it or
// the folder cannot be made private.
int zv_ipc_listen(zv_ipc_server_t *srv, const std::string &path, std::string *err);

// Waits for one sender and reads its message (up to cap - 1 bytes, always
// zero-terminated). Returns 1 with a message, 0 when zv_ipc_wake() was called,
// -1 on a failure worth retrying.
int zv_ipc_next(zv_ipc_server_t *srv, char *buf, std::size_t cap, zv_ipc_peer_t *peer);

// Makes a zv_ipc_next() blocked in another thread return 0.
void zv_ipc_wake(zv_ipc_server_t *srv);

// Closes the channel and removes its name.
void zv_ipc_close(zv_ipc_server_t *srv);

// Sends one message. `wait_ms` > 0 waits that long for a busy listener; 0 gives up
// at once. Returns true when the whole message was delivered.
bool zv_ipc_send(const std::string &path, const void *msg, std::size_t len, int wait_ms);

// ---- crash reports --------------------------------------------------------

// Installs a handler for fatal signals that writes "<dir>/<name>.<seconds>.bt"
// with a backtrace, then lets the process die from the signal.
bool zv_crash_install(const std::string &dir, const std::string &name);

// Gives the calling thread its own signal stack, so a stack overflow in it is
// reported too (zv_crash_install covers the thread that calls it).
bool zv_crash_thread_init();
