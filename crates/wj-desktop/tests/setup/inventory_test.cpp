/*
 * Checks that a signed app bundle is accepted only as it was signed. Signing writes a JSON list of
 * the tree's entries, with modes, sizes, digests and link targets, plus a signature over it, into
 * Contents/_CodeSignature; checking compares the disk with that list. Most tests build a tree with
 * make_bundle, sign it, change something and match the text of check_bundle's refusal. Where
 * sign_bundle itself refuses a tree, sign_raw signs it anyway, so that the checking side is tested
 * on its own. The tests of parse_inventory and check_links work on literal lists and never touch
 * the disk.
 */
#include "setup_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

using namespace setup_test;
using namespace wj_desktop::setup;
using wj_release::testing::TestSigner;

namespace {

// Signs whatever is on disk, bypassing the signer's own rules, as a careless or hostile
// publisher could.
void sign_raw(const fs::path& bundle, const TestSigner& signer) {
  auto entries = scan_bundle(bundle);
  // ASSERT_TRUE leaves only this helper, not the test that called it. After a failed scan the
  // caller goes on with whatever inventory sign_bundle or nobody left there, so read this failure
  // first.
  ASSERT_TRUE(entries) << entries.error();
  const auto text = inventory_json(*entries);
  write_signed_inventory(bundle, text, signer);
}

// Google Test builds a new fixture for each test, so no test sees another's tree or key pair.
class InventoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestSigner signer;
  // Initialised from dir, so dir must stay declared above it. This is just a path: nothing exists
  // there until a test creates it.
  fs::path bundle = dir.path() / "Tavrin.app";
};

TEST_F(InventoryTest, SignedBundleListsEveryEntryAndPasses) {
  make_bundle(bundle);
  ASSERT_TRUE(sign_bundle(bundle, signer_of(signer)));
  const auto keys = keys_of(signer);
  auto ok = check_bundle(bundle, keys.publisher_keys);
  EXPECT_TRUE(ok) << ok.error();

  const auto text = read_file(bundle / "Contents/_CodeSignature/inventory.json");
  auto listed = parse_inventory(text);
  ASSERT_TRUE(listed) << listed.error();
  // Searches the raw text, so this pins the written spacing as well as the number; the parser
  // alone would not notice a change of layout.
  EXPECT_NE(text.find("\"format\": 2"), std::string::npos);
  EXPECT_EQ(listed->root_mode, 0755u);
  std::map<std::string, InventoryEntry> by_path;
  for (const auto& e : listed->entries) by_path[e.path] = e;
  // The number of entries make_bundle creates, folders and links included. It has to change
  // together with that helper. Duplicates could not hide in the map, as parse_inventory refuses a
  // path listed twice.
  EXPECT_EQ(by_path.size(), 17u);
  // The signature folder stays off the list, since an inventory cannot hold its own digest. Its
  // modes and contents are checked apart from the list, as the tampering cases below show.
  EXPECT_EQ(by_path.count("Contents/_CodeSignature"), 0u);
  const auto& client = by_path.at("Contents/MacOS/wj-desktop");
  EXPECT_EQ(client.kind, InventoryEntry::Kind::File);
  EXPECT_EQ(client.mode, 0755u);
  EXPECT_EQ(client.size, 17u);
  // Read-only modes are recorded as they stand on disk, not normalised to 0755 and 0644.
  EXPECT_EQ(by_path.at("Contents/Resources/ro").mode, 0555u);
  EXPECT_EQ(by_path.at("Contents/Resources/ro/c.txt").mode, 0444u);
  EXPECT_EQ(by_path.at("Contents/Resources/empty").size, 0u);
  EXPECT_EQ(by_path.at("Contents/Frameworks/Lib.framework/lib").kind, InventoryEntry::Kind::Link);
  EXPECT_EQ(by_path.at("Contents/Frameworks/Lib.framework/lib").target, "Versions/Current/lib");
}

