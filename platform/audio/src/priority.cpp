/*
 * Tries three ways to raise one thread, each only when the one before granted nothing: real-time
 * scheduling from RealtimeKit over D-Bus, a negative nice level from the same service, then
 * setpriority directly. Reasons for refusals gather in one string that ends up in the result's
 * detail. A real-time request first caps the process-wide RLIMIT_RTTIME and tries to install a
 * SIGXCPU handler, which demotes a thread that overruns and writes the stored soft limit back.
 */
#include "wj_audio/priority.hpp"

#include <dbus/dbus.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace wj_audio {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr int kCallMs = 1000;

// The soft RLIMIT_RTTIME this process runs with once it has capped it; 0 before.
std::atomic<rlim_t> g_rt_soft{0};
// Serialises the change of the process-wide limit and signal handler when several threads are
// raised at once. The handler stays off it, since a mutex may not be locked in a signal handler.
std::mutex g_limit_m;

// A real-time thread ran past the soft limit without sleeping: it goes back to normal scheduling
// (RealtimeKit also set reset-on-fork, which an unprivileged thread may not clear), and the soft
// limit the kernel moved on by a second is put back, so that the next one is caught the same way
// before the hard limit ends the process.
void on_rttime(int) {
  const int saved = errno;
  sched_param p{};
  ::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &p);
  rlimit rl{};
  // Still 0 when the signal arrives before cap_rttime has stored its value; the limits are then
  // left alone.
  const rlim_t soft = g_rt_soft.load();
  if (soft != 0 && ::getrlimit(RLIMIT_RTTIME, &rl) == 0) {
    rl.rlim_cur = soft;
    ::setrlimit(RLIMIT_RTTIME, &rl);
  }
  errno = saved;
}

// RealtimeKit refuses a process whose hard RLIMIT_RTTIME is above its RTTimeUSecMax.
bool cap_rttime(std::int64_t max_usec, std::string& why) {
  std::lock_guard lock(g_limit_m);
  rlimit rl{};
  if (::getrlimit(RLIMIT_RTTIME, &rl) != 0) {
    why = fmt::format("RLIMIT_RTTIME: {}", std::strerror(errno));
    return false;
  }
  // An unlimited hard limit is the largest rlim_t, so the minimum picks max_usec: with 200000 the
  // hard limit becomes 200000, and the soft one at most 100000 once the handler is in place.
  const rlim_t hard = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(max_usec));
  // Half the budget is used only with our handler in place. Where the application has its own
  // SIGXCPU handler, that one is kept and the soft limit may go up to the hard one.
  rlim_t soft = hard;
  struct sigaction old {};
  if (::sigaction(SIGXCPU, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
      (old.sa_handler == SIG_DFL || old.sa_handler == on_rttime)) {
    struct sigaction sa {};
    sa.sa_handler = on_rttime;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGXCPU, &sa, nullptr) == 0) soft = std::max<rlim_t>(hard / 2, 1);
  }
  // A lower soft limit already in force is kept, so a second call with the same maximum changes
  // nothing.
  rl.rlim_cur = std::min(rl.rlim_cur, soft);
  rl.rlim_max = hard;
  if (::setrlimit(RLIMIT_RTTIME, &rl) != 0) {
    why = fmt::format("RLIMIT_RTTIME: {}", std::strerror(errno));
    return false;
  }
  g_rt_soft.store(rl.rlim_cur);
  return true;
}

// A private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS where set), closed when done.
class Bus {
 public:
  Bus() {
    DBusError e;
    dbus_error_init(&e);
    c_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &e);
    if (!c_) {
      take(e);
      return;
    }
    // By default libdbus ends the whole process when a bus connection drops.
    dbus_connection_set_exit_on_disconnect(c_, FALSE);
  }
  ~Bus() {
    if (c_) {
      // A private connection must be closed before its last reference goes; a shared one must not
      // be closed at all.
      dbus_connection_close(c_);
      dbus_connection_unref(c_);
    }
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool connected() const { return c_ != nullptr; }
  const std::string& error() const { return error_; }

  // Reads one property through Get, whose reply wraps the value in a variant; both integer widths
  // are widened to 64 bits. Empty on a failed call or another type, with the reason in error().
  std::optional<std::int64_t> property(const char* name) {
    DBusMessage* m = dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    const char* iface = kService;
    if (m && !dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
      dbus_message_unref(m);
      m = nullptr;
    }
    DBusMessage* r = call(m);
    if (!r) return std::nullopt;
    std::optional<std::int64_t> out;
    DBusMessageIter it, v;
    if (dbus_message_iter_init(r, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &v);
      switch (dbus_message_iter_get_arg_type(&v)) {
        case DBUS_TYPE_INT32: {
          dbus_int32_t x;
          dbus_message_iter_get_basic(&v, &x);
          out = x;
          break;
        }
        case DBUS_TYPE_INT64: {
          dbus_int64_t x;
          dbus_message_iter_get_basic(&v, &x);
          out = x;
          break;
        }
        default:
          break;
      }
    }
    dbus_message_unref(r);
    if (!out) error_ = fmt::format("свойство {}: неожиданный тип", name);
    return out;
  }

  // MakeThreadRealtime (u priority) or MakeThreadHighPriority (i nice level).
  bool make(const char* method, pid_t tid, int type, const void* value) {
    DBusMessage* m = dbus_message_new_method_call(kService, kPath, kService, method);
    dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
    if (m && !dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, type, value, DBUS_TYPE_INVALID)) {
      dbus_message_unref(m);
      m = nullptr;
    }
    DBusMessage* r = call(m);
    if (!r) return false;
    dbus_message_unref(r);
    return true;
  }

 private:
  // Takes over the reference to m and releases it; the caller owns the reply. A refusal by the
  // service comes back as null just like a timeout, with the text kept in error_.
  DBusMessage* call(DBusMessage* m) {
    if (!m) {
      error_ = "нет памяти для сообщения";
      return nullptr;
    }
    DBusError e;
    dbus_error_init(&e);
    DBusMessage* r = dbus_connection_send_with_reply_and_block(c_, m, kCallMs, &e);
    dbus_message_unref(m);
    if (!r) take(e);
    return r;
  }
  void take(DBusError& e) {
    error_ = dbus_error_is_set(&e) && e.message ? e.message : "нет ответа";
    dbus_error_free(&e);
  }

  DBusConnection* c_ = nullptr;
  std::string error_;
};

