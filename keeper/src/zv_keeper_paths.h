// The keeper socket location rule, apart from the process environment so it can
// be checked for every kind of account.
#pragma once

#include <string>

// `env_socket` is $ZV_KEEPER_SOCKET and `runtime_dir` $XDG_RUNTIME_DIR (each may be null).
std::string zv_keeper_socket_path_for(unsigned euid, const char *env_socket, const char *runtime_dir);
