#pragma once
// A wake-up for a task on the asynchronous runtime: any thread may give it; one given while the
// task does not wait is kept (once) for its next wait. Tasks wait on it instead of polling.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wj_media {

class Wake {
 public:
  explicit Wake(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

  // From any thread; never waits.
  void notify() { ch_.try_send(boost::system::error_code{}); }

  // Until the next wake-up (at once when one is kept). Cancelling the task ends the wait.
  boost::asio::awaitable<void> wait() { co_await ch_.async_receive(boost::asio::use_awaitable); }

  // The same, for at most `limit`; false when the time ran out first.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer t(ch_.get_executor(), limit);
    auto r =
        co_await (ch_.async_receive(boost::asio::use_awaitable) || t.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 0;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace wj_media
