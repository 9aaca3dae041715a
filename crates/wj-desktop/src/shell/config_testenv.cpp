// Tests only, never linked into the shipped program: the build configuration comes from the JSON
// file named by WJ_TEST_BUILD_CONFIG, so a test can point the program at a service it started.
// Without the variable the build is a development build.
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "wj_desktop/config.hpp"

namespace wj_desktop::config {

namespace {
std::string text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::vector<std::string> list_of(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}
}  // namespace

std::optional<BuildValues> build_values() {
  const char* path = std::getenv("WJ_TEST_BUILD_CONFIG");
  if (!path || !*path) return std::nullopt;
  BuildValues v;  // an unreadable file gives empty values, which the check then refuses
  std::ifstream in(path);
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return v;
  v.server_url = text_of(j, "server_url");
  v.update_url = text_of(j, "update_url");
  v.server_spki_sha256 = list_of(j, "server_spki_sha256");
  v.publisher_keys = list_of(j, "publisher_keys");
  v.channel = text_of(j, "channel");
  return v;
}

}  // namespace wj_desktop::config
