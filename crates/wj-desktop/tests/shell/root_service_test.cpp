// Root over the real core against the local test service, configured the way a configured build
// is: the values come from the test build's configuration file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "temp_dir.hpp"
#include "ui/probe.hpp"
#include "wj_desktop/config.hpp"
#include "wj_desktop/root.hpp"
#include "wj_test/service.hpp"

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::spit;
using testing::TempDir;
using wj_core::ActionKind;
using wj_core::state::ActionStatus;
using wj_core::state::SessionPhase;

// Returns false on a timeout, so the caller's ASSERT_TRUE ends the test itself. The limit is real
// time, since the core and the service run on their own, and `done` is checked once more before
// the deadline is.
bool wait_until(ui::Probe& probe, const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    probe.settle();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Counts requests that reached the service, whatever the answer was, so a refused second sign-in
// would show too.
std::size_t login_requests(const wj_test::Service& svc) {
  std::size_t n = 0;
  for (const auto& r : svc.requests())
    if (r.method == "POST" && r.path == "/v1/auth/login") ++n;
  return n;
}

// Takes one account through the whole path: configuration file, core, Root, sign-in, sign-out. The
// main claim is that four attempts to submit the sign-in form make one request.
TEST(RootService, SignInOnceThroughRootThenSignOut) {
  wj_test::Options options;
  options.also_ipv6 = false;
  auto started = wj_test::Service::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& svc = **started;
  wj_test::SeedUser seed;
  seed.login = "alice";
  seed.password = "alice-password-1";
  seed.display_name = "Алиса";
  ASSERT_TRUE(svc.add_user(seed));

  TempDir dir;
  // The address and the key pin come from the running service, so the file can only be written
  // after the service has started.
  spit(dir.path / "build-config.json",
       R"({"server_url":")" + svc.base_url() + R"(","update_url":")" + svc.base_url() +
           R"(/updates/","server_spki_sha256":[")" + svc.pin_hex() +
           R"("],"publisher_keys":["11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="],"channel":"test"})");
  ::setenv("WJ_TEST_BUILD_CONFIG", (dir.path / "build-config.json").c_str(), 1);
  // Two layers: the outer one is empty on an error, the inner one when there is no build
  // configuration. The variable is needed only during this call and is removed at once, so later
  // tests in the process do not see it.
  auto loaded = config::load();
  ::unsetenv("WJ_TEST_BUILD_CONFIG");
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "development build" : loaded.error());
  const auto& config = **loaded;

  wj_core::CoreConfig cc;
  // The core gets the address and pins as read back from the file, not from `svc`, so a mistake in
  // loading them shows as a failed sign-in.
  cc.server = {config->server_url, config->server_spki_sha256};
  cc.data_dir = dir.path / "data" / "core";
  cc.token_store = std::make_shared<wj_core::MemoryStore>();
  cc.client_version = "0.1.5";
  auto core = wj_core::Core::start(std::move(cc));
  ASSERT_TRUE(core) << core.error();

  ui::Probe probe;
  auto ctx = std::make_shared<AppCtx>();
  ctx->data_dir = dir.path / "data";
  ctx->build_config = config;
  auto root = Root::create(ctx, Shared::create(wj_updater::initial_status("0.1.5")), core->handle(), nullptr,
                           probe.window());
  probe.set_root(root);
  // The form is used only once Root's snapshot says signed out.
  ASSERT_TRUE(wait_until(probe, [&] { return root->snapshot->phase == SessionPhase::SignedOut; }));

  root->fields.login->set_content("alice");
  root->fields.password->set_content("alice-password-1");
  // A click and Enter in the same moment, then another click while the request runs.
  root->submit_login();
  root->submit(probe.window());
  // Any status will do, pending or finished: it shows that the core has taken the first attempt,
  // so the next click meets a recorded action and not only Root's own guard.
  ASSERT_TRUE(wait_until(probe, [&] {
    auto* s = root->snapshot->action(ActionKind::Login);
    return s != nullptr;
  }));
  root->submit_login();
  ASSERT_TRUE(wait_until(probe, [&] { return root->snapshot->phase == SessionPhase::SignedIn; }));
  root->submit_login();  // the password field is empty now: nothing to send
  // A request that must not happen cannot be waited for. The pause gives a wrongly sent one time
  // to arrive before the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(login_requests(svc), 1u);
  EXPECT_EQ(app::text(root->fields.password), "");
  EXPECT_EQ(app::text(root->fields.account_name), "Алиса");

  // Sign out through the confirmation dialog.
  root->fields.current_password->set_content("x");
  // The text put in current_password is there to be emptied: without it the check after sign-out
  // would pass on a field that was empty all along.
  root->open_dialog({dialog::Logout{}}, probe.window());
  root->submit_dialog();
  // Checked without waiting: the logout dialog closes on submit, not on the core's answer.
  EXPECT_FALSE(root->ui.dialog);
  ASSERT_TRUE(wait_until(probe, [&] { return root->snapshot->phase != SessionPhase::SignedIn; }));
  EXPECT_EQ(app::text(root->fields.current_password), "");
  EXPECT_EQ(root->ui.auth_page, AuthPage::Login);
  // Stops the core while the service, the directory and Root still exist.
  core->stop();
}

}  // namespace
}  // namespace wj_desktop
