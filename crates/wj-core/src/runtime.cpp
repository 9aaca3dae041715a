#include "wj_core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "wj_thread/alt_stack.hpp"
#include "wj_media/priority.hpp"

namespace wj_core {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Everything a runtime thread touches lives here and is owned jointly by the Runtime and by every
// thread, so an abandoned thread can outlive the Runtime object.
struct Runtime::Shared {
  explicit Shared(unsigned workers) : io(static_cast<int>(std::max(workers, 2u))) {}
  // The hint is the worker count: with a hint of 1 Asio keeps work queued from a worker on that
  // worker alone, and idle workers are never woken for it.
  asio::io_context io;
  asio::io_context pool;
  // Blocking calls in flight and the pool's threads: a call that finds every thread taken starts
  // another, up to kPoolMax, so stuck slow exchanges never hold up signalling or a device switch.
  static constexpr unsigned kPoolMax = 64;
  unsigned pool_threads = 0;
  unsigned inflight = 0;
  std::string name;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_guard{io.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pool_guard{pool.get_executor()};
  std::mutex m;
  std::condition_variable cv;
  unsigned running = 0;
  std::vector<std::thread> threads;
  bool shut = false;
};

void TaskHandle::abort() const {
  if (!state_) return;
  // the signal belongs to the task's strand: emit it there
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

Runtime::Runtime(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

Runtime::~Runtime() {
  shutdown(std::chrono::seconds(2));
}

tl::expected<std::shared_ptr<Runtime>, std::string> Runtime::build(Options options) {
  auto s = std::make_shared<Shared>(options.workers);
  s->name = options.thread_name;
  auto start = [&](asio::io_context& ctx) -> std::optional<std::string> {
    try {
      std::lock_guard lock(s->m);
      if (&ctx == &s->pool) ++s->pool_threads;
      s->threads.emplace_back([s, &ctx, name = options.thread_name] {
        wj_thread::use_alt_signal_stack();
        set_thread_name(name);
        // The workers carry the voice's remote frames to the mixer: on a busy machine they must not
        // wait behind other programs. The blocking pool stays as it is.
        if (&ctx == &s->io) wj_media::raise_priority(name, 0, wj_audio::Want::HighPriority);
        for (;;) {
          try {
            ctx.run();
            break;
          } catch (...) {
            // a task let an exception escape: that task is gone, the thread goes on
          }
        }
        std::lock_guard lock(s->m);
        --s->running;
        s->cv.notify_all();
      });
      ++s->running;
      return std::nullopt;
    } catch (const std::system_error& e) {
      return e.code().message();
    }
  };
  std::shared_ptr<Runtime> rt(new Runtime(s));
  for (unsigned i = 0; i < options.workers; ++i) {
    if (auto err = start(s->io)) return tl::make_unexpected(*err);
  }
  for (unsigned i = 0; i < options.blocking; ++i) {
    if (auto err = start(s->pool)) return tl::make_unexpected(*err);
  }
  return rt;
}

asio::io_context& Runtime::io() {
  return s_->io;
}
asio::io_context::executor_type Runtime::executor() {
  return s_->io.get_executor();
}

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
  auto st = std::make_shared<TaskHandle::State>(asio::make_strand(s_->io));
  // the completion handler keeps the signal alive for as long as the task can look at it
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  return TaskHandle(st);
}

void Runtime::spawn_detached(asio::awaitable<void> task) {
  asio::co_spawn(s_->io, std::move(task), asio::detached);
}

void Runtime::spawn_blocking(std::function<void()> work) {
  {
    std::lock_guard lock(s_->m);
    if (s_->shut) return;
    ++s_->inflight;
    if (s_->inflight > s_->pool_threads && s_->pool_threads < Shared::kPoolMax) {
      try {
        s_->threads.emplace_back([s = s_] {
          wj_thread::use_alt_signal_stack();
          set_thread_name(s->name);
          for (;;) {
            try {
              s->pool.run();
              break;
            } catch (...) {
            }
          }
          std::lock_guard lock(s->m);
          --s->running;
          s->cv.notify_all();
        });
        ++s_->running;
        ++s_->pool_threads;
      } catch (const std::system_error&) {
        // no thread to spare: the call waits for a free one
      }
    }
  }
  asio::post(s_->pool, [s = s_, work = std::move(work)] {
    struct Done {
      Shared& s;
      ~Done() {
        std::lock_guard lock(s.m);
        --s.inflight;
      }
    } done{*s};
    work();
  });
}

bool Runtime::shutdown(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(s_->m);
  if (s_->shut) return s_->running == 0;
  s_->shut = true;
  s_->io_guard.reset();
  s_->pool_guard.reset();
  s_->io.stop();
  s_->pool.stop();
  const bool all = s_->cv.wait_for(lock, limit, [&] { return s_->running == 0; });
  auto threads = std::move(s_->threads);
  lock.unlock();
  for (auto& t : threads) {
    if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
  return all;
}

unsigned Runtime::running_threads() const {
  std::lock_guard lock(s_->m);
  return s_->running;
}

}  // namespace wj_core