TEST_F(InventoryTest, DigestIsTheFileSha256) {
  write_file(bundle / "Contents/abc", "abc");
  ASSERT_TRUE(sign_bundle(bundle, signer_of(signer)));
  auto listed = parse_inventory(read_file(bundle / "Contents/_CodeSignature/inventory.json"));
  ASSERT_TRUE(listed);
  // Two entries, although one file was written: Contents comes first and Contents/abc second,
  // because a folder must precede what it holds.
  ASSERT_EQ(listed->entries.size(), 2u);
  // The published SHA-256 example for "abc". A fixed value catches a wrong digest that signing and
  // checking would otherwise agree on.
  EXPECT_EQ(listed->entries[1].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(listed->entries[1].size, 3u);
}

// One way to alter a bundle that was signed and found good. The change runs on the bundle's root
// path.
struct Tamper {
  const char* name;
  std::function<void(const fs::path&)> change;
  const char* reason;  // a part of the refusal's detail
};

// Each row makes one change and names the refusal it must cause, so a bundle refused for some
// unrelated reason still fails the test.
TEST_F(InventoryTest, EveryChangeAfterSigningIsRefused) {
  const std::vector<Tamper> cases = {
      {"changed byte",
       [](const fs::path& b) {
         auto text = read_file(b / "Contents/Resources/b.txt");
         // The file must be longer than 5000 bytes and hold something other than 'c' here. The
         // size stays the same, and the byte lies deep enough that a digest of just the first 4096
         // bytes would miss it.
         text[5000] = 'c';
         write_file(b / "Contents/Resources/b.txt", text);
       },
       "different content"},
      {"same size, other bytes", [](const fs::path& b) { write_file(b / "Contents/Info.plist", "<plist>Tavrun</plist>\n"); },
       "different content"},
      {"grown file", [](const fs::path& b) { write_file(b / "Contents/Resources/empty", "x"); },
       "different size"},
      {"extra file", [](const fs::path& b) { write_file(b / "Contents/Resources/extra", ""); },
       "unlisted entry"},
      {"extra folder", [](const fs::path& b) { fs::create_directory(b / "Contents/Plugins"); },
       "unlisted entry"},
      {"extra file in the signature folder",
       [](const fs::path& b) { write_file(b / "Contents/_CodeSignature/CodeResources", ""); },
       "unlisted entry"},
      {"missing file", [](const fs::path& b) { fs::remove(b / "Contents/Resources/a.txt"); },
       "missing entry"},
      {"missing link", [](const fs::path& b) { fs::remove(b / "Contents/Frameworks/Lib.framework/lib"); },
       "missing entry"},
      {"changed mode", [](const fs::path& b) { ::chmod((b / "Contents/Resources/a.txt").c_str(), 0666); },
       "different mode"},
      {"folder mode", [](const fs::path& b) { ::chmod((b / "Contents/Resources/ro").c_str(), 0755); },
       "different mode"},
      {"file swapped for a link",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Resources/a.txt");
         // The link leads to a regular file inside the bundle, so a check that followed links
         // would see a file here and report its size or content instead of its kind.
         fs::create_symlink("b.txt", b / "Contents/Resources/a.txt");
       },
       "different kind"},
      {"link retargeted",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Frameworks/Lib.framework/lib");
         // The removal above is needed because a link cannot be created over an existing name.
         // What is compared is the link's own text.
         fs::create_symlink("/etc/passwd", b / "Contents/Frameworks/Lib.framework/lib");
       },
       "different link target"},
      {"unlisted special file", [](const fs::path& b) { ::mkfifo((b / "Contents/Resources/pipe").c_str(), 0644); },
       "unlisted entry"},
      {"listed file swapped for a special file",
       [](const fs::path& b) {
         // mkfifo fails if the name exists, so the file has to go first. Opening a pipe for
         // reading can block until a writer comes, so the check must recognise it by type before
         // reading.
         fs::remove(b / "Contents/Resources/a.txt");
         ::mkfifo((b / "Contents/Resources/a.txt").c_str(), 0644);
       },
       "special file"},
      {"top folder opened to others", [](const fs::path& b) { ::chmod(b.c_str(), 0777); },
       "the top folder: different mode"},
      {"top folder closed", [](const fs::path& b) { ::chmod(b.c_str(), 0700); }, "the top folder: different mode"},
      {"signature folder opened to others",
       [](const fs::path& b) { ::chmod((b / "Contents/_CodeSignature").c_str(), 0777); },
       "_CodeSignature: different mode"},
      {"signature folder closed", [](const fs::path& b) { ::chmod((b / "Contents/_CodeSignature").c_str(), 0700); },
       "_CodeSignature: different mode"},
      {"inventory writable by others",
       [](const fs::path& b) { ::chmod((b / "Contents/_CodeSignature/inventory.json").c_str(), 0666); },
       "inventory.json: different mode"},
      {"signature file with another mode",
       [](const fs::path& b) { ::chmod((b / "Contents/_CodeSignature/inventory.json.sig").c_str(), 0600); },
       "inventory.json.sig: different mode"},
      {"inventory edited",
       [](const fs::path& b) {
         const auto p = b / "Contents/_CodeSignature/inventory.json";
         auto text = read_file(p);
         // Modes are written in decimal: 493 is 0755 and 511 is 0777. The first match is
         // root_mode, which follows the format number. The expected refusal names the signature
         // and not the mode, so the signature is judged before the listed values are.
         text.replace(text.find("493"), 3, "511");
         write_file(p, text);
       },
       "signature"},
      {"signature missing",
       [](const fs::path& b) { fs::remove(b / "Contents/_CodeSignature/inventory.json.sig"); },
       "inventory.json.sig"},
      {"signature folder missing", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); },
       "_CodeSignature"},
      {"bundle missing", [](const fs::path& b) { remove_tree(b); }, "No such file"},
  };
  const auto keys = keys_of(signer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row left its damage behind, so each row starts from a new tree. On the first
    // pass there is nothing to remove, which must not be an error.
    remove_tree(bundle);
    make_bundle(bundle);
    ASSERT_TRUE(sign_bundle(bundle, signer_of(signer)));
    // Proves the bundle was good just before the change, so the refusal below can only come from
    // that change.
    ASSERT_TRUE(check_bundle(bundle, keys.publisher_keys));
    c.change(bundle);
    auto ok = check_bundle(bundle, keys.publisher_keys);
    // Must be an ASSERT, because the next line reads the error, which exists only on failure. It
    // also ends the whole test, so later rows do not run after a miss.
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().find(c.reason), std::string::npos) << ok.error();
  }
}

