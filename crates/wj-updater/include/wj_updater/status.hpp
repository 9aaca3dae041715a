#pragma once

#include <wj_release/time.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace wj_updater {

namespace update_state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Disabled {
  std::string reason;
  friend bool operator==(const Disabled&, const Disabled&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Downloading {
  std::string version;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Ready {
  std::string version;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Applying {
  std::string version;
  friend bool operator==(const Applying&, const Applying&) = default;
};
}  // namespace update_state

using UpdateState =
    std::variant<update_state::Idle, update_state::Disabled, update_state::Checking, update_state::UpToDate,
                 update_state::Downloading, update_state::Ready, update_state::Applying>;

// What the updater is doing, as settings, the update card and the diagnostic report show it.
struct UpdaterStatus {
  std::string current_version;
  UpdateState state;
  std::optional<wj_release::OffsetTime> last_check;  // compared as instants
  std::optional<std::string> last_error;
  std::optional<std::string> required_min_version;

  friend bool operator==(const UpdaterStatus&, const UpdaterStatus&) = default;
};

// The start value of the shell: the given version, idle, nothing else known.
UpdaterStatus initial_status(std::string current_version);

// Texts of the disabled state.
std::string disabled_no_configuration();  // "сборка для разработки"
std::string disabled_program_path_unknown(const std::string& os_error_text);
std::string disabled_no_data_dir();  // "нет каталога данных пользователя"

// The status cell shared by the update thread, the apply thread and the window. The lock is
// only ever held for field assignments and copies.
struct StatusCell {
  mutable std::mutex mutex;
  UpdaterStatus status;

  UpdaterStatus snapshot() const {
    std::lock_guard lock(mutex);
    return status;
  }
};

// JSON form: every key in table order, absent values as null, the state an object tagged by "kind".
tl::expected<nlohmann::ordered_json, std::string> to_json(const UpdaterStatus& status);
nlohmann::ordered_json to_json(const UpdateState& state);

// Reading back (objects by key, arrays by position); failures carry the reader's text.
tl::expected<UpdaterStatus, std::string> status_from_json(const nlohmann::ordered_json& value);
tl::expected<UpdateState, std::string> state_from_json(const nlohmann::ordered_json& value);

}  // namespace wj_updater
