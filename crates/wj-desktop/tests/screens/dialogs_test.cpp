// The dialog box's pieces and the three name dialogs.
#include "screen_rig.hpp"

namespace wj_desktop::testing {
namespace {

namespace dlg = wj_desktop::dialog;

// Names follow the number, so guild(2) is called "Сервер 2". Rooms keep the order they are given
// in.
wj_proto::Guild guild(unsigned g, std::vector<std::pair<unsigned, std::string>> rooms = {}) {
  wj_proto::Guild out;
  out.id = id<GuildId>(g);
  out.name = "Сервер " + std::to_string(g);
  for (auto& [r, name] : rooms) out.rooms.push_back({id<RoomId>(r), name, 0});
  return out;
}

// Starts signed in with server 1 holding room 10, "Общая", which the rename dialog reads its
// current name from. The queue is emptied last, so a test counts just the commands it caused
// itself.
struct DialogRig : ScreenRig {
  DialogRig() {
    state.guilds = {guild(1, {{10, "Общая"}})};
    signed_in();
    take();
  }
  void open(Dialog d) {
    r().open_dialog(std::move(d), probe.window());
    probe.settle();
  }
};

TEST(NameDialog, BlankNameKeepsSubmitDisabledAndEnterQuiet) {
  DialogRig rig;
  rig.open({dlg::CreateGuild{}});
  rig.probe.type("   ");
  rig.probe.click("dlg-submit");
  rig.probe.key("enter");
  EXPECT_TRUE(rig.take_of<Command::GuildCreate>().empty());
  EXPECT_TRUE(rig.r().ui.dialog);
}

TEST(NameDialog, CreateServerSendsOnceAndMovesToTheNewServerOnDone) {
  DialogRig rig;
  rig.open({dlg::CreateGuild{}});
  // The leading blanks matter: the preview letter skips them and is upper-cased, while the name
  // sent is trimmed but keeps its small "к".
  rig.probe.type("  клуб");
  EXPECT_EQ(rig.probe.text("dlg-letter"), "К") << "the preview follows the typing";
  // Three submits with no publish between them: the repeat has to be refused before the state says
  // anything about a pending action.
  rig.probe.key("enter");
  rig.probe.key("enter");
  rig.probe.click("dlg-submit");
  auto sent = rig.take_of<Command::GuildCreate>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "клуб");

  rig.state.actions[ActionKind::GuildCreate] = pending();
  rig.publish();
  rig.probe.click("dlg-submit");
  EXPECT_TRUE(rig.take_of<Command::GuildCreate>().empty()) << "disabled while pending";

  // The new server enters the state together with the Done that names it, so the view has a server
  // 2 to move to.
  rig.state.guilds.push_back(guild(2));
  rig.state.actions[ActionKind::GuildCreate] = {
      ActionStatus::Done{{wj_core::state::Outcome::Guild{id<GuildId>(2)}}}};
  rig.publish();
  EXPECT_FALSE(rig.r().ui.dialog);
  EXPECT_EQ(rig.r().ui.view, View::of_guild(id<GuildId>(2)));
}

TEST(NameDialog, RenameStartsWithTheCurrentNameAndIsReady) {
  DialogRig rig;
  rig.open({dlg::RenameRoom{id<RoomId>(10)}});
  EXPECT_NE(plain(rig.probe.text("dialog")).find("Сейчас комната называется «Общая»."), std::string::npos);
  rig.probe.click("dlg-submit");
  auto sent = rig.take_of<Command::RoomRename>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "Общая");
  EXPECT_FALSE(rig.shown("dlg-letter"));
}

TEST(NameDialog, MissingServerLeavesEmptyQuotesAndFailureShowsUnderTheField) {
  DialogRig rig;
  // The state holds server 1 alone, so the lookup of server 9 finds no name. The dialog still
  // opens and its submit still sends.
  rig.open({dlg::CreateRoom{id<GuildId>(9)}});
  EXPECT_NE(plain(rig.probe.text("dialog")).find("на сервере «»."), std::string::npos);
  rig.probe.type("Музыка");
  rig.probe.click("dlg-submit");
  EXPECT_EQ(rig.take_of<Command::RoomCreate>().size(), 1u);
  // A failed answer keeps the dialog open with the typed name and also releases the submit that
  // the first send had blocked.
  rig.state.actions[ActionKind::RoomCreate] =
      failed(wj_core::state::Field::Name, "Такое название уже есть на сервере.");
  rig.publish();
  EXPECT_TRUE(rig.r().ui.dialog);
  EXPECT_NE(plain(rig.probe.text("dialog")).find("Такое название уже есть на сервере."), std::string::npos);
  rig.probe.click("dlg-submit");
  EXPECT_EQ(rig.take_of<Command::RoomCreate>().size(), 1u) << "a new submit sends again";
}

TEST(DialogFrame, CloseAndCancelEmptyTheSlot) {
  DialogRig rig;
  // One rig serves both buttons, so the second pass also shows that a closed dialog can be opened
  // again.
  for (const char* button : {"dlg-close", "dlg-cancel"}) {
    rig.open({dlg::CreateGuild{}});
    ASSERT_TRUE(rig.probe.click(button)) << button;
    EXPECT_FALSE(rig.r().ui.dialog) << button;
    EXPECT_FALSE(rig.shown("dialog"));
  }
}

TEST(DialogFrame, SubmitButtonOnlyWhenReadyAndNotPending) {
  DialogRig rig;
  rig.open({dlg::CreateGuild{}});
  rig.probe.type("Клуб");
  // The sending case comes last, so no earlier pass has left a command on its way that could block
  // it.
  for (auto [pending, ready, sends] :
       {std::tuple{true, true, false}, {false, false, false}, {false, true, true}}) {
    // The button is drawn outside its dialog, yet a click still submits the one opened above, with
    // "Клуб" in its field. The init-captures give the view its own copies of the loop's bindings.
    rig.probe.render([&, pending = pending, ready = ready](ui::Window&) {
      auto& r = rig.r();
      return ui::div().size_full().child(
          ui::div()
              .flex_col()
              .w(480)
              .child(r.submit_button("Создать", {.kind = button_kind::primary}, pending, ready))
              .child(r.object_row(ui::div().size(32), "Сервер 1",
                                  "Очень длинная подпись, которая не влезает в одну строку этой карточки")
                         .id("row")));
    });
    rig.probe.click("dlg-submit");
    EXPECT_EQ(rig.take_of<Command::GuildCreate>().size(), sends ? 1u : 0u) << pending << ready;
    // The long caption must neither wrap and make the row taller nor push it past the 480 of its
    // parent.
    EXPECT_FLOAT_EQ(rig.probe.bounds("row").size.height, 56);
    EXPECT_FLOAT_EQ(rig.probe.bounds("row").size.width, 480);
  }
}

}  // namespace
}  // namespace wj_desktop::testing
