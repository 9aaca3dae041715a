// Named actions, keystrokes and key bindings.
//
// An action is a value with a full name ("wj_desktop::Quit", "text_input::Submit"). Action
// types register once, by name, so that an action can be built from its name and a
// serialized value:
//
//   struct Quit { static constexpr std::string_view name = "wj_desktop::Quit"; };
//   UI_ACTION(Quit);                        // at namespace scope, in one .cpp file
//
// A type may provide `static T from_json(const nlohmann::json&)`; without it the value is
// ignored and the type is default-constructed. Two actions are equal when they have the same
// name and, for types with operator==, compare equal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace ui {

class Action {
 public:
  virtual ~Action() = default;
  virtual std::string_view name() const = 0;
  virtual std::unique_ptr<Action> clone() const = 0;
  virtual bool equals(const Action& other) const = 0;
  virtual const std::type_info& type() const = 0;
  virtual const void* data() const = 0;

  template <class T>
  const T* as() const {
    return type() == typeid(T) ? static_cast<const T*>(data()) : nullptr;
  }
};

template <class T>
class ActionOf final : public Action {
 public:
  explicit ActionOf(T v) : value_(std::move(v)) {}
  std::string_view name() const override { return T::name; }
  std::unique_ptr<Action> clone() const override { return std::make_unique<ActionOf>(value_); }
  bool equals(const Action& other) const override {
    auto* o = other.as<T>();
    if (!o) return false;
    if constexpr (std::equality_comparable<T>) return *o == value_;
    return true;
  }
  const std::type_info& type() const override { return typeid(T); }
  const void* data() const override { return &value_; }

 private:
  T value_;
};

template <class T>
std::unique_ptr<Action> make_action(T v = {}) {
  return std::make_unique<ActionOf<T>>(std::move(v));
}

using ActionBuilder =
    std::function<tl::expected<std::unique_ptr<Action>, std::string>(const nlohmann::json&)>;

// The process-wide registry of action names.
void register_action(std::string_view name, ActionBuilder build);
bool is_action_registered(std::string_view name);
std::vector<std::string> registered_actions();
// Builds a registered action from its name and a serialized value.
tl::expected<std::unique_ptr<Action>, std::string> build_action(std::string_view name,
                                                                const nlohmann::json& value = nullptr);

template <class T>
bool register_action_type() {
  register_action(T::name, [](const nlohmann::json& v) -> tl::expected<std::unique_ptr<Action>, std::string> {
    if constexpr (requires { T::from_json(v); }) {
      return make_action<T>(T::from_json(v));
    } else {
      (void)v;
      return make_action<T>(T{});
    }
  });
  return true;
}

#define UI_ACTION_CAT2(a, b) a##b
#define UI_ACTION_CAT(a, b) UI_ACTION_CAT2(a, b)
#define UI_ACTION(T)                                                                     \
  [[maybe_unused]] static const bool UI_ACTION_CAT(ui_action_registered_, __COUNTER__) = \
      ::ui::register_action_type<T>()

// Modifier keys. "cmd" in binding texts means Ctrl on this platform.
struct Modifiers {
  bool ctrl = false, alt = false, shift = false, super = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// One key press: modifiers and a lower-case key name ("tab", "a", "left", "f5").
struct Keystroke {
  Modifiers modifiers;
  std::string key;

  // "shift-tab", "ctrl-a", "cmd-q", "escape", "enter"...
  static tl::expected<Keystroke, std::string> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Keystroke&, const Keystroke&) = default;
};

struct KeyBinding {
  Keystroke keystroke;
  std::shared_ptr<const Action> action;
  std::string context;  // empty: the whole window

  static tl::expected<KeyBinding, std::string> make(std::string_view keys, std::unique_ptr<Action> action,
                                                    std::string_view context = {});
};

}  // namespace ui
