// Golden images for every UI test: a drawn image is compared with a committed PNG region by
// region, so a change confined to one small control is not lost in a large picture.
//
// A region fails when more than 4 of its pixels differ by more than 8 in a colour channel (the
// threshold absorbs the rasteriser's noise at edges), or when the mean difference over its colour
// channels passes 0.75 (a faint change spread over the whole region). The count is absolute: an
// icon of another colour or a missing focus ring is a few hundred pixels of a large region. On failure the drawn image and
// a diff image (differing pixels in red over a dimmed copy) are written next to each other,
// in $WJ_GOLDEN_OUT or the temporary folder. With WJ_UPDATE_GOLDENS=1 the golden is
// written instead and the check passes; review every changed image before committing it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/probe.hpp"
#include "ui/window.hpp"

namespace ui_test {

struct Region {
  std::string name;
  ui::Bounds rect;  // logical pixels; scaled with the image
};

struct GoldenLimits {
  int channel = 8;     // a pixel differs when a colour channel is off by more than this
  std::size_t pixels = 4;  // of a region's pixels that may differ
  double mean = 0.75;  // mean absolute difference per colour channel in a region
};

// `dir`/`name`.png. No regions: the whole image is one. `scale` maps region rectangles to
// image pixels.
::testing::AssertionResult matches_golden(const ui::Image& image, const std::filesystem::path& dir,
                                          const std::string& name, const std::vector<Region>& regions = {},
                                          float scale = 1, GoldenLimits limits = {});

// One region per element id of the probe's last frame (every occurrence), grown by `margin`
// so outlines and rings drawn outside the box count too.
std::vector<Region> regions_of(ui::Probe& probe, const std::vector<ui::ElementId>& ids, float margin = 4);
std::vector<Region> regions_of(ui::Window& window, const std::vector<ui::ElementId>& ids, float margin = 4);

// Pure comparison (what matches_golden uses): the regions that fail, with the reason.
std::vector<std::string> compare_regions(const ui::Image& actual, const ui::Image& golden,
                                         const std::vector<Region>& regions, float scale, GoldenLimits limits,
                                         ui::Image* diff = nullptr);

}  // namespace ui_test
