// The build configuration: five values fixed when the program is built, checked and parsed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "wj_release/release.hpp"
#include "wj_updater/net.hpp"

namespace wj_desktop {

struct Config {
  std::string server_url;
  std::vector<wj_updater::Pin> server_spki_sha256;
  std::string update_url;
  std::vector<wj_release::PublisherKey> publisher_keys;
  wj_release::Channel channel;
};

// The values as the build carries them, as text.
struct BuildValues {
  std::string server_url;
  std::string update_url;
  std::vector<std::string> server_spki_sha256;
  std::vector<std::string> publisher_keys;
  std::string channel;
};

// Succeeds or gives the first failure's Russian text.
tl::expected<void, std::string> build_config_check(const std::string& server_url,
                                                   const std::string& update_url,
                                                   const std::vector<std::string>& pins,
                                                   const std::vector<std::string>& keys,
                                                   const std::string& channel);

namespace config {

// None: a development build. An error is a text for "настройки сборки: {}".
using Loaded = tl::expected<std::optional<std::shared_ptr<const Config>>, std::string>;

Loaded load_from(const std::optional<BuildValues>& values);
// The values this program was built with.
Loaded load();

// Provided by exactly one of the configuration targets the program links: the generated one of a
// configured build, the development one (none), or the tests' one that reads a file named by
// WJ_TEST_BUILD_CONFIG at run time.
std::optional<BuildValues> build_values();

}  // namespace config

}  // namespace wj_desktop
