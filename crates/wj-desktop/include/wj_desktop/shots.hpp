// Screenshot mode: demo scenes drawn into image files, one window after another.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ui/window.hpp"
#include "wj_desktop/root.hpp"

namespace wj_desktop::shots {

struct Job {
  std::string name;  // one of the scene names
  std::filesystem::path path;
  std::optional<std::pair<float, float>> size;  // none: the scene's own size
};
using Jobs = std::shared_ptr<const std::vector<Job>>;

// Runs every job and returns when the application quits; the program then ends with status 0.
// Any failure ends the process at once with status 1.
void run(std::vector<Job> jobs);
// One job per scene, in list order, written as "<name>.png" inside `dir`.
std::vector<Job> run_all(const std::filesystem::path& dir);
// Opens the window of job `index` and schedules its capture; quits after the last job.
void next(Jobs jobs, std::size_t index, std::shared_ptr<const AppCtx> ctx);
// Draws the window now and renders it into an RGBA image.
tl::expected<ui::Image, std::string> draw_now(ui::Window& window);

// The window's minimum size: 960 × 600, never larger than the window itself.
ui::Size min_size(ui::Size window);

}  // namespace wj_desktop::shots
