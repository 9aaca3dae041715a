// Runs against a real Secret Service. keyring.sh starts gnome-keyring on a private D-Bus for the
// first run and leaves it out for the second, which runs only the NoService tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "wj_core/store.hpp"

namespace wj_core::store {
namespace {

std::string unique_account(const char* what) {
  return std::string("https://") + what + "." + std::to_string(::getpid()) + ".test";
}

TEST(KeyringStore, FreshKeyringHasNoTokenAndClearingSucceeds) {
  KeyringStore s(unique_account("fresh"));
  EXPECT_EQ(s.service, "wj-session");
  auto loaded = s.load();
  ASSERT_TRUE(loaded) << loaded.error();
  // load() answers in two layers: the outer one tells whether the keyring could be asked, the
  // inner one whether it holds a token. A missing token is therefore a success with nothing
  // inside.
  EXPECT_FALSE(*loaded);
  auto cleared = s.clear();
  EXPECT_TRUE(cleared) << cleared.error();
}

TEST(KeyringStore, SaveLoadReplaceAndClear) {
  const auto account = unique_account("cycle");
  KeyringStore s(account);
  ASSERT_TRUE(s.save(Secret("first-token")));
  // a second store for the same address reads the same item
  auto loaded = KeyringStore(account).load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->expose(), "first-token");

  // Saving again under the same account replaces the token. The new one has non-ASCII letters and
  // quotes, which must come back unchanged.
  ASSERT_TRUE(s.save(Secret("second token: ünïcödé \"quoted\"")));
  loaded = s.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->expose(), "second token: ünïcödé \"quoted\"");

  ASSERT_TRUE(s.clear());
  loaded = s.load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(s.clear()) << "clearing again is no failure";
}

TEST(KeyringStore, AccountsKeepSeparateTokens) {
  KeyringStore a(unique_account("a"));
  KeyringStore b(unique_account("b"));
  ASSERT_TRUE(a.save(Secret("token-a")));
  auto other = b.load();
  ASSERT_TRUE(other);
  // Both stores use the same service name, so only the account keeps b from finding a's token.
  EXPECT_FALSE(*other);
  ASSERT_TRUE(b.save(Secret("token-b")));
  EXPECT_EQ((*a.load())->expose(), "token-a");
  ASSERT_TRUE(a.clear());
  EXPECT_EQ((*b.load())->expose(), "token-b") << "clearing one account leaves the other";
  ASSERT_TRUE(b.clear());
}

TEST(KeyringStore, TokenSurvivesIntoANewProcess) {
  // the wrapper runs this binary again in the same keyring with WJ_KEYRING_PHASE=reload
  const char* phase = std::getenv("WJ_KEYRING_PHASE");
  // A fixed account, unlike the others: the second process has another id and must find the first
  // one's item.
  KeyringStore s("https://survivor.test");
  if (phase && std::string(phase) == "reload") {
    auto loaded = s.load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->expose(), "kept across runs");
    ASSERT_TRUE(s.clear());
  } else {
    // The token is left in place on purpose; the reload run reads and clears it.
    ASSERT_TRUE(s.save(Secret("kept across runs")));
  }
}

TEST(NoService, ErrorsCarryTheKeyringText) {
  KeyringStore s("https://nobody.test");
  // The D-Bus daemon's own message for a name nobody provides. Load, save and clear must each pass
  // it on unchanged.
  const std::string expected = "The name org.freedesktop.secrets was not provided by any .service files";
  auto loaded = s.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), expected);
  auto saved = s.save(Secret("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), expected);
  auto cleared = s.clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), expected);
}

TEST(MemoryStore, HoldsOneTokenInThisProcessOnly) {
  MemoryStore m;
  EXPECT_FALSE(*m.load());
  ASSERT_TRUE(m.save(Secret("one")));
  ASSERT_TRUE(m.save(Secret("two")));
  // The second save replaced the first token.
  EXPECT_EQ((*m.load())->expose(), "two");
  ASSERT_TRUE(m.clear());
  EXPECT_FALSE(*m.load());
  EXPECT_TRUE(m.clear());
}

}  // namespace
}  // namespace wj_core::store
