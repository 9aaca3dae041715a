/*
 * Keeps a process-wide table from action names to builder functions and turns text into keystrokes
 * and key bindings. register_action() fills the table, and build_action() finds a builder by name
 * and runs it on a JSON value, so a name must be registered first. One mutex guards the table.
 * KeyBinding::make() parses its keys with Keystroke::parse() and attaches an action the caller has
 * already built.
 */
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ui/action.hpp"

namespace ui {

namespace {
struct Registry {
  std::mutex m;
  // std::less<> lets find() take a string_view without building a string; the map's order also
  // makes registered_actions() sorted.
  std::map<std::string, ActionBuilder, std::less<>> builders;
};
// Built on first use, so registration also works from static initialisers in other source files.
Registry& registry() {
  static Registry r;
  return r;
}

const char* const kNamedKeys[] = {"tab",    "enter", "escape", "backspace", "delete", "left",     "right",
                                  "up",     "down",  "home",   "end",       "pageup", "pagedown", "space",
                                  "insert", "f1",    "f2",     "f3",        "f4",     "f5",       "f6",
                                  "f7",     "f8",    "f9",     "f10",       "f11",    "f12"};

bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  for (auto* n : kNamedKeys)
    if (k == n) return true;
  // Letters must be lower case: "A" is refused and "shift-a" accepted.
  if (k.size() == 1) {
    char c = k[0];
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-=[];',./`\\").find(c) != std::string_view::npos;
  }
  return false;
}
}  // namespace

void register_action(std::string_view name, ActionBuilder build) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  // Registering a name again replaces its builder.
  r.builders.insert_or_assign(std::string(name), std::move(build));
}

bool is_action_registered(std::string_view name) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  return r.builders.find(name) != r.builders.end();
}

std::vector<std::string> registered_actions() {
  auto& r = registry();
  std::lock_guard lk(r.m);
  std::vector<std::string> out;
  for (auto& [k, v] : r.builders) out.push_back(k);
  return out;
}

tl::expected<std::unique_ptr<Action>, std::string> build_action(std::string_view name,
                                                                const nlohmann::json& value) {
  ActionBuilder b;
  {
    auto& r = registry();
    std::lock_guard lk(r.m);
    auto it = r.builders.find(name);
    if (it == r.builders.end()) return tl::unexpected(fmt::format("неизвестное действие {}", name));
    // Copied so that the builder runs after the lock is released; a builder that uses the registry
    // would otherwise deadlock.
    b = it->second;
  }
  return b(value);
}

tl::expected<Keystroke, std::string> Keystroke::parse(std::string_view text) {
  Keystroke k;
  std::string_view rest = text;
  // Modifiers are words followed by "-"; the key itself may be "-".
  while (true) {
    auto dash = rest.find('-');
    // Stops at the key itself. "ctrl--" yields ctrl, then "-" with the dash at 0, so the key is
    // "-". "ctrl-" has nothing after its dash, stays whole and is refused by valid_key().
    if (dash == std::string_view::npos || dash == 0 || dash + 1 >= rest.size()) break;
    auto word = rest.substr(0, dash);
    if (word == "ctrl" || word == "cmd" || word == "control")
      k.modifiers.ctrl = true;
    else if (word == "alt")
      k.modifiers.alt = true;
    else if (word == "shift")
      k.modifiers.shift = true;
    else if (word == "super")
      k.modifiers.super = true;
    else
      return tl::unexpected(fmt::format("неизвестный модификатор «{}» в «{}»", word, text));
    rest.remove_prefix(dash + 1);
  }
  std::string key(rest);
  if (key == "return") key = "enter";
  if (key == "esc") key = "escape";
  if (!valid_key(key)) return tl::unexpected(fmt::format("неизвестная клавиша «{}» в «{}»", key, text));
  k.key = std::move(key);
  return k;
}

// Modifiers come out in a fixed order and spelling: "shift-cmd-a" prints as "ctrl-shift-a".
std::string Keystroke::to_string() const {
  std::string s;
  if (modifiers.ctrl) s += "ctrl-";
  if (modifiers.alt) s += "alt-";
  if (modifiers.shift) s += "shift-";
  if (modifiers.super) s += "super-";
  return s + key;
}

// Takes the action over even on failure, when it is destroyed. Copies of a binding share one const
// action.
tl::expected<KeyBinding, std::string> KeyBinding::make(std::string_view keys, std::unique_ptr<Action> action,
                                                       std::string_view context) {
  auto k = Keystroke::parse(keys);
  if (!k) return tl::unexpected(k.error());
  if (!action) return tl::unexpected(std::string("нет действия для привязки"));
  return KeyBinding{*k, std::shared_ptr<const Action>(std::move(action)), std::string(context)};
}

}  // namespace ui
