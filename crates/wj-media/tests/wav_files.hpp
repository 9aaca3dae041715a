#pragma once
// 16-bit WAV files for the voice tests and benchmarks: what a file input plays and what a file
// output recorded.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <sndfile.h>

namespace wj_media::test {

// Writes mono 16-bit samples at the given rate; false when the file cannot be made.
inline bool write_wav(const std::filesystem::path& p, const std::vector<std::int16_t>& s,
                      int rate = 48000) {
  SF_INFO si{};
  si.samplerate = rate;
  si.channels = 1;
  si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &si);
  if (!f) return false;
  const auto n = static_cast<sf_count_t>(s.size());
  const bool whole = sf_write_short(f, s.data(), n) == n;
  return sf_close(f) == 0 && whole;
}

// The first channel of a recording; empty when it cannot be read.
inline std::vector<std::int16_t> read_wav(const std::filesystem::path& p) {
  SF_INFO si{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &si);
  if (!f) return {};
  std::vector<std::int16_t> all(static_cast<std::size_t>(si.frames * si.channels));
  all.resize(static_cast<std::size_t>(sf_read_short(f, all.data(), static_cast<sf_count_t>(all.size()))));
  sf_close(f);
  std::vector<std::int16_t> mono;
  mono.reserve(all.size() / static_cast<std::size_t>(si.channels));
  for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(si.channels)) mono.push_back(all[i]);
  return mono;
}

}  // namespace wj_media::test