TEST_F(InventoryTest, KeysDecide) {
  make_bundle(bundle);
  ASSERT_TRUE(sign_bundle(bundle, signer_of(signer)));
  TestSigner other;
  // The bundle is intact and its signature valid, but made with a key that is not in the list
  // given.
  auto wrong = check_bundle(bundle, keys_of(other).publisher_keys);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("signature"), std::string::npos);
  // An empty key list has its own refusal; it must never mean that no signature is needed.
  auto none = check_bundle(bundle, {});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no publisher keys"), std::string::npos);
  // Any one of several keys is enough.
  std::vector<wj_release::PublisherKey> both = keys_of(other).publisher_keys;
  // The matching key comes second, so the check has to go on after the first key fails.
  both.push_back(keys_of(signer).publisher_keys[0]);
  EXPECT_TRUE(check_bundle(bundle, both));
}

TEST_F(InventoryTest, BundleReachedThroughALinkIsRefused) {
  make_bundle(bundle);
  ASSERT_TRUE(sign_bundle(bundle, signer_of(signer)));
  fs::create_symlink(bundle, dir.path() / "Link.app");
  // The link leads to an intact, correctly signed bundle, so the link itself is the only ground
  // for refusal.
  EXPECT_FALSE(check_bundle(dir.path() / "Link.app", keys_of(signer).publisher_keys));
}

