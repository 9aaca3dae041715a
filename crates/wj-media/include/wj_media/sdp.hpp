#pragma once
// Text edits of session descriptions: the gathered candidates go into the offer before it is
// sent, and the server's answer is rewritten for our Opus bit rate, packet time and FEC.
// Every output line ends in CRLF.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wj_media::sdp {

// Lines split at LF; a CR right before the LF goes with it; no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text);

// Candidate lines and "a=end-of-candidates" go before the second "m=" line (or at the end).
std::string insert_candidates(std::string_view offer, std::span<const std::string> candidates);

// Payload types whose rtpmap names Opus (any case), in line order, duplicates kept.
std::vector<std::string> opus_pts(std::string_view text);

std::string patch_answer(std::string_view answer, std::uint32_t bitrate, std::uint32_t ptime_ms, bool fec);

}  // namespace wj_media::sdp