Granted through_rtkit(pid_t tid, Want want, std::string& why) {
  Bus bus;
  if (!bus.connected()) {
    why = bus.error();
    return {};
  }
  auto max_rt = bus.property("MaxRealtimePriority");
  if (!max_rt) {
    why = bus.error();
    return {};
  }
  if (want == Want::HighPriority) {
    why = "реальное время не запрошено";
  } else if (*max_rt >= 1) {
    auto rttime = bus.property("RTTimeUSecMax");
    if (rttime && *rttime > 0 && cap_rttime(*rttime, why)) {
      const dbus_uint32_t prio = static_cast<dbus_uint32_t>(std::min<std::int64_t>(kRealtimePriority, *max_rt));
      if (bus.make("MakeThreadRealtime", tid, DBUS_TYPE_UINT32, &prio))
        return {Granted::Kind::Realtime, static_cast<int>(prio), "RealtimeKit"};
    }
    if (why.empty()) why = bus.error();
  } else {
    why = "реальное время не разрешено";
  }
  // A minimum of -8 gives max(-11, -8) = -8, and -15 gives -11. If the property cannot be read,
  // -11 is asked for anyway and the service decides.
  auto min_nice = bus.property("MinNiceLevel");
  const dbus_int32_t nice =
      static_cast<dbus_int32_t>(std::max<std::int64_t>(kNiceLevel, min_nice.value_or(kNiceLevel)));
  if (nice < 0 && bus.make("MakeThreadHighPriority", tid, DBUS_TYPE_INT32, &nice))
    return {Granted::Kind::Nice, nice, "RealtimeKit"};
  why += "; " + bus.error();
  return {};
}

Granted with_setpriority(pid_t tid, const std::string& why) {
  // -1 is also a valid nice level, so only errno tells it from a failure.
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (now == -1 && errno != 0) now = 0;
  // Setting -11 would weaken a thread that is already at, say, -15.
  if (now <= kNiceLevel) return {Granted::Kind::Nice, now, "уже"};
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNiceLevel) == 0)
    return {Granted::Kind::Nice, kNiceLevel, "setpriority"};
  const int err = errno;
  // Without the privilege RLIMIT_NICE says how far down the level may go: to 20 - limit.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NICE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // A limit of 30 allows 20 - 30 = -10; a limit of 0 gives 20, which is not below any current
    // level. Capping at 40 keeps the result at -20 or above.
    const int floor = 20 - static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 40));
    if (floor < now && ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), floor) == 0)
      return {Granted::Kind::Nice, floor, "setpriority"};
  }
  return {Granted::Kind::Normal, now, fmt::format("RealtimeKit: {}; setpriority: {}", why, std::strerror(err))};
}

}  // namespace

Granted raise_thread_priority(pid_t tid, Want want) {
  // RealtimeKit runs in another process, so 0 for the calling thread must become a real kernel id
  // first.
  if (tid == 0) tid = static_cast<pid_t>(::syscall(SYS_gettid));
  std::string why;
  Granted g = through_rtkit(tid, want, why);
  if (g.kind != Granted::Kind::Normal) return g;
  return with_setpriority(tid, why);
}

std::string describe(const Granted& g) {
  switch (g.kind) {
    case Granted::Kind::Realtime:
      return fmt::format("реального времени {} ({})", g.level, g.detail);
    case Granted::Kind::Nice:
      return fmt::format("nice {} ({})", g.level, g.detail);
    case Granted::Kind::Normal:
      break;
  }
  return fmt::format("обычный ({})", g.detail);
}

}  // namespace wj_audio
