// What the window tests share: the local test service with its users, a build config that points
// at it, real cores, a real window on the X server through the probe, and the Root in it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../shell/temp_dir.hpp"
#include "client.hpp"
#include "drawn_text.hpp"
#include "ui/probe.hpp"
#include "wj_core/media_session.hpp"
#include "wj_desktop/actions.hpp"
#include "wj_desktop/config.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/root.hpp"
#include "wj_test/service.hpp"

namespace wj_desktop::testing {

inline std::size_t requests_to(const wj_test::Service& svc, std::string_view method, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : svc.requests())
    if (r.method == method && r.path == path) ++n;
  return n;
}

// Voice on the real media engine, as the program runs it (the test links wj_core_media).
inline wj_core::services::Services real_media() {
  wj_core::services::Services services;
  services.sessions = wj_core::media_session::starter();
  return services;
}

class WindowRig : public ::testing::Test {
 protected:
  void TearDown() override {
    root = {};
    probe.reset();
    if (core) core->stop();
  }

  // The service on the loopback's IPv4 address only.
  void start_service(wj_test::Options options = {}) {
    options.also_ipv6 = false;
    auto started = wj_test::Service::start(options);
    ASSERT_TRUE(started) << started.error();
    svc = std::move(*started);
  }
  // A user whose password is the login followed by "-password-1"; empty on failure.
  wj_test::SeededUser seed_user(const std::string& login, const std::string& display_name,
                                std::vector<std::string> invite_codes = {}) {
    wj_test::SeedUser seed;
    seed.login = login;
    seed.password = login + "-password-1";
    seed.display_name = display_name;
    seed.invite_codes = std::move(invite_codes);
    auto seeded = svc->add_user(seed);
    EXPECT_TRUE(seeded) << seeded.error();
    return seeded ? *seeded : wj_test::SeededUser{};
  }
  // The build config a release would carry, pinned to the service's certificate.
  void load_config() {
    spit(dir.path / "build-config.json",
         R"({"server_url":")" + svc->base_url() + R"(","update_url":")" + svc->base_url() +
             R"(/updates/","server_spki_sha256":[")" + svc->pin_hex() +
             R"("],"publisher_keys":["11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="],"channel":"test"})");
    ::setenv("WJ_TEST_BUILD_CONFIG", (dir.path / "build-config.json").c_str(), 1);
    auto loaded = config::load();
    ::unsetenv("WJ_TEST_BUILD_CONFIG");
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "development build" : loaded.error());
    config = **loaded;
  }
  wj_core::CoreConfig core_config(std::filesystem::path data,
                                  std::shared_ptr<wj_core::TokenStore> tokens = nullptr) {
    wj_core::CoreConfig cc;
    cc.server = {config->server_url, config->server_spki_sha256};
    cc.data_dir = std::move(data);
    cc.token_store = tokens ? std::move(tokens) : std::make_shared<wj_core::MemoryStore>();
    cc.client_version = "0.1.5";
    return cc;
  }
  // None, with the failure reported, when the core does not start.
  std::optional<wj_core::Core> start_core(wj_core::CoreConfig cc, wj_core::services::Services services = {}) {
    auto started = wj_core::Core::start(std::move(cc), std::move(services));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return std::nullopt;
    return std::move(*started);
  }
  void open_window(ui::Size size = {1280, 800}) {
    probe = ui::Probe::open({.size = size, .assets = std::make_shared<Assets>(), .real_window = true});
    ASSERT_TRUE(probe->real()) << "no display: run through the test's display wrapper";
    bind_keys(probe->app());
  }
  // Root over `handle`, keeping its data in `data`; not yet shown in the window.
  void create_root(std::filesystem::path data, std::optional<wj_core::CoreHandle> handle,
                   bool with_config = true) {
    auto ctx = std::make_shared<AppCtx>();
    ctx->data_dir = std::move(data);
    ctx->build_config = with_config ? config : nullptr;
    root = Root::create(ctx, Shared::create(wj_updater::initial_status("0.1.5")), std::move(handle), nullptr,
                        probe->window());
  }

  bool wait(const std::function<bool()>& done, std::optional<std::chrono::seconds> limit = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(wait_limit);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      probe->settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    probe->settle();
    return true;
  }
  bool shown(const ui::ElementId& id) { return probe->find(id).has_value(); }
  std::string text(const ui::ElementId& id) { return shown(id) ? one_line(probe->text(id)) : std::string(); }
  ui::Color background(const ui::ElementId& id) {
    auto info = probe->find(id);
    return info ? info->style.background.color : ui::Color{};
  }
  void right_click(const ui::ElementId& id) {
    const ui::Point at = probe->center(id);
    probe->mouse_down(at, ui::MouseButton::right);
    probe->mouse_up(at, ui::MouseButton::right);
    probe->settle();
  }
  // Types into the login form as a user would: the login field takes the focus first.
  void type_sign_in(std::string_view login, std::string_view password, bool clear = false) {
    probe->window().focus(root->fields.login->focus);
    if (clear) {
      root->fields.login->set_content("");
      root->fields.password->set_content("");
    }
    probe->type(login);
    probe->key("tab");
    probe->type(password);
    probe->key("enter");
  }
  // The service's API as another client would call it, with a seeded session's token.
  nlohmann::json api(const std::string& token, const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr) {
    auto r = wj_test::client::request({"127.0.0.1", svc->port()}, method, path,
                                      body.is_null() ? "" : body.dump(), token);
    EXPECT_TRUE(r && r->status / 100 == 2)
        << method << " " << path << ": " << (r ? std::to_string(r->status) + " " + r->body : r.error());
    return r && !r->body.empty() ? r->json() : nlohmann::json();
  }

  std::chrono::seconds wait_limit{15};
  TempDir dir;
  std::unique_ptr<wj_test::Service> svc;
  std::shared_ptr<const Config> config;
  std::optional<wj_core::Core> core;
  std::unique_ptr<ui::Probe> probe;
  ui::Entity<Root> root;
};

}  // namespace wj_desktop::testing