TEST_F(InventoryTest, SignedLinksThatLeaveTheBundleAreRefused) {
  struct Case {
    const char* name;
    const char* at;
    const char* target;
  };
  // Targets are resolved from the folder holding the link. From Contents, "../../secret" climbs to
  // the root and then out. "back" leaves too and returns only if the bundle keeps its name.
  // "clamped" would reach a listed file if ".." at the root were taken to stay there. "via" goes
  // to Contents, through "up" to the root, then one step above it.
  const std::vector<Case> cases = {
      {"absolute", "Contents/abs", "/etc/passwd"},
      {"up and out", "Contents/out", "../../secret"},
      {"out and back in by name", "Contents/back", "../../Tavrin.app/Contents/Info.plist"},
      {"above the root onto a listed name", "Contents/clamped", "../../Contents/Info.plist"},
      {"dangling", "Contents/nowhere", "Resources/none.txt"},
      {"through a link to the parent", "Contents/Resources/via", "../../Contents/up/../x"},
      {"loop", "Contents/loop", "loop"},
      {"through a file", "Contents/through", "Info.plist/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(bundle);
    make_bundle(bundle);
    // "up" points at the bundle's root: harmless alone, an exit when something walks above it.
    fs::create_symlink("..", bundle / "Contents/up");
    fs::create_symlink(c.target, bundle / c.at);
    // Signing must fail for the link under test, since "up" alone is allowed.
    ASSERT_FALSE(sign_bundle(bundle, signer_of(signer))) << "the signing side must refuse too";
    // Gives the same tree a valid signature, so check_bundle gets past the signature and has to
    // judge the links itself.
    sign_raw(bundle, signer);
    auto ok = check_bundle(bundle, keys_of(signer).publisher_keys);
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().find("link"), std::string::npos) << ok.error();
  }
}

// check_links works from the list alone, so a link can be judged without asking the file system
// where it leads.
TEST(InventoryLinks, FollowsListedLinksLikeTheKernel) {
  // Builds entries with just the fields link checking needs; size and digest stay empty.
  auto dir = [](const char* p) { return InventoryEntry{p, InventoryEntry::Kind::Dir, 0755, 0, {}, {}}; };
  auto file = [](const char* p) { return InventoryEntry{p, InventoryEntry::Kind::File, 0644, 0, {}, {}}; };
  auto link = [](const char* p, const char* t) {
    return InventoryEntry{p, InventoryEntry::Kind::Link, 0, 0, {}, t};
  };
  // C/root points at the bundle's root. The link under test is C/l, so its target starts from C.
  const std::vector<InventoryEntry> base = {dir("C"), dir("C/d"), file("C/d/f"), link("C/root", "..")};
  struct Case {
    const char* target;
    bool ok;
  };
  // "d/../../C" goes C/d, C, root, C and stays inside, while "d/../../.." takes one step too many.
  // "root/../C/d/f" fails as soon as it steps above the root, whatever follows. "d/f/" fails
  // because a trailing slash asks for a folder. "root/C/root/C" crosses the same link twice, which
  // is not a loop.
  const std::vector<Case> cases = {{"d/f", true},
                                   {"./d/./f", true},
                                   {"d/", true},
                                   {"..", true},
                                   {"root/C/d/f", true},
                                   {"root/..", false},
                                   {"d/../../C", true},
                                   {"d/../../..", false},
                                   {"d/f/", false},
                                   {"d/g", false},
                                   {"/C/d/f", false},
                                   {"", false},
                                   {"root/C/root/C", true},
                                   {"../../C/d/f", false},
                                   {"root/../C/d/f", false}};
  for (const auto& c : cases) {
    auto entries = base;
    // Appended last, after its parent C, to keep parents ahead of their children.
    entries.push_back(link("C/l", c.target));
    EXPECT_EQ(static_cast<bool>(check_links(entries)), c.ok) << c.target;
  }
}

