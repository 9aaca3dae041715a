#pragma once
// The threads that move audio ask for raised scheduling when they start; the log says once what
// each kind of thread got.

#include <sys/types.h>

#include <string_view>

#include "wj_audio/priority.hpp"

namespace wj_media {

// Raises thread `tid` (0: the calling thread), one of the threads named `role`. The first thread of
// each role logs what it got; sessions start these threads again and again.
wj_audio::Granted raise_priority(std::string_view role, pid_t tid = 0,
                                 wj_audio::Want want = wj_audio::Want::Realtime);

}  // namespace wj_media
