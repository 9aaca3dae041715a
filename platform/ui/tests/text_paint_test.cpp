// Text is drawn where the shaper puts each glyph, to a fraction of a pixel: no glyph is moved to a
// whole pixel, so the spacing of small captions stays even at any scale and position.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ui/probe.hpp"
#include "ui/text.hpp"
#include "ui/ui.hpp"

namespace {

using ui::div;
using ui::rgb;

constexpr const char* kStems = "l l l l l l";

// White text on black: the ink's horizontal centre of each stem, in device pixels.
std::vector<double> stem_centres(const ui::Image& img) {
  std::vector<double> column(std::size_t(img.width), 0);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) column[std::size_t(x)] += img.rgba[(std::size_t(y) * img.width + x) * 4 + 1];
  std::vector<double> centres;
  double mass = 0, moment = 0;
  for (int x = 0; x <= img.width; ++x) {
    double v = x < img.width ? column[std::size_t(x)] : 0;
    if (v > 0) {
      mass += v;
      moment += v * (x + 0.5);
    } else if (mass > 0) {
      centres.push_back(moment / mass);
      mass = moment = 0;
    }
  }
  return centres;
}

struct Drawn {
  std::vector<double> centres;
  std::vector<double> glyph_x;  // where the shaper puts each stem, logical pixels from the text's start
};

Drawn draw_stems(float x, float scale, float size) {
  ui::Probe probe({120, 24}, scale);
  probe.render([&](ui::Window&) {
    return div().size_full().bg(rgb(0)).text_color(rgb(0xFFFFFF)).text_size(size).line_height(size + 4).child(
        div().absolute().left(x).top(2).whitespace_nowrap().child(kStems));
  });
  Drawn d;
  d.centres = stem_centres(probe.image());
  auto line = probe.window().text_system().shape_line(kStems, size, ui::Font{}, rgb(0xFFFFFF));
  for (std::size_t i = 0; i < std::string_view(kStems).size(); i += 2) d.glyph_x.push_back(line.x_for_index(i));
  return d;
}

TEST(TextPaint, StemsSitWhereTheShaperPutsThemAtEverySizeAndScale) {
  for (float scale : {1.f, 2.f})
    for (float size : {11.f, 12.f, 13.f, 14.f}) {
      SCOPED_TRACE(testing::Message() << size << " px at " << scale << "x");
      const Drawn d = draw_stems(8, scale, size);
      ASSERT_EQ(d.centres.size(), d.glyph_x.size());
      // The shaper's own positions are not rounded to whole pixels either.
      bool fractional = false;
      for (double x : d.glyph_x) fractional |= std::abs(x * scale - std::round(x * scale)) > 0.05;
      EXPECT_TRUE(fractional) << "every glyph position is a whole pixel";
      // Each stem's ink keeps the same offset from its glyph's position (to what measuring a stem's
      // centre allows): spacing is the shaper's. A stem moved to a whole pixel is off by up to half.
      const double offset = d.centres[0] - d.glyph_x[0] * scale;
      for (std::size_t i = 1; i < d.centres.size(); ++i)
        EXPECT_NEAR(d.centres[i] - d.glyph_x[i] * scale, offset, 0.15) << "stem " << i;
    }
}

TEST(TextPaint, TextMovedByAQuarterPixelMovesItsInkByAQuarterPixel) {
  for (float scale : {1.f, 2.f}) {
    const double base = draw_stems(8, scale, 12).centres.at(0);
    for (float shift : {0.25f, 0.5f, 0.75f, 1.f}) {
      SCOPED_TRACE(testing::Message() << shift << " px at " << scale << "x");
      EXPECT_NEAR(draw_stems(8 + shift, scale, 12).centres.at(0) - base, shift * scale, 0.08);
    }
  }
}

}  // namespace
