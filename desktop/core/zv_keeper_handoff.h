// The client's side of the keeper channel. With the keeper's client library linked
// (ZV_HAVE_KEEPER_CLIENT) these forward to it; without it the client finds no keeper and starts the
// keeper program itself (plain detached start).
#pragma once

#include <string>

bool zv_handoff_keeper_start();
bool zv_handoff_keeper_end();
bool zv_handoff_keeper_launch(const std::string &keeper_path, const std::string &program);
bool zv_handoff_have_keeper_client();
