/*
 * Stops and destroys the core, if one exists, before ending the process.
 */
#include "wj_desktop/quit.hpp"

#include "wj_desktop/applog.hpp"

namespace wj_desktop {

void end_process(int status, std::optional<wj_core::Core>& core) {
  if (core) {
    core->stop();
    core.reset();
  }
  end_process(status);
}

}  // namespace wj_desktop
