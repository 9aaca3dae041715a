// One gateway connection as one task: WebSocket over pinned TLS, auth, the ready snapshot, every later
// event, the heartbeat, and exactly one report of why it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "wj_core/net.hpp"
#include "wj_proto/gateway.hpp"
#include "wj_proto/secret.hpp"

namespace wj_core {

// What a gateway task hands to the engine, always together with its generation.
struct GwMsg {
  struct Ready {
    std::unique_ptr<wj_proto::Ready> ready;
  };
  struct Event {
    wj_proto::GatewayEvent event;
  };
  struct Closed {
    std::string reason;
    std::optional<std::uint16_t> code;  // the server's close status
  };
  std::variant<Ready, Event, Closed> v;
};

// The sending half of the engine's gateway queue: never waits; false once the engine is gone.
using GwSender = std::function<bool(std::uint64_t generation, GwMsg msg)>;

struct GatewayTimings {
  GatewayLimits connect;
  std::chrono::milliseconds ready{10'000};          // after the auth message went out
  std::chrono::milliseconds heartbeat_unit{1'000};  // one second of the server's heartbeat period
};

namespace gateway {

// The task body; spawn it on the runtime's workers. Every ending but an abort (terminal cancellation of
// the task) queues one GwMsg::Closed as the task's last item; an aborted task queues nothing more.
boost::asio::awaitable<void> run(Endpoint endpoint, wj_proto::Secret token, std::uint64_t generation,
                                 GwSender sender, GatewayTimings timings = {});

}  // namespace gateway
}  // namespace wj_core
