// Installing a demo scene into a window's root.
#include <memory>

#include "wj_desktop/demo.hpp"

namespace wj_desktop::demo {

namespace {

// Loads a prepared scene into a live window: apply hands copies of its state to the root,
// overwrites the UI state, fills the text inputs, then sets focus and asks for a repaint. Both the
// texts and the focus find their input through field_of. Optional parts that a scene leaves unset
// keep the value the root already has.
const ui::Entity<TextInput>& field_of(const Fields& f, SceneField which) {
  switch (which) {
    case SceneField::Login:
      return f.login;
    case SceneField::Password:
      return f.password;
    case SceneField::InviteCode:
      return f.invite_code;
    case SceneField::RegLogin:
      return f.reg_login;
    case SceneField::RegName:
      return f.reg_name;
    case SceneField::RegPassword:
      return f.reg_password;
    case SceneField::ResetLogin:
      return f.reset_login;
    case SceneField::RecoveryCode:
      return f.recovery_code;
    case SceneField::ResetPassword:
      return f.reset_password;
    case SceneField::AddFriend:
      return f.add_friend;
    case SceneField::DialogName:
      return f.dialog_name;
    case SceneField::AccountName:
      break;
  }
  return f.account_name;
}

}  // namespace

void Scene::apply(Root& root, ui::Window& window, const AppCtx& /*ctx*/) const {
  // Demo mode first: from here on the clipboard and the login item are left alone.
  root.demo = true;
  root.snapshot = std::make_shared<const AppState>(state);
  root.speaking = std::make_shared<const Speaking>(speaking);
  root.set_status(updater);

  Ui& u = root.ui;
  u.startup_prompt = autostart_prompt;
  if (view) u.view = *view;
  if (page) u.auth_page = *page;
  if (tab) u.friends_tab = *tab;

  u.menu = menu;
  u.dialog = dialog;
  u.fixed_tooltip = tooltip;
  u.row_marks = hover;

  u.copied = copied;
  u.recovery_saved = recovery_saved;

  u.form_errors.clear();
  for (const auto& [f, message] : form_errors) u.form_errors[f] = message;
  u.invited = {invited.begin(), invited.end()};

  u.last_request = last_request;
  // Only switches the column on; a scene without the flag leaves the current setting as it is.
  if (member_column) u.members_shown = true;

  u.restart = {};
  if (restart) {
    u.restart.after_room = restart->after_room;
    u.restart.started = window.app().executor().now();
    u.restart.fixed_progress = restart->progress;
  }

  if (volume) u.output_volume = *volume;
  u.crash_note.reset();
  u.submenu_only = submenu_open;

  // The user's own name goes in first, so a scene's AccountName text, set by the loop below,
  // replaces it.
  if (state.phase == wj_core::state::SessionPhase::SignedIn && state.user)
    root.fields.account_name->set_content(state.user->display_name);
  for (const auto& [f, text] : fields) field_of(root.fields, f)->set_content(text);

  // Without a chosen field the focus goes to the root itself.
  if (focus)
    window.focus(field_of(root.fields, *focus)->focus);
  else
    window.focus(root.focus);
  root.repaint();
}

}  // namespace wj_desktop::demo
