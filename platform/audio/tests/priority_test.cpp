// Raised scheduling for audio threads, against a stand-in for RealtimeKit on a private bus (run by
// with-bus.sh as the system bus), and with no bus at all.
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wj_audio/priority.hpp"

using namespace wj_audio;
using namespace std::chrono_literals;

namespace {

pid_t tid_now() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

int policy_of(pid_t tid) {
  return ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
}

int nice_of(pid_t tid) {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// Runs `body` on a thread of its own (a fresh thread at nice 0 and normal scheduling).
template <class F>
void on_thread(F body) {
  std::thread t(body);
  t.join();
}

// Takes CAP_SYS_NICE away from the calling thread only: it then needs RLIMIT_NICE like any user.
bool drop_sys_nice() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (::syscall(SYS_capget, &h, d) != 0) return false;
  d[0].effective &= ~(1u << CAP_SYS_NICE);
  return ::syscall(SYS_capset, &h, d) == 0;
}

// Whether this process may itself make a thread real-time (as RealtimeKit, being privileged, can).
bool may_make_realtime() {
  bool ok = false;
  on_thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    ok = ::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0;
  });
  return ok;
}

// RealtimeKit's interface as the client sees it: its three properties and its two requests, which
// it checks the way the service does (the thread belongs to the caller, the hard RLIMIT_RTTIME is
// within RTTimeUSecMax, the priority and nice level within the limits) and then applies.
class FakeRtkit {
 public:
  struct Settings {
    std::int32_t max_rt = 20;
    std::int64_t rttime_max = 200000;
    std::int32_t min_nice = -15;
    bool refuse_rt = false;
  };
  struct Request {
    std::string method;
    std::uint64_t tid = 0;
    std::int64_t value = 0;
  };

  explicit FakeRtkit(Settings s) : s_(s) {
    DBusError e;
    dbus_error_init(&e);
    c_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &e);
    if (!c_) {
      error = e.message;
      dbus_error_free(&e);
      return;
    }
    dbus_connection_set_exit_on_disconnect(c_, FALSE);
    if (dbus_bus_request_name(c_, "org.freedesktop.RealtimeKit1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      error = e.message ? e.message : "name taken";
      dbus_error_free(&e);
      return;
    }
    t_ = std::thread([this] { serve(); });
  }
  ~FakeRtkit() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (c_) {
      dbus_bus_release_name(c_, "org.freedesktop.RealtimeKit1", nullptr);
      dbus_connection_close(c_);
      dbus_connection_unref(c_);
    }
  }
  std::vector<Request> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  // New limits for the requests to come; the ones seen so far are forgotten.
  void reset(Settings s) {
    std::lock_guard l(m_);
    s_ = s;
    requests_.clear();
  }
  std::string error;

 private:
  void serve() {
    while (!stop_) {
      dbus_connection_read_write(c_, 20);
      while (DBusMessage* msg = dbus_connection_pop_message(c_)) {
        handle(msg);
        dbus_message_unref(msg);
      }
    }
  }

  void reply_error(DBusMessage* msg, const char* text) {
    DBusMessage* r = dbus_message_new_error(msg, "org.freedesktop.DBus.Error.AccessDenied", text);
    dbus_connection_send(c_, r, nullptr);
    dbus_message_unref(r);
  }
  void reply_ok(DBusMessage* msg) {
    DBusMessage* r = dbus_message_new_method_return(msg);
    dbus_connection_send(c_, r, nullptr);
    dbus_message_unref(r);
  }

  void handle(DBusMessage* msg) {
    Settings s;
    {
      std::lock_guard l(m_);
      s = s_;
    }
    if (dbus_message_is_method_call(msg, "org.freedesktop.DBus.Properties", "Get")) {
      const char *iface = nullptr, *name = nullptr;
      dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
      DBusMessage* r = dbus_message_new_method_return(msg);
      DBusMessageIter it, v;
      dbus_message_iter_init_append(r, &it);
      const std::string n = name ? name : "";
      if (n == "RTTimeUSecMax") {
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "x", &v);
        dbus_int64_t x = s.rttime_max;
        dbus_message_iter_append_basic(&v, DBUS_TYPE_INT64, &x);
      } else {
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &v);
        dbus_int32_t x = n == "MaxRealtimePriority" ? s.max_rt : s.min_nice;
        dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &x);
      }
      dbus_message_iter_close_container(&it, &v);
      dbus_connection_send(c_, r, nullptr);
      dbus_message_unref(r);
      return;
    }
    const bool rt = dbus_message_is_method_call(msg, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime");
    const bool high = dbus_message_is_method_call(msg, "org.freedesktop.RealtimeKit1", "MakeThreadHighPriority");
    if (!rt && !high) return;
    dbus_uint64_t tid = 0;
    std::int64_t value = 0;
    if (rt) {
      dbus_uint32_t p = 0;
      dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &p, DBUS_TYPE_INVALID);
      value = p;
    } else {
      dbus_int32_t p = 0;
      dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_INT32, &p, DBUS_TYPE_INVALID);
      value = p;
    }
    {
      std::lock_guard l(m_);
      requests_.push_back({rt ? "MakeThreadRealtime" : "MakeThreadHighPriority", tid, value});
    }
    if (!std::filesystem::exists(fmt_task(tid))) return reply_error(msg, "not a thread of the caller");
    if (rt) {
      rlimit rl{};
      ::getrlimit(RLIMIT_RTTIME, &rl);
      if (s.refuse_rt) return reply_error(msg, "refused");
      if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > static_cast<rlim_t>(s.rttime_max))
        return reply_error(msg, "no RLIMIT_RTTIME set or too high");
      if (value < 1 || value > s.max_rt) return reply_error(msg, "priority out of range");
      sched_param p{};
      p.sched_priority = static_cast<int>(value);
      if (::sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &p) != 0)
        return reply_error(msg, "sched_setscheduler failed");
    } else {
      if (value < s.min_nice) return reply_error(msg, "nice level out of range");
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), static_cast<int>(value)) != 0)
        return reply_error(msg, "setpriority failed");
    }
    reply_ok(msg);
  }

  static std::string fmt_task(std::uint64_t tid) { return "/proc/self/task/" + std::to_string(tid); }

  Settings s_;
  DBusConnection* c_ = nullptr;
  std::thread t_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Request> requests_;
};

