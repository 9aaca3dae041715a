/*
 * Turns a build's raw text settings into a typed Config, or into a message that names the setting
 * at fault. Data runs one way: load fetches the optional text from build_values, load_from has
 * build_config_check judge it, and then the pins, the keys and the channel are parsed into the
 * Config. A result is one of three things: an empty optional when the build has no settings, a
 * shared constant Config, or an error text. Callers must tell the first case from the last.
 */
#include "wj_desktop/config.hpp"

#include <fmt/format.h>

namespace wj_desktop {

namespace {

bool https_address(const std::string& s) {
  constexpr std::string_view scheme = "https://";
  return s.size() > scheme.size() && s.compare(0, scheme.size(), scheme) == 0;
}

// 64 digits spell 32 bytes; both letter cases pass, while spaces or colons between digits do not.
bool hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whitespace around the key is ignored, but inside it fails the alphabet test, as does a '='
// before the trailing run.
bool base64_of_32(const std::string& key) {
  std::size_t b = 0, e = key.size();
  while (b < e && is_space(key[b])) ++b;
  while (e > b && is_space(key[e - 1])) --e;
  const std::string_view s(key.data() + b, e - b);
  if (s.empty() || s.size() % 4 != 0) return false;
  std::size_t pads = 0;
  while (pads < s.size() && s[s.size() - 1 - pads] == '=') ++pads;
  if (pads > 2) return false;
  for (std::size_t i = 0; i < s.size() - pads; ++i) {
    const char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  // Four characters carry three bytes and each pad takes one away: 44 characters with one '=' give
  // 33 - 1 = 32. With no pad they give 33 and with two 31, and both are refused.
  return 3 * s.size() / 4 - pads == 32;
}

}  // namespace

// Stops at the first broken rule, so the message names one setting even when several are wrong.
tl::expected<void, std::string> build_config_check(const std::string& server_url,
                                                   const std::string& update_url,
                                                   const std::vector<std::string>& pins,
                                                   const std::vector<std::string>& keys,
                                                   const std::string& channel) {
  if (!https_address(server_url))
    return tl::unexpected(fmt::format("{}: нужен адрес https://…", "server_url"));
  if (!https_address(update_url))
    return tl::unexpected(fmt::format("{}: нужен адрес https://…", "update_url"));
  if (pins.empty()) return tl::unexpected(std::string("server_spki_sha256: нужен хотя бы один отпечаток"));
  for (const auto& pin : pins) {
    if (!hex64(pin))
      return tl::unexpected(fmt::format("server_spki_sha256: «{}» — нужно 64 шестнадцатеричные цифры", pin));
  }
  if (keys.empty()) return tl::unexpected(std::string("publisher_keys: нужен хотя бы один ключ"));
  for (const auto& key : keys) {
    if (!base64_of_32(key))
      return tl::unexpected(fmt::format("publisher_keys: «{}» — нужен base64 от 32 байт", key));
  }
  if (channel != "test" && channel != "stable")
    return tl::unexpected(fmt::format("channel: «{}» — test или stable", channel));
  return {};
}

namespace config {

Loaded load_from(const std::optional<BuildValues>& values) {
  // No values is a success holding an empty optional, not an error; normal_start then runs without
  // a build configuration.
  if (!values) return std::optional<std::shared_ptr<const Config>>();
  const auto& v = *values;
  if (auto ok =
          build_config_check(v.server_url, v.update_url, v.server_spki_sha256, v.publisher_keys, v.channel);
      !ok)
    return tl::unexpected(ok.error());
  auto config = std::make_shared<Config>();
  config->server_url = v.server_url;
  config->update_url = v.update_url;
  for (const auto& text : v.server_spki_sha256) {
    auto pin = wj_updater::parse_pin(text);
    // The parsers apply their own rules after the check, so their failures are still passed on.
    if (!pin) return tl::unexpected(fmt::format("server_spki_sha256: «{}»", text));
    config->server_spki_sha256.push_back(*pin);
  }
  for (const auto& text : v.publisher_keys) {
    auto key = wj_release::parse_public_key(text);
    if (!key) return tl::unexpected(fmt::format("publisher_keys: {}", key.error().to_string()));
    config->publisher_keys.push_back(*key);
  }
  auto channel = wj_release::Channel::from_str(v.channel);
  if (!channel) return tl::unexpected(fmt::format("channel: {}", channel.error()));
  config->channel = *channel;
  return std::optional<std::shared_ptr<const Config>>(std::move(config));
}

Loaded load() {
  return load_from(build_values());
}

}  // namespace config

}  // namespace wj_desktop
