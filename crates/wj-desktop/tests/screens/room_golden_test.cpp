// Golden images of the voice room with one, four and nine people at the default and the smallest
// window, and of the participant menu.
#include "golden.hpp"
#include "room_rig.hpp"

namespace wj_desktop::testing {
namespace {

struct Scene {
  const char* name;
  std::function<void(RoomRig&)> setup;
  std::vector<ui::ElementId> regions;
};

// Marks on a few people so the goldens show them: a speaker, a muted microphone, a deafened one,
// one muted for the user.
void marks(RoomRig& rig) {
  rig.presence(RoomRig::other(0)).mic_muted = true;
  rig.presence(RoomRig::other(1)).deafened = true;
  rig.state.settings.local_mutes = {RoomRig::other(2)};
  rig.publish_server();
  wj_core::Speaking s;
  s.own = wj_core::state::Level{-14, true};
  s.remote[RoomRig::other(1)] = {-12, true};
  s.remote[RoomRig::other(2)] = {-12, true};  // muted for the user: no ring
  rig.levels(s);
}

const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = {
      {"room-1", [](RoomRig& rig) { rig.in_room(0); }, {"voice-grid"}},
      {"room-4",
       [](RoomRig& rig) {
         rig.in_room(3);
         marks(rig);
       },
       {"voice-grid"}},
      {"room-9",
       [](RoomRig& rig) {
         rig.in_room(8);
         marks(rig);
         rig.state.voice->rtt_ms = 212.4;
         rig.publish();
       },
       {"voice-grid"}},
      {"participant-menu",
       [](RoomRig& rig) {
         rig.in_room(3);
         marks(rig);
         rig.state.settings.volumes[RoomRig::other(1)] = 150;
         rig.publish();
         const auto tile = rig.probe.bounds(RoomRig::tile(RoomRig::other(1)));
         rig.r().ui.menu = Menu{
             menu_kind::Participant{RoomRig::other(1)}, {tile.right() - 20, tile.top() + 16}, std::nullopt};
         rig.redraw();
       },
       {"menu"}},
  };
  return all;
}

class RoomGolden : public ::testing::TestWithParam<std::tuple<std::size_t, ui::Size>> {};

TEST_P(RoomGolden, Matches) {
  const auto& [index, size] = GetParam();
  const Scene& scene = scenes()[index];
  RoomRig rig(size);
  scene.setup(rig);
  rig.redraw();
  const std::string name = std::string("screens-") + scene.name + "-" + std::to_string(int(size.width)) +
                           "x" + std::to_string(int(size.height));
  auto regions = ui_test::regions_of(rig.probe, scene.regions);
  regions.push_back({"whole", {{0, 0}, size}});
  EXPECT_TRUE(ui_test::matches_golden(rig.probe.image(), WJ_SCREENS_GOLDEN_DIR, name, regions));
}

std::string scene_name(const ::testing::TestParamInfo<std::tuple<std::size_t, ui::Size>>& info) {
  std::string n = scenes()[std::get<0>(info.param)].name;
  for (char& c : n)
    if (c == '-') c = '_';
  return n + "_" + std::to_string(int(std::get<1>(info.param).width));
}

INSTANTIATE_TEST_SUITE_P(Room, RoomGolden,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 4),
                                            ::testing::Values(ui::Size{1280, 800}, ui::Size{960, 600})),
                         scene_name);

}  // namespace
}  // namespace wj_desktop::testing
