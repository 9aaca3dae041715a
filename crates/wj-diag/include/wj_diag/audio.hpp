// The audio device inventory of the report, asked of the sound server directly (PulseAudio),
// independently of the media engine's own device handling.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wj_diag/report.hpp"

namespace wj_diag::audio {

// Inputs are the sources that are not monitors of an output, outputs are the sinks, each in the
// server's order. Never fails: without a sound server both lists are empty; `error` stays absent.
AudioInfo devices();

namespace imp {

// One device as the server describes it.
struct RawDevice {
  std::string id;                          // the server's own name, used to find the default
  std::optional<std::string> description;  // the name shown to people, raw bytes
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  bool monitor = false;  // a source that only echoes an output
};

struct Listing {
  std::vector<RawDevice> sources;
  std::vector<RawDevice> sinks;
  std::optional<std::string> default_source;
  std::optional<std::string> default_sink;
};

// Asks the sound server; nothing when there is none or it does not answer in time.
std::optional<Listing> query(std::chrono::milliseconds timeout);

// The report's records for one direction: devices without channels (and monitors among inputs)
// are left out, a missing or over-long name shows as "?".
std::vector<AudioDevice> list(const std::vector<RawDevice>& raw, const std::optional<std::string>& default_id,
                              bool inputs);

// Ascending in IEEE 754 total order, each value equal to the one kept before it dropped.
std::vector<double> rate_list(std::vector<double> values);

}  // namespace imp
}  // namespace wj_diag::audio
