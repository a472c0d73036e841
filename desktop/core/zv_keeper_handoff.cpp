/*
 * Chooses at build time how the client talks to the keeper. With ZV_HAVE_KEEPER_CLIENT, each call
 * forwards to the keeper client library, and launch failures are printed to stderr. Otherwise,
 * start and end report false, and launch spawns keeper_path with program as its only argument.
 */
#include "zv_keeper_handoff.h"

#ifdef ZV_HAVE_KEEPER_CLIENT
#include "zv_keeper_client.h"

#include <cstdio>

bool zv_handoff_keeper_start() {
    return zv_keeper_is_running();
}
bool zv_handoff_keeper_end() {
    return zv_keeper_send_end();
}
bool zv_handoff_keeper_launch(const std::string &keeper_path, const std::string &program) {
    std::string err;
    if (zv_keeper_launch(keeper_path, program, &err)) return true;
    fprintf(stderr, "zarvowan: cannot start the keeper %s: %s\n", keeper_path.c_str(), err.c_str());
    return false;
}
bool zv_handoff_have_keeper_client() {
    return true;
}
#else
#include <spawn.h>
#include <unistd.h>

extern char **environ;

bool zv_handoff_keeper_start() {
    return false;
}
bool zv_handoff_keeper_end() {
    return false;
}
bool zv_handoff_keeper_launch(const std::string &keeper_path, const std::string &program) {
    pid_t pid = 0;
    char *argv[] = {const_cast<char *>(keeper_path.c_str()), const_cast<char *>(program.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // POSIX_SPAWN_SETSID starts the keeper in a session of its own, apart from the client's
    // session and controlling terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    int rc = posix_spawn(&pid, keeper_path.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // True only means the spawn succeeded; the keeper is neither waited for nor reaped here.
    return rc == 0;
}
bool zv_handoff_have_keeper_client() {
    return false;
}
#endif
