#pragma once
// Sessions of the core's real starter on a runtime, answered by the test service's media hub in
// one room of two.

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "media_hub.hpp"
#include "wj_core/media_session.hpp"
#include "wj_core/runtime.hpp"

namespace wj_core::test {

struct HubSignaling : wj_media::Signaling {
  std::shared_ptr<wj_test::MediaHub> hub;
  std::string user, other;
  boost::asio::awaitable<tl::expected<wj_media::SignalingAnswer, wj_media::SignalingError>> exchange(
      std::string offer) override {
    auto a = hub->answer("room", user, offer);
    if (!a) co_return tl::unexpected(wj_media::SignalingError{a.error()});
    wj_media::SignalingAnswer ans{*a, wj_media::MediaMap{}};
    if (auto mid = hub->mid_for("room", user, other)) ans.map->entries.push_back({other, *mid});
    ans.map->version = 1;
    co_return ans;
  }
};

// Starts `user`'s session, which hears `other`, and waits for the start's result.
inline auto start_through_hub(Runtime& rt, services::SessionStarter& starter,
                              std::shared_ptr<wj_test::MediaHub> hub, std::string user,
                              std::string other, wj_media::SessionConfig cfg) {
  auto sig = std::make_shared<HubSignaling>();
  sig->hub = std::move(hub);
  sig->user = user;
  sig->other = std::move(other);
  cfg.label = std::move(user);
  return boost::asio::co_spawn(rt.io(), starter.start(std::move(cfg), sig), boost::asio::use_future)
      .get();
}

}  // namespace wj_core::test
