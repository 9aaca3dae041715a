// The real media engine behind the core's session services.
#pragma once

#include <memory>

#include "wj_core/services.hpp"

namespace wj_core::media_session {

// Starts real voice sessions (wj_media::Session) on the runtime the start runs on.
std::shared_ptr<services::SessionStarter> starter();

}  // namespace wj_core::media_session
