/*
 * Feeds literal session descriptions to the functions in sdp.hpp and compares each result in full,
 * so a change in line order, parameter order or line endings fails a test. Rewriting an answer and
 * inserting candidates are checked by tables of cases, while payload type lookup and line
 * splitting use direct checks. Inputs mix bare LF with CRLF on purpose, but the expected rewritten
 * texts end each line in CRLF. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wj_media/sdp.hpp"

namespace sdp = wj_media::sdp;

namespace {

struct PatchCase {
  const char* name;
  std::string in;
  // Used only where the fmtp line sets no maxaveragebitrate of its own: with 64000 here, a line
  // that already says 20000 keeps 20000.
  std::uint32_t bitrate;
  // Overwrites an existing ptime line where it stands, even ahead of the rtpmap. Otherwise a new
  // line goes right after the Opus rtpmap, but only inside a media section.
  std::uint32_t ptime;
  bool fec;
  // Parameter order counts. A missing bitrate is appended first, then a missing useinbandfec, so
  // x=1 becomes x=1;maxaveragebitrate=64000;useinbandfec=1. A useinbandfec already present changes
  // in place and so stays ahead of the appended bitrate.
  std::string out;
};

TEST(Sdp, PatchAnswerTable) {
  const std::vector<PatchCase> cases = {
      {"lf endings become crlf, last line included", "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-", 64000, 10, true,
       "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n"},
      {"ptime after rtpmap, fmtp rewritten, bitrate before fec rewrite",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
       "a=fmtp:111 minptime=10;useinbandfec=0\r\n",
       64000, 10, true,
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=ptime:10\r\n"
       "a=fmtp:111 minptime=10;useinbandfec=1;maxaveragebitrate=64000\r\n"},
      {"fmtp without fec gets bitrate then fec",
       "m=audio 9 X 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10\na=ptime:20\n", 32000, 10, true,
       "m=audio 9 X 111\r\na=rtpmap:111 opus/48000/2\r\n"
       "a=fmtp:111 minptime=10;maxaveragebitrate=32000;useinbandfec=1\r\na=ptime:10\r\n"},
      {"missing fmtp inserted after rtpmap; bare fmtp does not count",
       "m=audio 9 X 111\na=ptime:20\na=rtpmap:111 opus/48000/2\na=fmtp:111\n", 64000, 10, true,
       "m=audio 9 X 111\r\na=ptime:10\r\na=rtpmap:111 opus/48000/2\r\n"
       "a=fmtp:111 maxaveragebitrate=64000;useinbandfec=1\r\n"
       "a=fmtp:111;maxaveragebitrate=64000;useinbandfec=1\r\n"},
      {"existing ptime replaced in place, nothing inserted",
       "m=audio 9 X 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 x=1\na=ptime:20\n", 64000, 10, true,
       "m=audio 9 X 111\r\na=rtpmap:111 opus/48000/2\r\n"
       "a=fmtp:111 x=1;maxaveragebitrate=64000;useinbandfec=1\r\na=ptime:10\r\n"},
      {"payload types match as whole texts",
       "m=audio 9 X 111 1111\na=rtpmap:111 opus/48000/2\na=rtpmap:1111 PCMU/8000\n"
       "a=fmtp:1111 a=b\na=fmtp:111 y=2\na=ptime:20\n",
       64000, 10, true,
       "m=audio 9 X 111 1111\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:1111 PCMU/8000\r\n"
       "a=fmtp:1111 a=b\r\na=fmtp:111 y=2;maxaveragebitrate=64000;useinbandfec=1\r\na=ptime:10\r\n"},
      {"encoding name in any case; fec off; existing bitrate kept",
       "m=audio 9 X 96\na=rtpmap:96 OPUS/48000/2\na=fmtp:96 maxaveragebitrate=20000;useinbandfec=1\n"
       "a=ptime:20\n",
       64000, 10, false,
       "m=audio 9 X 96\r\na=rtpmap:96 OPUS/48000/2\r\n"
       "a=fmtp:96 maxaveragebitrate=20000;useinbandfec=0\r\na=ptime:10\r\n"},
      {"trailing blanks trimmed; one-byte line passes; no ptime before first section",
       "v=0  \nx\na=rtpmap:111 opus/48000/2\t\nm=audio 9 X 111\n", 64000, 20, true,
       "v=0\r\nx\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 maxaveragebitrate=64000;useinbandfec=1\r\n"
       "m=audio 9 X 111\r\n"},
      {"m= as the last line: flag off, nothing follows", "a=x\nm=audio 9 X 111\n", 64000, 10, true,
       "a=x\r\nm=audio 9 X 111\r\n"},
      {"two sections each get their own ptime",
       "m=audio 1 X 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 a=1\n"
       "m=audio 2 X 111\na=rtpmap:111 opus/48000/2\n",
       64000, 10, true,
       "m=audio 1 X 111\r\na=rtpmap:111 opus/48000/2\r\na=ptime:10\r\n"
       "a=fmtp:111 a=1;maxaveragebitrate=64000;useinbandfec=1\r\n"
       "m=audio 2 X 111\r\na=rtpmap:111 opus/48000/2\r\na=ptime:10\r\n"},
  };
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, so one run reports every failing row by its name.
    EXPECT_EQ(sdp::patch_answer(c.in, c.bitrate, c.ptime, c.fec), c.out) << c.name;
  }
}

// Results follow the order of the lines and keep duplicates, hence 111 twice. Opus matches in any
// letter case and without a channel count; an rtpmap with no value, or with another character in
// place of the colon, is passed over.
TEST(Sdp, OpusPayloadTypes) {
  auto pts = sdp::opus_pts(
      "a=rtpmap:111 opus/48000/2\na=rtpmap:0 PCMU/8000\na=rtpmap:96 Opus/48000\n"
      "a=rtpmap:111 opus/48000/2\na=rtpmap:\na=rtpmapX97 opus/48000\n");
  EXPECT_EQ(pts, (std::vector<std::string>{"111", "96", "111"}));
}

struct InsertCase {
  const char* name;
  std::string offer;
  // Given without the leading a=, which the function adds.
  std::vector<std::string> cands;
  std::string out;
};

// The block goes in once, at the end of the first media section: before the second m= line, or at
// the end of the text when there is none.
TEST(Sdp, InsertCandidatesTable) {
  std::string ten = "v=0\n";
  for (int i = 0; i < 10; ++i) ten += "m=audio 9 X 111\na=mid:" + std::to_string(i) + "\n";
  std::string ten_out =
      "v=0\r\nm=audio 9 X 111\r\na=mid:0\r\na=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n"
      "a=end-of-candidates\r\n";
  // Starts at 1 because section 0, the only one that receives the block, is already written out
  // above.
  for (int i = 1; i < 10; ++i) ten_out += "m=audio 9 X 111\r\na=mid:" + std::to_string(i) + "\r\n";
  const std::vector<InsertCase> cases = {
      {"empty offer: the block alone", "", {"candidate:1"}, "a=candidate:1\r\na=end-of-candidates\r\n"},
      {"no candidates still ends",
       "v=0\nm=audio 9 X 111\n",
       {},
       "v=0\r\nm=audio 9 X 111\r\na=end-of-candidates\r\n"},
      {"before the second m= line, order kept",
       "v=0\r\nm=a\r\na=x\r\nm=b\r\na=y\r\n",
       {"candidate:1", "candidate:2"},
       "v=0\r\nm=a\r\na=x\r\na=candidate:1\r\na=candidate:2\r\na=end-of-candidates\r\nm=b\r\na=y\r\n"},
      {"ten sections", ten, {"candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, ten_out},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp::insert_candidates(c.offer, c.cands), c.out) << c.name;
}

TEST(Sdp, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(sdp::split_lines("a\r\nb\nc"), (V{"a", "b", "c"}));
  // A final newline closes the last line and does not open an empty one, whereas an empty line in
  // the middle is kept.
  EXPECT_EQ(sdp::split_lines("a\n"), (V{"a"}));
  EXPECT_EQ(sdp::split_lines("a\n\nb\r\n"), (V{"a", "", "b"}));
  // A CR is dropped only as part of a CRLF ending; elsewhere it belongs to the line.
  EXPECT_EQ(sdp::split_lines("a\rb\n"), (V{"a\rb"}));
  EXPECT_TRUE(sdp::split_lines("").empty());
}

}  // namespace
