// A restart finds the session token in the real keyring (a gnome-keyring on a private D-Bus session,
// started by keyring.sh) and restores the session without a new sign-in.
#include <gtest/gtest.h>

#include "account_rig.hpp"

namespace wj_core::testing {
namespace {

TEST(KeyringRestart, TokenRestoredAfterRestartAndClearedAtSignOut) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  auto u = seed(*svc, "kira");
  auto keyring = std::make_shared<KeyringStore>(svc->base_url());
  ASSERT_TRUE(keyring->clear());

  {
    Client first;
    first.store = keyring;
    first.build(*svc);
    EXPECT_EQ(first.state().phase, SessionPhase::SignedOut);
    ASSERT_TRUE(first.sign_in("kira", u.password));
  }
  auto stored = keyring->load();
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(*stored);

  {
    // a new engine with a new store object on the same keyring entry
    Client second;
    second.store = std::make_shared<KeyringStore>(svc->base_url());
    second.build(*svc);
    EXPECT_EQ(second.state().phase, SessionPhase::Restoring);
    EXPECT_TRUE(second.state().connection.is<ConnectionStatus::Connecting>());
    ASSERT_TRUE(second.pump_until([](const AppState& s) {
      return s.phase == SessionPhase::SignedIn && s.connection.is<ConnectionStatus::Connected>();
    }));
    EXPECT_EQ(second.state().user->login, "kira");
    second.send(Command::Logout{});
    ASSERT_TRUE(second.pump_until([](const AppState& s) { return s.phase == SessionPhase::SignedOut; }));
  }

  Client third;
  third.store = std::make_shared<KeyringStore>(svc->base_url());
  third.build(*svc);
  EXPECT_EQ(third.state().phase, SessionPhase::SignedOut);
  EXPECT_FALSE(third.engine->gateway_task);
}

}  // namespace
}  // namespace wj_core::testing
