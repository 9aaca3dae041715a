/*
 * Checks the icon table compiled into the program: lookup by path, listing by prefix, the numeric
 * constants and the embedded license text. An icon's number indexes both icon_paths and
 * embedded::icon_documents, so the order of the table is part of what these tests hold fixed.
 */
#include "wj_desktop/icon_table.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "wj_desktop/embedded.hpp"

using namespace wj_desktop;

namespace {

TEST(IconTable, LoadsExactPathsOnly) {
  auto mic = icon_document("icons/mic.svg");
  ASSERT_TRUE(mic);
  EXPECT_TRUE(mic->starts_with("<svg")) << mic->substr(0, 40);
  EXPECT_TRUE(mic->find("</svg>") != std::string_view::npos);
  // Borrowed from the program's data, never copied.
  EXPECT_EQ(mic->data(), embedded::icon_documents[ic::mic].data());

  // Near misses in case, extension, directory, slashes and trailing space. Lookup does no
  // normalising, so even a path that would resolve to the right file through ".." finds nothing.
  for (auto p : {"icons/Mic.svg", "icons/mic", "mic.svg", "/icons/mic.svg", "icons/mic.svg ", "", "icons/",
                 "icons/mic.svg.svg", "icons/../icons/mic.svg"})
    EXPECT_FALSE(icon_document(p)) << p;
}

TEST(IconTable, EveryDocumentIsAnSvgRoot) {
  ASSERT_EQ(icon_paths.size(), 48u);
  for (std::size_t i = 0; i < icon_count; ++i) {
    auto doc = icon_document(icon_paths[i]);
    ASSERT_TRUE(doc) << icon_paths[i];
    EXPECT_TRUE(doc->starts_with("<svg")) << icon_paths[i];
    EXPECT_NE(doc->find("lucide-"), std::string_view::npos) << icon_paths[i];
  }
  // Numbers follow the alphabetical order of the names.
  auto name = [](std::string_view p) { return p.substr(6, p.size() - 10); };
  // The lambda cuts the 6 characters of "icons/" and the 4 of ".svg". Comparing whole paths would
  // fail: '-' sorts before '.', which would put signal-low.svg ahead of signal.svg.
  for (std::size_t i = 1; i < icon_count; ++i) EXPECT_LT(name(icon_paths[i - 1]), name(icon_paths[i]));
}

TEST(IconTable, ListsByPrefixInTableOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(icon_paths_with_prefix("icons/signal"),
            (V{"icons/signal.svg", "icons/signal-low.svg", "icons/signal-medium.svg"}));
  EXPECT_EQ(icon_paths_with_prefix("icons/s"),
            (V{"icons/search.svg", "icons/send.svg", "icons/settings.svg", "icons/signal.svg",
               "icons/signal-low.svg", "icons/signal-medium.svg"}));
  EXPECT_EQ(icon_paths_with_prefix("").size(), 48u);
  EXPECT_EQ(icon_paths_with_prefix("").front(), "icons/activity.svg");
  EXPECT_EQ(icon_paths_with_prefix("").back(), "icons/x.svg");
  EXPECT_TRUE(icon_paths_with_prefix("icons/z").empty());
  EXPECT_TRUE(icon_paths_with_prefix("Icons/").empty());
}

TEST(IconTable, NumbersNameTheirDrawings) {
  EXPECT_EQ(icon_paths[ic::activity], "icons/activity.svg");
  EXPECT_EQ(icon_paths[ic::mic_off], "icons/mic-off.svg");
  EXPECT_EQ(icon_paths[ic::signal_medium], "icons/signal-medium.svg");
  EXPECT_EQ(icon_paths[ic::wifi_off], "icons/wifi-off.svg");
  EXPECT_EQ(icon_paths[ic::x], "icons/x.svg");
  // 47 is the last index of a 48-entry table. The value for no icon, 255, is the largest a
  // std::uint8_t holds and lies outside the table.
  EXPECT_EQ(ic::x, 47);
  EXPECT_EQ(ic::none, 255);
}

TEST(Embedded, LicenseIsTheIconSetsOwn) {
  // Binary mode keeps line endings as they are on disk, so the comparison below is byte for byte.
  std::ifstream f(WJ_TEST_ICON_LICENSE, std::ios::binary);
  ASSERT_TRUE(f) << WJ_TEST_ICON_LICENSE;
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(embedded::icon_license, ss.str());
  EXPECT_TRUE(embedded::icon_license.starts_with("ISC License"));
  EXPECT_TRUE(embedded::window_icon_svg.starts_with("<svg"));
}

}  // namespace
