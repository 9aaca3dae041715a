/*
 * Measures a frame's level in dB relative to full scale and turns successive levels into a
 * speaking flag that lingers after loud frames.
 */
#include "wj_media/level.hpp"

#include <algorithm>
#include <cmath>

namespace wj_media {

float level_db(std::span<const std::int16_t> samples) noexcept {
  if (samples.empty()) return -100.0f;
  double sum = 0;
  for (auto s : samples) sum += static_cast<double>(s) * s;
  double mean = sum / static_cast<double>(samples.size());
  if (mean == 0) return -100.0f;
  return static_cast<float>(std::max(10.0 * std::log10(mean / 1073741824.0), -100.0));
}

// Each call stands for 10 ms. With a 30 ms hangover, two quiet frames still count as speech.
bool Vad::step(float db) noexcept {
  bool loud = db >= threshold_db;
  bool speaking = loud || counter > 10;
  counter = loud ? hangover_ms : (counter > 10 ? counter - 10 : 0);
  return speaking;
}

}  // namespace wj_media
