/*
 * Compares a drawn image with a stored PNG and explains what differs. matches_golden either
 * rewrites the golden or loads it, checks the size and passes both images to compare_regions,
 * which judges each region by itself and paints a difference image. Only a mismatch writes files,
 * the drawn image and the difference, to the output directory. regions_of turns element ids into
 * such regions, in layout units that are scaled to pixels during the comparison.
 */
#include "golden.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace ui_test {

namespace fs = std::filesystem;

namespace {

// Only the exact value 1 turns updating on; unset, empty or 0 means compare.
bool updating() {
  const char* u = std::getenv("WJ_UPDATE_GOLDENS");
  return u && std::string(u) == "1";
}

// An empty variable counts as unset. The error code overload keeps a failed creation from
// throwing, so the caller can still report the mismatch.
fs::path out_dir() {
  const char* o = std::getenv("WJ_GOLDEN_OUT");
  fs::path d = o && *o ? fs::path(o) : fs::temp_directory_path() / "wj-goldens";
  std::error_code ec;
  fs::create_directories(d, ec);
  return d;
}

}  // namespace

// Returns one line per failed region; an empty result is a match. Both images must have the same
// size, since offsets worked out from a are used in g as well.
std::vector<std::string> compare_regions(const ui::Image& a, const ui::Image& g,
                                         const std::vector<Region>& regions, float scale, GoldenLimits limits,
                                         ui::Image* diff) {
  std::vector<std::string> failed;
  std::vector<Region> rs = regions;
  // Divided by scale because the loop below multiplies by it again.
  if (rs.empty()) rs.push_back({"whole image", {{0, 0}, {float(a.width) / scale, float(a.height) / scale}}});
  if (diff) {
    *diff = a;
    // Colours are dimmed to a quarter and alpha is kept, so the red marks stand out on a still
    // readable picture.
    for (std::size_t i = 0; i < diff->rgba.size(); i += 4)
      for (int c = 0; c < 3; ++c) diff->rgba[i + c] = std::uint8_t(diff->rgba[i + c] / 4);
  }
  for (const auto& r : rs) {
    // Rounded outwards, so a pixel that is partly covered counts: 10.3 to 20.2 becomes 10 to 21.
    // The result is then clamped to the image.
    int x0 = std::max(0, int(std::floor(r.rect.left() * scale)));
    int y0 = std::max(0, int(std::floor(r.rect.top() * scale)));
    int x1 = std::min(a.width, int(std::ceil(r.rect.right() * scale)));
    int y1 = std::min(a.height, int(std::ceil(r.rect.bottom() * scale)));
    // A region without pixels fails instead of passing unseen, and the mean below never divides by
    // zero.
    if (x1 <= x0 || y1 <= y0) {
      failed.push_back(fmt::format("{}: empty region", r.name));
      continue;
    }
    std::size_t differ = 0, total = 0;
    double sum = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        std::size_t i = (std::size_t(y) * std::size_t(a.width) + std::size_t(x)) * 4;
        int worst = 0;
        // Alpha left out: every image is opaque, and counting it would thin the mean by a quarter.
        for (int c = 0; c < 3; ++c) {
          int d = std::abs(int(a.rgba[i + std::size_t(c)]) - int(g.rgba[i + std::size_t(c)]));
          worst = std::max(worst, d);
          sum += d;
        }
        ++total;
        // A difference equal to the limit still passes. Smaller ones are not marked but do add to
        // the mean.
        if (worst > limits.channel) {
          ++differ;
          if (diff) {
            diff->rgba[i] = 255, diff->rgba[i + 1] = 0, diff->rgba[i + 2] = 0, diff->rgba[i + 3] = 255;
          }
        }
      }
    double mean = sum / double(total * 3);
    // The two limits catch different changes: the count a few pixels that are far off, the mean a
    // slight shift spread over the region.
    if (differ > limits.pixels || mean > limits.mean)
      failed.push_back(fmt::format("{}: {} of {} pixels differ (at most {}), mean difference {:.2f}", r.name,
                                   differ, total, limits.pixels, mean));
  }
  return failed;
}

::testing::AssertionResult matches_golden(const ui::Image& image, const fs::path& dir,
                                          const std::string& name, const std::vector<Region>& regions,
                                          float scale, GoldenLimits limits) {
  fs::path path = dir / (name + ".png");
  // Returns before anything is loaded, so a new scene needs no golden beforehand.
  if (updating()) {
    auto saved = image.save_png(path);
    if (!saved) return ::testing::AssertionFailure() << "saving " << path << ": " << saved.error().chain();
    return ::testing::AssertionSuccess();
  }
  auto golden = ui::Image::load_png(path);
  if (!golden)
    return ::testing::AssertionFailure() << "no golden " << path << " (" << golden.error().chain()
                                         << "); regenerate with WJ_UPDATE_GOLDENS=1 and review it";
  // Must come before compare_regions, which relies on equal sizes.
  if (golden->width != image.width || golden->height != image.height)
    return ::testing::AssertionFailure() << name << ": drawn " << image.width << "x" << image.height
                                         << ", golden " << golden->width << "x" << golden->height;
  ui::Image diff;
  auto failed = compare_regions(image, *golden, regions, scale, limits, &diff);
  if (failed.empty()) return ::testing::AssertionSuccess();
  fs::path d = out_dir();
  (void)image.save_png(d / (name + ".actual.png"));
  (void)diff.save_png(d / (name + ".diff.png"));
  auto r = ::testing::AssertionFailure() << name << " differs from " << path << ":";
  for (auto& f : failed) r << "\n  " << f;
  r << "\n  drawn: " << (d / (name + ".actual.png")) << "\n  diff: " << (d / (name + ".diff.png"));
  return r;
}

// An id may match several elements; each gets a region, named with #0, #1 and so on. An id without
// a match fails the test but the others go on. If none match, the list is empty, which
// compare_regions takes as the whole image.
std::vector<Region> regions_of(ui::Window& window, const std::vector<ui::ElementId>& ids, float margin) {
  std::vector<Region> out;
  for (const auto& id : ids) {
    auto all = window.find_all(id);
    if (all.empty()) ADD_FAILURE() << "no element " << id.to_string() << " for a golden region";
    std::size_t n = 0;
    for (auto& e : all) {
      // A negative inset grows the rectangle: with margin 4, 40 x 20 becomes 48 x 28.
      ui::Bounds b = e.bounds.inset(-margin, -margin, -margin, -margin);
      out.push_back({all.size() > 1 ? fmt::format("{} #{}", id.to_string(), n) : id.to_string(), b});
      ++n;
    }
  }
  return out;
}

std::vector<Region> regions_of(ui::Probe& probe, const std::vector<ui::ElementId>& ids, float margin) {
  // The other overload reads the bounds as they stand, so the probe has to settle first.
  probe.settle();
  return regions_of(probe.window(), ids, margin);
}

}  // namespace ui_test
