// Where the session token lives between runs: the desktop keyring, or process memory.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "wj_core/state.hpp"
#include "wj_proto/secret.hpp"

namespace wj_core::store {

using wj_proto::Secret;

// Shared between the shell and the core; usable from any thread. Errors are the keyring's own texts.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // No token stored is a success with nothing in it.
  virtual tl::expected<std::optional<Secret>, std::string> load() const = 0;
  virtual tl::expected<void, std::string> save(const Secret& token) const = 0;
  // Clearing a missing token succeeds.
  virtual tl::expected<void, std::string> clear() const = 0;
};

// One generic-password item of the Secret Service per (service, account).
class KeyringStore final : public TokenStore {
 public:
  static constexpr const char* kService = "wj-session";

  explicit KeyringStore(std::string account) : service(kService), account(std::move(account)) {}
  static KeyringStore make(std::string account) { return KeyringStore(std::move(account)); }

  tl::expected<std::optional<Secret>, std::string> load() const override;
  tl::expected<void, std::string> save(const Secret& token) const override;
  tl::expected<void, std::string> clear() const override;

  const std::string service;
  const std::string account;
};

// Keeps the token in this process only; nothing survives its end.
class MemoryStore final : public TokenStore {
 public:
  tl::expected<std::optional<Secret>, std::string> load() const override;
  tl::expected<void, std::string> save(const Secret& token) const override;
  tl::expected<void, std::string> clear() const override;

 private:
  mutable std::mutex m_;
  mutable std::optional<Secret> token_;
};

// ---- settings.json ----

// Reads "settings.json" in `dir`. Anything unreadable or malformed gives the defaults, never part of a file.
state::Settings load_settings(const std::filesystem::path& dir);

// Writes "settings.json" in `dir`: the folder is created first (mode 0700, like every folder the core
// creates), the text goes to "settings.json.tmp", is flushed to disk and then moved over the old file,
// so a crash leaves either the old file or the new one, never half of one.
tl::expected<void, std::error_code> save_settings(const std::filesystem::path& dir,
                                                  const state::Settings& settings);

// The file's text: pretty JSON, two-space indent, keys in their fixed order, no final line break.
std::string settings_json(const state::Settings& settings);

// Creates `dir` and its missing parents with mode 0700; an existing folder is left as it is.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace wj_core::store

namespace wj_core {
using store::KeyringStore;
using store::MemoryStore;
using store::TokenStore;
}  // namespace wj_core