// What a request for the calling thread gives, with RealtimeKit set up as in each row.
TEST(Priority, RealtimeKitGrantsWhatItsLimitsAllow) {
  if (!may_make_realtime()) GTEST_SKIP() << "the stand-in cannot apply real-time scheduling here";
  struct Case {
    const char* name;
    FakeRtkit::Settings rtkit;
    Want asked;
    Granted want;
    int policy;
  } cases[] = {
      {"real time, the priority we ask for", {}, Want::Realtime, {Granted::Kind::Realtime, 4, "RealtimeKit"},
       SCHED_RR},
      {"real time, capped by the service", {.max_rt = 2}, Want::Realtime,
       {Granted::Kind::Realtime, 2, "RealtimeKit"}, SCHED_RR},
      {"no real time offered: high priority", {.max_rt = 0}, Want::Realtime,
       {Granted::Kind::Nice, -11, "RealtimeKit"}, SCHED_OTHER},
      {"real time refused: high priority", {.refuse_rt = true}, Want::Realtime,
       {Granted::Kind::Nice, -11, "RealtimeKit"}, SCHED_OTHER},
      {"high priority within the service's floor", {.max_rt = 0, .min_nice = -5}, Want::Realtime,
       {Granted::Kind::Nice, -5, "RealtimeKit"}, SCHED_OTHER},
      {"high priority asked for, real time offered", {}, Want::HighPriority,
       {Granted::Kind::Nice, -11, "RealtimeKit"}, SCHED_OTHER},
  };
  FakeRtkit rtkit({});
  ASSERT_TRUE(rtkit.error.empty()) << rtkit.error;
  for (const auto& c : cases) {
    rtkit.reset(c.rtkit);
    Granted got;
    pid_t tid = 0;
    int policy = -1, prio = -1, nice = 99;
    on_thread([&] {
      tid = tid_now();
      got = raise_thread_priority(0, c.asked);
      policy = policy_of(0);
      sched_param p{};
      ::sched_getparam(0, &p);
      prio = p.sched_priority;
      nice = nice_of(0);
    });
    EXPECT_EQ(got, c.want) << c.name << ": " << describe(got);
    EXPECT_EQ(policy, c.policy) << c.name;
    if (c.want.kind == Granted::Kind::Realtime) {
      EXPECT_EQ(prio, c.want.level) << c.name;
    } else {
      EXPECT_EQ(nice, c.want.level) << c.name;
    }
    auto reqs = rtkit.requests();
    ASSERT_FALSE(reqs.empty()) << c.name;
    for (const auto& r : reqs) {
      EXPECT_EQ(r.tid, static_cast<std::uint64_t>(tid)) << c.name << " " << r.method;
      if (c.asked == Want::HighPriority) EXPECT_EQ(r.method, "MakeThreadHighPriority") << c.name;
    }
  }
  // The process now runs with a hard real-time budget the service accepts.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &rl), 0);
  EXPECT_LE(rl.rlim_max, 200000u);
  EXPECT_LT(rl.rlim_cur, rl.rlim_max) << "a soft limit below the hard one catches a runaway first";
}

