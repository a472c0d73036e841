// Edition of the core being built.
//
// The product ships the client edition: a member that only opens connections, never
// accepts them. The lab also builds a router edition from the same sources (define
// ZV_ROUTER_EDITION, set only by lab/CMakeLists.txt): its route caches carry the router
// tag, it accepts connections from other members and hands them to the kernel, which
// forwards them to the LAN behind it, and `zvsd_is_server` answers 1. Every difference
// between the two is decided through the constants below, so the client edition keeps
// exactly its own behaviour.
//
// The acceleration library (zarvosaas) is the client edition built a second time with
// ZV_SAAS_EDITION (set only by core/CMakeLists.txt for zarvosaas and its static twin): the
// divert adapter layer of core/saas/ replaces the TUN adapter, the library exports only its
// saas_* interface, and it identifies itself to the center with the acceleration key.
#pragma once

#include "share/zv_sdwan_rtable.h"

#ifdef ZV_ROUTER_EDITION
inline constexpr bool zvsd_router_edition = true;
#else
inline constexpr bool zvsd_router_edition = false;
#endif

#ifdef ZV_SAAS_EDITION
inline constexpr bool zvsd_saas_edition = true;
#else
inline constexpr bool zvsd_saas_edition = false;
#endif

// Kind marker of the own route cache: 01 00 00 02 for a client, 01 00 00 01 for a router.
inline constexpr uint32_t zvsd_own_rt_tag = zvsd_router_edition ? ZVSD_RT_TAG_ROUTER : ZVSD_RT_TAG_CLIENT;
