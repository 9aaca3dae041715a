#pragma once
// Raised scheduling for the threads that move audio: real-time scheduling through the desktop's
// RealtimeKit service (on the system bus) where it is offered, else the best nice level the system
// allows. Asking never fails: a thread that gets nothing runs on as it was.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace wj_audio {

struct Granted {
  enum class Kind { Realtime, Nice, Normal };
  Kind kind = Kind::Normal;
  int level = 0;       // the real-time priority, or the nice level
  std::string detail;  // who granted it, or why nothing was granted
  bool operator==(const Granted&) const = default;
};

// The real-time priority asked for: below the sound server's own (PulseAudio runs at 5), so a busy
// client thread never holds up the server its audio goes through.
inline constexpr int kRealtimePriority = 4;
// The nice level asked for without real-time scheduling: the sound server's own high priority.
inline constexpr int kNiceLevel = -11;

// Real-time scheduling for threads whose work per wake-up is small and bounded; the high nice level
// alone for threads that may also do long work now and then (a connection's handshakes).
enum class Want { Realtime, HighPriority };

// Raises thread `tid` of this process (0: the calling thread). Makes blocking D-Bus calls of at most
// about a second each; call it when a thread starts, never from a real-time callback. Before asking
// for real-time scheduling it caps the process's RLIMIT_RTTIME as RealtimeKit demands; a thread
// that then runs past half that budget without sleeping is put back to normal scheduling instead of
// the process being ended.
Granted raise_thread_priority(pid_t tid = 0, Want want = Want::Realtime);

// "реального времени 4 (RealtimeKit)", "nice -11 (setpriority)", "обычный (…)".
std::string describe(const Granted& g);

}  // namespace wj_audio