// The device stream's thread is raised from its owner: the request names that thread, not the caller.
TEST(Priority, AnotherThreadOfTheProcessIsRaisedByItsId) {
  if (!may_make_realtime()) GTEST_SKIP() << "the stand-in cannot apply real-time scheduling here";
  FakeRtkit rtkit({});
  ASSERT_TRUE(rtkit.error.empty()) << rtkit.error;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread audio([&] {
    tid = tid_now();
    while (!done) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  Granted got;
  on_thread([&] { got = raise_thread_priority(tid); });
  EXPECT_EQ(got.kind, Granted::Kind::Realtime) << describe(got);
  EXPECT_EQ(policy_of(tid), SCHED_RR);
  EXPECT_EQ(policy_of(tid_now()), SCHED_OTHER) << "the caller stays as it was";
  done = true;
  audio.join();
}

// A real-time thread that runs on without ever sleeping is put back to normal scheduling once it has
// used half the budget; the process lives on, and the next runaway is caught the same way.
TEST(Priority, ARunawayRealtimeThreadIsDemotedNotKilled) {
  if (!may_make_realtime()) GTEST_SKIP() << "the stand-in cannot apply real-time scheduling here";
  FakeRtkit rtkit({});
  ASSERT_TRUE(rtkit.error.empty()) << rtkit.error;
  for (int round = 0; round < 2; ++round) {
    Granted got;
    bool demoted = false;
    on_thread([&] {
      got = raise_thread_priority();
      if (got.kind != Granted::Kind::Realtime) return;
      // About 100 ms of CPU at real-time priority trips the soft limit; wall time is only a backstop.
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < end) {
        if (policy_of(0) == SCHED_OTHER) {
          demoted = true;
          break;
        }
      }
    });
    ASSERT_EQ(got.kind, Granted::Kind::Realtime) << describe(got);
    EXPECT_TRUE(demoted) << "round " << round << ": the thread kept real-time scheduling for a minute";
    rlimit rl{};
    ::getrlimit(RLIMIT_RTTIME, &rl);
    EXPECT_LT(rl.rlim_cur, rl.rlim_max) << "round " << round << ": the soft limit is back below the hard one";
  }
}

// RealtimeKit not on the bus: the thread gets the nice level it asks for, or as far down as
// RLIMIT_NICE lets a thread without the privilege go, or nothing, and it never fails.
TEST(Priority, WithoutRealtimeKitTheBestNiceLevelAllowed) {
  struct Case {
    const char* name;
    bool privileged;
    rlim_t nice_limit;  // RLIMIT_NICE: the level may go down to 20 - limit
    Granted::Kind kind;
    int level;
  } cases[] = {
      {"privileged", true, 0, Granted::Kind::Nice, -11},
      {"allowed further than asked", false, 40, Granted::Kind::Nice, -11},
      {"allowed part of the way", false, 25, Granted::Kind::Nice, -5},
      {"not allowed at all", false, 0, Granted::Kind::Normal, 0},
  };
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NICE, &old), 0);
  for (const auto& c : cases) {
    rlimit rl{c.nice_limit, std::max(c.nice_limit, old.rlim_max)};
    if (::setrlimit(RLIMIT_NICE, &rl) != 0) {
      std::printf("%s: RLIMIT_NICE cannot be raised here, row left out\n", c.name);
      continue;
    }
    Granted got;
    int nice = 99;
    bool dropped = true;
    on_thread([&] {
      if (!c.privileged) dropped = drop_sys_nice();
      got = raise_thread_priority();
      nice = nice_of(0);
    });
    if (c.privileged && got.kind == Granted::Kind::Normal) {
      // An unprivileged run: the first row is the last row then.
      EXPECT_EQ(got.level, 0) << describe(got);
      continue;
    }
    ASSERT_TRUE(dropped) << c.name;
    EXPECT_EQ(got.kind, c.kind) << c.name << ": " << describe(got);
    EXPECT_EQ(got.level, c.level) << c.name << ": " << describe(got);
    EXPECT_EQ(nice, c.level) << c.name;
    if (c.kind == Granted::Kind::Normal) {
      EXPECT_NE(got.detail.find("RealtimeKit: "), std::string::npos) << got.detail;
      EXPECT_NE(got.detail.find("setpriority: "), std::string::npos) << got.detail;
    }
  }
  ::setrlimit(RLIMIT_NICE, &old);
}

}  // namespace
