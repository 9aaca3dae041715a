#pragma once

// The installer's work behind its progress screen: check the carried Tavrin.app, copy it into
// ~/Applications through a private temporary folder, swap it into place, and start it on request.

#include "wj_desktop/setup/bundle.hpp"
#include "wj_release/release.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace wj_desktop::setup {

inline constexpr std::chrono::milliseconds kStepPause{330};

// Fraction and caption of the running installation; the worker writes, the screen copies.
class Progress {
 public:
  struct Snapshot {
    float fraction = 0.0f;
    std::string caption;
  };

  explicit Progress(std::chrono::milliseconds pause = kStepPause) : pause_(pause) {}

  void set(std::string caption, float fraction);
  // Sets both values, then holds the worker for the pause so the caption stays on screen.
  void step(const std::string& caption, float fraction);
  Snapshot get() const;

 private:
  mutable std::mutex mutex_;
  float fraction_ = 0.0f;
  std::string caption_;
  std::chrono::milliseconds pause_;
};

// A failure with its display text; detail says more for logs and tests (never shown).
struct Failure {
  std::string text;
  std::string detail;
};

// What the installer trusts: the publisher keys of the build configuration. A build without
// keys refuses every bundle.
struct SetupKeys {
  std::vector<wj_release::PublisherKey> publisher_keys;
};

struct InstallOptions {
  SetupKeys keys;
  // A quit: the installation ends at the next step before the swap, failing with kTextStopped,
  // and removes its temporary folder. The swap itself always runs to its end.
  std::stop_token stop;
  // Called after each entry of the staged copy is written; lets a caller watch a long copy.
  std::function<void(const std::filesystem::path&)> on_entry_copied;
  // Called before each listed file of either check is read; lets a caller watch a long check.
  std::function<void(const std::filesystem::path&)> on_file_checked;
};

inline constexpr const char* kTextNoHome = "Не найдена домашняя папка";
inline constexpr const char* kTextNotFromApp = "Откройте установщик из приложения";
inline constexpr const char* kTextBadSignature = "Не удалось проверить подпись Tavrin.app.";
inline constexpr const char* kTextCopyFailed = "Не удалось скопировать приложение.";
inline constexpr const char* kTextTargetTaken = "В папке «Программы» уже есть другой объект Tavrin.app.";
inline constexpr const char* kTextOpenFromApplications = "Откройте Tavrin из папки «Программы».";
// Only seen for a moment: the installer quits once a stopped installation has cleaned up.
inline constexpr const char* kTextStopped = "Установка остановлена.";

inline constexpr const char* kCaptionPreparing = "Готовим файлы";
inline constexpr const char* kCaptionVerifySource = "Проверяем подпись пакета Tavrin.app";
inline constexpr const char* kCaptionCopy = "Копируем Tavrin в папку «Программы»";
inline constexpr const char* kCaptionVerifyCopy = "Проверяем установленную копию";
inline constexpr const char* kCaptionFinish = "Завершаем установку Tavrin.app";
inline constexpr const char* kCaptionReady = "Приложение готово к запуску";

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// HOME when set, non-empty and absolute, else the account database's home folder for the
// current user when non-empty and absolute; empty when there is none.
std::filesystem::path home_folder();

namespace platform {

// ~/Applications; not created here.
tl::expected<std::filesystem::path, Failure> folder();

// Strict check of a bundle against its signed inventory; gives what the inventory lists.
tl::expected<CheckedBundle, Failure> verify(const std::filesystem::path& bundle, const SetupKeys& keys,
                                            const WalkControl& control = {});

// The whole installation for the installer program at program_path (blocking).
tl::expected<void, Failure> install_from(const std::filesystem::path& program_path, Progress& progress,
                                         const InstallOptions& options);

// The same for the running program.
tl::expected<void, Failure> install(Progress& progress, const InstallOptions& options);

// Starts the installed client on its own, never waiting for it.
tl::expected<void, Failure> launch();

}  // namespace platform

// The background task of one installation: install, then the final caption and its pause.
// Returns the failure's display text.
tl::expected<void, std::string> run_installation(Progress& progress, const InstallOptions& options);

// The last step: moves an older copy aside, the staged copy into place, and puts the older copy
// back when that fails. rename_fn is rename(2) in use; tests replace it to make renames fail.
struct SwapPaths {
  std::filesystem::path temp;  // the temporary folder
  std::filesystem::path staged;
  std::filesystem::path previous;
  std::filesystem::path target;
};
enum class SwapEnd { Done, Failed, FailedKeepTemp };
using RenameFn = std::function<int(const char*, const char*)>;
SwapEnd swap_into_place(const SwapPaths& paths, const RenameFn& rename_fn, Failure& failure);

}  // namespace wj_desktop::setup
