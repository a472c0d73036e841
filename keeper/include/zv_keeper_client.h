// What the desktop client needs from the keeper (zarvoprotect) and the updater:
// the keeper's local channel and the updater launch.
#pragma once

#include <string>
#include <vector>

// Where the keeper listens: $ZV_KEEPER_SOCKET when set; otherwise
// /run/zarvo/sdwan.sock for the administrator, $XDG_RUNTIME_DIR/zarvo/sdwan.sock
// for other users, or /tmp/zarvo-<uid>/sdwan.sock without a runtime folder.
std::string zv_keeper_socket_path();

// Tells the keeper that the client starts ("start"), waiting up to a second for a
// busy keeper. True when the message was delivered, i.e. a keeper runs.
bool zv_keeper_is_running();

// Tells the keeper that the client ends for good ("end"), without waiting.
// True when the message was delivered.
bool zv_keeper_send_end();

// Starts the keeper detached (elevated where needed) with the program it keeps,
// e.g. zv_keeper_launch("<dir>/zarvoprotect", "zarvowan", &err).
bool zv_keeper_launch(const std::string &keeper_path, const std::string &program, std::string *err);

// Copies the updater at `updater_path` to a fresh private temporary file (so the
// setup program may replace the installed one), makes it executable and starts it
// detached with `args`: through pkexec when not privileged, directly when
// privileged or when ZV_KEEPER_NO_ELEVATE=1. False with *err (when given) set when
// the copy or the start failed; the copy is then removed. A started copy is left
// to the system's temporary-file cleanup.
bool zv_updater_launch(const std::string &updater_path, const std::vector<std::string> &args,
                       std::string *err);
