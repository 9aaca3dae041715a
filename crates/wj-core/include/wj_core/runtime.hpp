// The core's asynchronous runtime: an Asio io_context run by named worker threads (at the raised
// nice level of the audio path where the system allows it), a second one for blocking work, and
// tasks that can be aborted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <tl/expected.hpp>

namespace wj_core {

namespace asio = boost::asio;

// Handle of a spawned task. abort() asks the task to stop at its next suspension point; dropping the
// handle leaves the task running.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool valid() const { return static_cast<bool>(state_); }

 private:
  friend class Runtime;
  struct State {
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  };
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  struct Options {
    unsigned workers = 4;
    unsigned blocking = 8;
    std::string thread_name = "wj-core";  // at most 15 bytes on Linux
  };

  // Starts every thread; the error is the system's text when a thread cannot be created.
  static tl::expected<std::shared_ptr<Runtime>, std::string> build(Options options);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();
  asio::io_context::executor_type executor();

  // Runs a coroutine on the workers; the returned handle can abort it.
  TaskHandle spawn(asio::awaitable<void> task);
  // Runs a coroutine on the workers with no way back to it.
  void spawn_detached(asio::awaitable<void> task);
  // Runs a blocking call on the pool for blocking work. The pool starts with `blocking` threads and
  // grows (up to 64) while every thread is taken, so a stuck call never holds up a short one.
  void spawn_blocking(std::function<void()> work);

  // Stops both contexts (queued work is dropped, coroutines are cancelled) and waits at most `limit`
  // for the threads. Whatever still runs after that is abandoned: it keeps everything it uses alive by
  // itself, so it can finish safely later. Returns true when every thread has ended. Idempotent.
  bool shutdown(std::chrono::steady_clock::duration limit);

  // Threads still running (for the shut-down log and for tests).
  unsigned running_threads() const;

  struct Shared;

 private:
  explicit Runtime(std::shared_ptr<Shared> s);
  std::shared_ptr<Shared> s_;
};

// Names the calling thread; the name is cut to the 15 bytes Linux allows.
void set_thread_name(const std::string& name);
std::string thread_name();

}  // namespace wj_core