TEST(InventoryParse, RefusesMalformedLists) {
  // Each text should fail for the reason it is named after. Modes are decimal: 493 is 0755, 509 is
  // 0775, 511 is 0777, 420 is 0644 and 422 is 0646. 4096 is 010000 in octal, one more than the
  // largest mode, 07777.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not json", "{"},
      {"first form, without the top folder's mode", R"({"format":1,"entries":[]})"},
      {"unknown format", R"({"format":3,"root_mode":493,"entries":[]})"},
      {"no top folder mode", R"({"format":2,"entries":[]})"},
      {"top folder mode as text", R"({"format":2,"root_mode":"493","entries":[]})"},
      {"top folder writable by others", R"({"format":2,"root_mode":511,"entries":[]})"},
      {"top folder writable by group", R"({"format":2,"root_mode":509,"entries":[]})"},
      {"no entries", R"({"format":2,"root_mode":493})"},
      {"parent path", R"({"format":2,"root_mode":493,"entries":[{"path":"..","type":"dir","mode":493}]})"},
      {"absolute path", R"({"format":2,"root_mode":493,"entries":[{"path":"/etc","type":"dir","mode":493}]})"},
      {"empty component", R"({"format":2,"root_mode":493,"entries":[{"path":"a//b","type":"dir","mode":493}]})"},
      {"dot component", R"({"format":2,"root_mode":493,"entries":[{"path":"a/./b","type":"dir","mode":493}]})"},
      {"twice",
       R"({"format":2,"root_mode":493,"entries":[{"path":"a","type":"dir","mode":493},{"path":"a","type":"dir","mode":493}]})"},
      {"child first",
       R"({"format":2,"root_mode":493,"entries":[{"path":"a/b","type":"dir","mode":493},{"path":"a","type":"dir","mode":493}]})"},
      {"inside a file",
       R"({"format":2,"root_mode":493,"entries":[{"path":"a","type":"link","target":"x"},{"path":"a/b","type":"dir","mode":493}]})"},
      {"mode too large", R"({"format":2,"root_mode":493,"entries":[{"path":"a","type":"dir","mode":4096}]})"},
      {"negative mode", R"({"format":2,"root_mode":493,"entries":[{"path":"a","type":"dir","mode":-1}]})"},
      {"folder writable by group", R"({"format":2,"root_mode":493,"entries":[{"path":"a","type":"dir","mode":509}]})"},
      {"file writable by others",
       R"({"format":2,"root_mode":493,"entries":[{"path":"a","type":"file","mode":422,"size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]})"},
      {"short digest",
       R"({"format":2,"root_mode":493,"entries":[{"path":"a","type":"file","mode":420,"size":1,"sha256":"ab"}]})"},
      {"unknown type", R"({"format":2,"root_mode":493,"entries":[{"path":"a","type":"fifo","mode":420}]})"},
      {"signature folder",
       R"({"format":2,"root_mode":493,"entries":[{"path":"Contents","type":"dir","mode":493},{"path":"Contents/_CodeSignature","type":"dir","mode":493}]})"},
  };
  // EXPECT rather than ASSERT, so one list wrongly accepted does not hide the others.
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_inventory(text)) << name;
  // The counterpart that must parse, showing that the lists above are not refused for their
  // general shape. 448 is 0700 and 365 is 0555: stricter modes than the usual ones are fine, for
  // the top folder too.
  auto ok = parse_inventory(
      R"({"format":2,"root_mode":448,"entries":[{"path":"a","type":"dir","mode":365},{"path":"a/f","type":"file","mode":420,"size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->root_mode, 0700u);
  EXPECT_EQ(ok->entries.size(), 2u);
}

