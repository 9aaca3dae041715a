/*
 * Rewrites SDP text line by line: one edit puts ICE candidates into an offer, the other sets Opus
 * parameters in an answer. Both cut the text into views with split_lines and build a new string in
 * which each line ends in CRLF, whatever ending the input used. The views point into the caller's
 * text, so that text must outlive them. The answer is read twice: a first pass collects the
 * payload types mapped to Opus, and the second changes or adds fmtp and ptime lines for those.
 */
#include "wj_media/sdp.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace wj_media::sdp {
namespace {

bool starts_with(std::string_view s, std::string_view p) {
  // substr clamps its length, so a line shorter than the prefix compares unequal instead of
  // reading past the end.
  return s.substr(0, p.size()) == p;
}

// Unicode white space at the end of a UTF-8 line: ASCII blanks and the multi-byte spaces.
std::string_view trim_end(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                               "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                               "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                               "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Each pass removes one character, so a mix such as a space, a no-break space and a tab is cut
  // in three passes; the first pass that finds nothing returns.
  for (;;) {
    if (s.empty()) return s;
    char c = s.back();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      s.remove_suffix(1);
      continue;
    }
    bool cut = false;
    for (auto w : kWide) {
      if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) {
        s.remove_suffix(w.size());
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

std::string_view until_space(std::string_view s) {
  auto sp = s.find(' ');
  return sp == std::string_view::npos ? s : s.substr(0, sp);
}

// "a=rtpmap" takes indexes 0 to 7 and the colon index 8, so callers can read the payload type from
// index 9. The size check has to come before line[8].
bool is_rtpmap(std::string_view line) {
  return line.size() > 8 && starts_with(line, "a=rtpmap") && line[8] == ':';
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

// Empty lines are kept, but a final line feed adds no empty line after it: "a\r\n\r\nb\r\n" gives
// "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    auto line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = lf + 1;
  }
  return out;
}

std::string insert_candidates(std::string_view offer, std::span<const std::string> candidates) {
  auto lines = split_lines(offer);
  std::size_t at = lines.size();
  bool seen_m = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "m=")) continue;
    if (seen_m) {
      at = i;
      break;
    }
    seen_m = true;
  }
  std::string out;
  out.reserve(offer.size() + 128 * (candidates.size() + 1));
  auto block = [&] {
    for (const auto& c : candidates) fmt::format_to(std::back_inserter(out), "a={}\r\n", c);
    // The end marker is written even when there are no candidates.
    out += "a=end-of-candidates\r\n";
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == at) block();
    out.append(lines[i]);
    out += "\r\n";
  }
  if (at == lines.size()) block();
  return out;
}

std::vector<std::string> opus_pts(std::string_view text) {
  std::vector<std::string> pts;
  for (auto line : split_lines(text)) {
    if (!is_rtpmap(line)) continue;
    auto rest = line.substr(9);
    // The lower-case copy serves only the comparison; the payload type is cut from the original
    // text. "a=rtpmap:111 OPUS/48000/2" yields "111".
    std::string lower(rest);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    });
    if (lower.find("opus/") != std::string::npos) pts.emplace_back(until_space(rest));
  }
  return pts;
}

std::string patch_answer(std::string_view answer, std::uint32_t bitrate, std::uint32_t ptime_ms, bool fec) {
  const auto pts = opus_pts(answer);
  const std::string fec_text = fec ? "useinbandfec=1" : "useinbandfec=0";
  auto is_opus = [&](std::string_view pt) { return std::find(pts.begin(), pts.end(), pt) != pts.end(); };
  const auto lines = split_lines(answer);
  auto has_fmtp_for = [&](std::string_view pt) {
    // The space closes the number, so that payload type 11 does not match a line for 111.
    auto prefix = fmt::format("a=fmtp:{} ", pt);
    return std::any_of(lines.begin(), lines.end(),
                       [&](std::string_view l) { return starts_with(l, prefix); });
  };

  // Starts as true so that an rtpmap line ahead of the first m= line gets no ptime added.
  bool section_has_ptime = true;
  std::string out;
  out.reserve(answer.size() + 256);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line(trim_end(lines[i]));
    if (line.size() != 1) {
      if (starts_with(line, "m=")) {
        section_has_ptime = false;
        // Looks ahead to the next m= line, because a ptime may stand below the rtpmap line where
        // one would otherwise be added.
        for (std::size_t j = i + 1; j < lines.size() && !starts_with(lines[j], "m="); ++j) {
          if (starts_with(lines[j], "a=ptime")) {
            section_has_ptime = true;
            break;
          }
        }
      }
      if (line.size() >= 7 && starts_with(line, "a=ptime")) {
        line = fmt::format("a=ptime:{}", ptime_ms);
        section_has_ptime = true;
      }
      if (line.size() >= 7 && starts_with(line, "a=fmtp:") &&
          is_opus(until_space(std::string_view(line).substr(7)))) {
        // A bitrate already present in the line is kept.
        if (line.find("maxaveragebitrate") == std::string::npos)
          line += fmt::format(";maxaveragebitrate={}", bitrate);
        if (line.find("useinbandfec=") != std::string::npos) {
          // One of the two calls changes the value and the other has no effect: with FEC off, "=1"
          // becomes "=0" and the second call replaces "=0" by itself.
          replace_all(line, "useinbandfec=1", fec_text);
          replace_all(line, "useinbandfec=0", fec_text);
        } else {
          line += ";";
          line += fec_text;
        }
      }
    }
    out += line;
    out += "\r\n";
    if (is_rtpmap(line)) {
      auto pt = until_space(std::string_view(line).substr(9));
      if (is_opus(pt)) {
        // An existing fmtp line is edited when the loop reaches it, so only a missing one is added
        // here. For 111, bitrate 64000 and FEC on, this gives "a=fmtp:111
        // maxaveragebitrate=64000;useinbandfec=1".
        if (!has_fmtp_for(pt))
          fmt::format_to(std::back_inserter(out), "a=fmtp:{} maxaveragebitrate={};{}\r\n", pt, bitrate,
                         fec_text);
        if (!section_has_ptime) {
          fmt::format_to(std::back_inserter(out), "a=ptime:{}\r\n", ptime_ms);
          // A second Opus payload type in the same section must not add another ptime.
          section_has_ptime = true;
        }
      }
    }
  }
  return out;
}

}  // namespace wj_media::sdp
