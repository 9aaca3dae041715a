// Folding the gateway's ready snapshot and its events into the client state. Items are matched by
// id, never by position; lists keep the server's order and each guild's rooms stay in room order.
#pragma once

#include "wj_core/state.hpp"
#include "wj_proto/gateway.hpp"

namespace wj_core::state {

// Replaces the account data (user, inviter, friends, requests, guilds) with the ready's; nothing else.
void apply_ready(AppState& state, const wj_proto::Ready& ready);

// Applies one event. Events about voice media and the session's end change nothing here.
void apply_event(AppState& state, const wj_proto::GatewayEvent& event);

}  // namespace wj_core::state