// Whatever the build's file-creation mask, nothing the installer would copy is left open to
// other users: the signing tool refuses such a tree, and a signed list of one is refused too.
TEST_F(InventoryTest, NothingWritableByGroupOrOthersIsSignedOrAccepted) {
  // Covers the top folder, an inner folder and a file. 0775 adds write access for the group, 0757
  // for others; either alone is enough for refusal.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"top folder", [](const fs::path& b) { ::chmod(b.c_str(), 0775); }},
      {"folder", [](const fs::path& b) { ::chmod((b / "Contents/Resources").c_str(), 0757); }},
      {"file", [](const fs::path& b) { ::chmod((b / "Contents/MacOS/wj-desktop").c_str(), 0775); }},
  };
  const auto keys = keys_of(signer);
  for (const auto& [name, open_up] : cases) {
    SCOPED_TRACE(name);
    remove_tree(bundle);
    make_bundle(bundle);
    // Done before signing, unlike the tampering cases, so the signed list records the open mode.
    open_up(bundle);
    auto refused = sign_bundle(bundle, signer_of(signer));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("writable by group or others"), std::string::npos) << refused.error();
    // Now the list and the disk agree and the signature is valid, so only the rule against open
    // modes can refuse the bundle.
    sign_raw(bundle, signer);
    auto checked = check_bundle(bundle, keys.publisher_keys);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("writable by group or others"), std::string::npos) << checked.error();
  }
}

TEST_F(InventoryTest, SignatureFolderModesAreFixedWhateverTheMask) {
  make_bundle(bundle);
  // With this mask a new 0755 folder would come out as 0700 and a 0644 file as 0600. It is set
  // after make_bundle, so it affects only what signing creates. The mask belongs to the whole
  // process and is put back before the first ASSERT, which could otherwise return early and leave
  // it set for later tests.
  const mode_t old = ::umask(077);
  auto signed_ok = sign_bundle(bundle, signer_of(signer));
  ::umask(old);
  ASSERT_TRUE(signed_ok) << signed_ok.error();
  EXPECT_EQ(mode_of(bundle / "Contents/_CodeSignature"), 0755u);
  EXPECT_EQ(mode_of(bundle / "Contents/_CodeSignature/inventory.json"), 0644u);
  EXPECT_EQ(mode_of(bundle / "Contents/_CodeSignature/inventory.json.sig"), 0644u);
  // The check demands exactly these modes, so a bundle signed under a strict mask would be refused
  // if signing let the mask through.
  auto ok = check_bundle(bundle, keys_of(signer).publisher_keys);
  EXPECT_TRUE(ok) << ok.error();
}

// A bundle signed before the top folder's mode was signed lists no such mode: refused, however
// valid its signature.
TEST_F(InventoryTest, InventoryOfTheFirstFormIsRefused) {
  make_bundle(bundle);
  ASSERT_TRUE(sign_bundle(bundle, signer_of(signer)));
  auto text = read_file(bundle / "Contents/_CodeSignature/inventory.json");
  // Matches the writer's layout to the character, with its newline and one-space indent. If the
  // layout changes, the ASSERT below stops the test and prints the text.
  const auto at = text.find("\"format\": 2,\n \"root_mode\": 493,");
  ASSERT_NE(at, std::string::npos) << text;
  // Drops root_mode along with the format number, leaving valid JSON.
  text.replace(at, std::string("\"format\": 2,\n \"root_mode\": 493,").size(), "\"format\": 1,");
  // Signed again after the edit; otherwise the refusal would be about the signature and the format
  // would never be reached.
  write_signed_inventory(bundle, text, signer);
  auto checked = check_bundle(bundle, keys_of(signer).publisher_keys);
  ASSERT_FALSE(checked);
  // Compares the whole message, so a refusal over the absent root_mode would not pass for one over
  // the format.
  EXPECT_EQ(checked.error(), "unknown inventory format");
}

}  // namespace
