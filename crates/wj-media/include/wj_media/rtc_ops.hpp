#pragma once
// Completion observers of the library's offer/answer calls as polled results, shared by the
// client's negotiation and the local service's answering side. Needs the library's headers.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"

namespace wj_media::rtc_ops {

// The outcome of one library call: `ok` or the error text; `done` once either is known.
struct Outcome {
  std::atomic<bool> done{false};
  std::mutex m;
  bool ok = false;
  std::string error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc;
  void finish(bool success, std::string text) {
    {
      std::lock_guard l(m);
      ok = success;
      error = std::move(text);
    }
    done.store(true);
  }
};

class CreateObs : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateObs(std::shared_ptr<Outcome> o) : o_(std::move(o)) {}
  ~CreateObs() override {
    if (!o_->done) o_->finish(false, "create description cancelled");
  }
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    {
      std::lock_guard l(o_->m);
      o_->desc.reset(desc);
    }
    o_->finish(true, {});
  }
  void OnFailure(webrtc::RTCError e) override { o_->finish(false, e.message()); }

 private:
  std::shared_ptr<Outcome> o_;
};

class SetLocalObs : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObs(std::shared_ptr<Outcome> o) : o_(std::move(o)) {}
  ~SetLocalObs() override {
    if (!o_->done) o_->finish(false, "set_local_description cancelled");
  }
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override {
    o_->finish(e.ok(), e.ok() ? std::string() : std::string(e.message()));
  }

 private:
  std::shared_ptr<Outcome> o_;
};

class SetRemoteObs : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObs(std::shared_ptr<Outcome> o) : o_(std::move(o)) {}
  ~SetRemoteObs() override {
    if (!o_->done) o_->finish(false, "set_remote_description cancelled");
  }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override {
    o_->finish(e.ok(), e.ok() ? std::string() : std::string(e.message()));
  }

 private:
  std::shared_ptr<Outcome> o_;
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls `cond` every `step` until it holds (true) or `limit` passes (false).
template <class Cond>
boost::asio::awaitable<bool> poll_until(Cond cond, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) co_return true;
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleep_for(step);
  }
}

// The first "a=ice-ufrag:" value of the first media section of an SDP text.
std::string first_ufrag(const std::string& sdp);

}  // namespace wj_media::rtc_ops
