/*
 * Runs the installer against real signed bundles in a temporary folder, with HOME pointed into it,
 * and checks both the reported outcome and what is left on disk. An installation checks the
 * carried bundle (0.1), copies it into a private .tmp folder inside Applications (0.32), checks
 * that copy (0.63) and then renames it into place (0.88). The last progress seen therefore tells
 * which step a failure came from. Hooks called per checked or copied entry let the tests change
 * files, request a stop or start a second installation in the middle of a step. The closing table
 * drives the rename step alone, with failures injected.
 */
#include "setup_support.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stop_token>

using namespace setup_test;
using namespace wj_desktop::setup;
using wj_release::testing::TestSigner;

namespace {

// Each test gets its own folder, signing key and HOME, so nothing reaches the Applications folder
// of the user running the tests.
class InstallTest : public ::testing::Test {
 protected:
  // The order of these members matters, because they are initialised from top to bottom: home
  // needs dir, target needs apps, and env takes a pointer into home. They are destroyed in
  // reverse, so env goes while home and dir still exist.
  TempDir dir;
  TestSigner signer;
  fs::path home = dir.path() / "users/home";  // made by the first installation
  fs::path apps = home / "Applications";
  fs::path target = apps / "Tavrin.app";
  ScopedEnv env{"HOME", home.c_str()};
  Progress progress{std::chrono::milliseconds(0)};

  // Only the publisher keys are filled in. Tests that need a hook or a stop token set it on their
  // own copy of the result.
  InstallOptions options() const { return InstallOptions{keys_of(signer), {}, {}, {}}; }

  // Returns the path of the setup program, not of its bundle. The carried application lies at
  // parent_path().parent_path() / "Resources/Tavrin.app", which is how the tests reach it to
  // tamper with it. A test that needs two installers gives them different names and client
  // scripts, so that the installed one can be told by its text.
  fs::path setup_bundle(const std::string& name, const std::string& client = "#!/bin/sh\nexit 0\n") {
    return make_setup_bundle(dir.path() / name, signer, client);
  }

  // Progress keeps its last values after a failure, so this pins the step that was running when
  // the installation ended.
  void expect_at(float fraction, const char* caption) {
    const auto seen = progress.get();
    EXPECT_FLOAT_EQ(seen.fraction, fraction);
    EXPECT_EQ(seen.caption, caption);
  }
};

// The whole path without disturbance: both home and Applications are missing at the start and have
// to be created on the way.
TEST_F(InstallTest, FirstInstallCreatesTheFolderAndTheBundle) {
  const auto program = setup_bundle("one");
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the new Applications folder is expected at 0777 & ~022 = 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto ok = platform::install_from(program, progress, options());
  ASSERT_TRUE(ok) << ok.error().text << " / " << ok.error().detail;
  expect_at(0.88f, kCaptionFinish);
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
  EXPECT_EQ(mode_of(apps), 0777u & ~mask);
  EXPECT_TRUE(check_bundle(target, keys_of(signer).publisher_keys));
  // A read-only folder has to end up at 0555 although files may have to be written into it first,
  // so its final mode cannot be in force from the start of the copy.
  EXPECT_EQ(mode_of(target / "Contents/Resources/ro"), 0555u);
  EXPECT_TRUE(fs::is_symlink(target / "Contents/Frameworks/Lib.framework/lib"));
  // The source is only read.
  EXPECT_TRUE(check_bundle(program.parent_path().parent_path() / "Resources/Tavrin.app",
                           keys_of(signer).publisher_keys));
}

TEST_F(InstallTest, ReinstallReplacesTheOlderCopyAndLeavesNothingBehind) {
  ASSERT_TRUE(platform::install_from(setup_bundle("one", "#!/bin/sh\necho 1\n"), progress, options()));
  // A file the inventory does not list. It has to go with the old copy, since a merge of new files
  // into the old folder would keep it and the check at the end would refuse the bundle.
  write_file(target / "Contents/Resources/left-by-user", "x");
  auto ok = platform::install_from(setup_bundle("two", "#!/bin/sh\necho 2\n"), progress, options());
  ASSERT_TRUE(ok) << ok.error().text << " / " << ok.error().detail;
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
  EXPECT_EQ(read_file(target / "Contents/MacOS/wj-desktop"), "#!/bin/sh\necho 2\n");
  EXPECT_FALSE(fs::exists(target / "Contents/Resources/left-by-user"));
  EXPECT_TRUE(check_bundle(target, keys_of(signer).publisher_keys));
}

// Every case damages the carried bundle in one way and must fail in the first check, before
// anything is created under HOME. The cases cover content, the set of entries, links, modes and
// the form of the inventory.
TEST_F(InstallTest, TamperedSourceFailsAtTheFirstCheckAndCreatesNothing) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"changed byte",
       [](const fs::path& b) { write_file(b / "Contents/MacOS/wj-desktop", "#!/bin/sh\nexit 1\n", 0755); }},
      {"extra file", [](const fs::path& b) { write_file(b / "Contents/MacOS/helper", "x", 0755); }},
      {"missing file", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); }},
      {"link out of the bundle",
       [](const fs::path& b) {
         // From Contents/Frameworks/Lib.framework three steps up reach the top of the bundle, and
         // five reach the folder that holds Resources, so the link leaves the bundle.
         fs::remove(b / "Contents/Frameworks/Lib.framework/lib");
         fs::create_symlink("../../../../../outside", b / "Contents/Frameworks/Lib.framework/lib");
       }},
      {"no source bundle", [](const fs::path& b) { remove_tree(b); }},
      {"top folder opened to others", [](const fs::path& b) { ::chmod(b.c_str(), 0777); }},
      {"signature folder opened to others",
       [](const fs::path& b) { ::chmod((b / "Contents/_CodeSignature").c_str(), 0777); }},
      {"inventory writable by others",
       [](const fs::path& b) { ::chmod((b / "Contents/_CodeSignature/inventory.json").c_str(), 0666); }},
      {"unlisted huge file",
       [](const fs::path& b) {
         write_file(b / "Contents/Resources/huge", "");
         // Sparse, 20 GiB in length, so a check that hashed unlisted files would make this case
         // very slow.
         set_size(b / "Contents/Resources/huge", 20ull << 30);
       }},
      {"inventory of the first form, validly signed",
       [this](const fs::path& b) {
         // The signature is made anew over the changed text, so it matches and the refusal has to
         // come from the inventory's form. The older form has no root_mode, the mode of the top
         // folder; 493 is 0755 in decimal.
         auto text = read_file(b / "Contents/_CodeSignature/inventory.json");
         const std::string now = "\"format\": 2,\n \"root_mode\": 493,";
         // A failed assertion leaves only this lambda, not the test, but it is still recorded.
         // Without it, a change in how the inventory is written would make replace throw for a
         // position out of range.
         ASSERT_NE(text.find(now), std::string::npos);
         text.replace(text.find(now), now.size(), "\"format\": 1,");
         write_signed_inventory(b, text, signer);
       }},
  };
  // Gives each case a fresh bundle, t0, t1 and so on, so the damage of one case does not carry
  // over to the next.
  int n = 0;
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    const auto program = setup_bundle("t" + std::to_string(n++));
    change(program.parent_path().parent_path() / "Resources/Tavrin.app");
    auto failed = platform::install_from(program, progress, options());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, kTextBadSignature);
    expect_at(0.1f, kCaptionVerifySource);
    // Not even the home folder may appear, as the target side is first touched after the source
    // has passed.
    EXPECT_FALSE(fs::exists(home));
  }
}

// The bundle is properly signed, but default options carry no key to check it against. An empty
// key list has to mean that nothing is accepted, not that the check is skipped.
TEST_F(InstallTest, BuildWithoutKeysRefusesEveryBundle) {
  auto failed = platform::install_from(setup_bundle("one"), progress, InstallOptions{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, kTextBadSignature);
  EXPECT_FALSE(fs::exists(home));
}

// What stands at the target is replaced only if it looks like an installation: a real folder whose
// Contents/MacOS/wj-desktop leads to a file. Each case breaks one part of that. The source is
// valid here, so the refusal comes after its check but before the copy step is reported, and the
// progress still shows 0.1.
TEST_F(InstallTest, SomethingElseAtTheTargetIsRefusedAndUntouched) {
  TempDir elsewhere;
  const auto valid = elsewhere.path() / "Tavrin.app";
  make_bundle(valid);
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"link to a valid installation", [&] { fs::create_symlink(valid, target); }},
      {"folder without the client", [&] { write_file(target / "Contents/Info.plist", "mine"); }},
      {"client is a folder", [&] { fs::create_directories(target / "Contents/MacOS/wj-desktop"); }},
      {"a plain file", [&] { write_file(target, "my notes"); }},
  };
  const auto program = setup_bundle("one");
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from an empty Applications folder, so the scan before and after covers just
    // the object made here.
    remove_tree(apps);
    fs::create_directories(apps);
    make();
    auto before = scan_bundle(apps);
    ASSERT_TRUE(before);
    auto failed = platform::install_from(program, progress, options());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, kTextTargetTaken);
    expect_at(0.1f, kCaptionVerifySource);
    auto after = scan_bundle(apps);
    ASSERT_TRUE(after);
    EXPECT_EQ(*before, *after) << "the object at the target and the folder stay as they were";
  }
}

// The counterpart of the refused targets: the client is a link, but it resolves to a file within
// the bundle, so the folder still counts as an earlier installation and is replaced as a whole.
TEST_F(InstallTest, EarlierInstallationWithLinkedClientIsReplaced) {
  make_bundle(target);
  fs::remove(target / "Contents/MacOS/wj-desktop");
  write_file(target / "Contents/MacOS/real", "x", 0755);
  fs::create_symlink("real", target / "Contents/MacOS/wj-desktop");
  ASSERT_TRUE(platform::install_from(setup_bundle("one"), progress, options()));
  EXPECT_FALSE(fs::is_symlink(target / "Contents/MacOS/wj-desktop"));
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
}

// Unlike a link to an existing bundle, a link that leads nowhere is not refused up front. The
// installation runs up to the final rename, where moving a folder onto something that is not a
// folder gives ENOTDIR, 20. The link must survive and the temporary folder must be gone.
TEST_F(InstallTest, DanglingLinkAtTheTargetFailsWhenMovingIntoPlace) {
  fs::create_directories(apps);
  fs::create_symlink("gone.app", target);
  auto failed = platform::install_from(setup_bundle("one"), progress, options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Not a directory (os error 20)");
  expect_at(0.88f, kCaptionFinish);
  EXPECT_EQ(fs::read_symlink(target), "gone.app");
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
}

// The source passes its check, and creating the folder then fails before the copy step is
// reported, so the progress stays at 0.1. The user's file must not be removed to make room.
TEST_F(InstallTest, ApplicationsFolderThatCannotBeMade) {
  write_file(home / "Applications", "a file where the folder should be");
  auto failed = platform::install_from(setup_bundle("one"), progress, options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Not a directory (os error 20)");
  expect_at(0.1f, kCaptionVerifySource);
  EXPECT_EQ(read_file(home / "Applications"), "a file where the folder should be");
}

TEST_F(InstallTest, TemporaryFolderThatCannotBeMadeNamesItsPath) {
  // An Applications folder whose path leaves no room for the temporary folder's name.
  fs::path deep = dir.path();
  while (deep.string().size() < 4000) deep /= std::string(200, 'd');
  // Fills the path up to exactly 4090 characters. If deep has 4020, the last name gets 4090 - 4020
  // - 1 - 13 = 56, making deep 4077, and "/Applications" adds 13. The folder itself still fits
  // under Linux's limit of 4096, but "/.tmp" and six characters add 11 and make 4101.
  deep /= std::string(4090 - deep.string().size() - 1 - std::string("/Applications").size(), 'h');
  const auto long_apps = deep / "Applications";
  ASSERT_EQ(long_apps.string().size(), 4090u);
  ScopedEnv long_home("HOME", deep.c_str());
  auto failed = platform::install_from(setup_bundle("one"), progress, options());
  ASSERT_FALSE(failed);
  const std::string prefix = "File name too long (os error 36) at path \"" + long_apps.string() + "/.tmp";
  EXPECT_TRUE(failed.error().text.starts_with(prefix)) << failed.error().text;
  EXPECT_TRUE(failed.error().text.ends_with("\"")) << failed.error().text;
  // Behind the prefix come the six random characters of the name and the closing quote, 7 in all.
  EXPECT_EQ(failed.error().text.size(), prefix.size() + 7);
  EXPECT_TRUE(fs::is_directory(long_apps)) << "the Applications folder stays";
}

// The source is found two levels above the program, so a path without two levels is refused before
// any step is reported; progress is still at its initial 0 and empty caption.
TEST_F(InstallTest, ProgramPathWithTooFewComponents) {
  for (const char* path : {"/wj-setup", "wj-setup", "/"}) {
    auto failed = platform::install_from(path, progress, options());
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().text, kTextNotFromApp) << path;
  }
  expect_at(0.0f, "");
  // Two levels are enough: the source is looked for, and missing.
  auto failed = platform::install_from("/a/wj-setup", progress, options());
  // For "/a/wj-setup" two levels up is "/", so the source is /Resources/Tavrin.app. A missing
  // source is reported to the user like a bad signature, and only the detail names the path.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, kTextBadSignature);
  EXPECT_NE(failed.error().detail.find("/Resources/Tavrin.app"), std::string::npos);
}

TEST_F(InstallTest, TemporaryFolderIsPrivateWhileTheCopyIsMade) {
  auto opts = options();
  std::vector<unsigned> modes;
  fs::path temp;
  // Called while the copy is under way, the one time the temporary folder can be seen from outside
  // the installer.
  opts.on_entry_copied = [&](const fs::path&) {
    for (const auto& name : names_in(apps))
      if (name.starts_with(".tmp")) {
        temp = apps / name;
        modes.push_back(mode_of(temp));
      }
  };
  ASSERT_TRUE(platform::install_from(setup_bundle("one"), progress, opts));
  // Without this the loop below would pass with no mode recorded at all.
  ASSERT_FALSE(modes.empty());
  for (unsigned m : modes) EXPECT_EQ(m, 0700u);
  const auto name = temp.filename().string();
  // ".tmp" and six letters or digits make 10, and the search starts at 4 to skip the prefix. The
  // cleanup of stale folders goes by the same pattern, so the two have to change together.
  ASSERT_EQ(name.size(), 10u);
  EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 4),
            std::string::npos);
  EXPECT_FALSE(fs::exists(temp));
}

// Makes the copy collide with files already in its way, and expects the partial copy to go while
// the earlier installation keeps working.
TEST_F(InstallTest, FailedCopyRemovesThePartialCopyAndKeepsTheOlderInstallation) {
  ASSERT_TRUE(platform::install_from(setup_bundle("one", "#!/bin/sh\necho old\n"), progress, options()));
  const auto program = setup_bundle("two");
  const auto source = program.parent_path().parent_path() / "Resources/Tavrin.app";
  auto opts = options();
  // After the first entry, block every entry of the source not yet copied.
  opts.on_entry_copied = [&](const fs::path& rel) {
    // The temporary name is random, so the staged bundle has to be looked up; an empty path comes
    // back if there is none.
    const auto staged_root = [&] {
      for (const auto& name : names_in(apps))
        if (name.starts_with(".tmp")) return apps / name / "Tavrin.app";
      return fs::path();
    }();
    const auto parent = rel.parent_path();
    // Puts a file in the place of every sibling that is still to be copied. The next of them then
    // meets an existing name, and the copy must fail with "File exists" instead of overwriting it.
    // symlink_status looks at a link itself, so a copied link counts as present wherever it leads.
    for (const auto& name : names_in(source / parent))
      if (!fs::exists(fs::symlink_status(staged_root / parent / name)))
        write_file(staged_root / parent / name, "blocker");
  };
  auto failed = platform::install_from(program, progress, opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, kTextCopyFailed);
  EXPECT_NE(failed.error().detail.find("File exists"), std::string::npos) << failed.error().detail;
  expect_at(0.32f, kCaptionCopy);
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
  EXPECT_EQ(read_file(target / "Contents/MacOS/wj-desktop"), "#!/bin/sh\necho old\n");
}

// The first check covers only the source. This changes a file after it was copied, so only the
// second check, at 0.63, can catch it before the swap.
TEST_F(InstallTest, StagedCopyIsCheckedAgain) {
  ASSERT_TRUE(platform::install_from(setup_bundle("one", "#!/bin/sh\necho old\n"), progress, options()));
  auto opts = options();
  // Something changes the staged copy behind the installer's back.
  opts.on_entry_copied = [&](const fs::path& rel) {
    if (rel != "Contents/Info.plist") return;
    for (const auto& name : names_in(apps))
      if (name.starts_with(".tmp"))
        write_file(apps / name / "Tavrin.app/Contents/Info.plist", "<plist>evil</plist>\n");
  };
  auto failed = platform::install_from(setup_bundle("two"), progress, opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, kTextBadSignature);
  EXPECT_NE(failed.error().detail.find("Contents/Info.plist"), std::string::npos);
  expect_at(0.63f, kCaptionVerifyCopy);
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
  EXPECT_EQ(read_file(target / "Contents/MacOS/wj-desktop"), "#!/bin/sh\necho old\n");
}

// A relative or empty HOME would make the target depend on the working directory, so the folder
// from the user database is used instead. Once both scopes end, the fixture's HOME is in force
// again.
TEST_F(InstallTest, RelativeHomeCountsAsUnset) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  {
    ScopedEnv relative("HOME", "relative/home");
    EXPECT_EQ(home_folder(), fs::path(pw->pw_dir));
  }
  {
    ScopedEnv empty("HOME", "");
    EXPECT_EQ(home_folder(), fs::path(pw->pw_dir));
  }
  auto apps_folder = platform::folder();
  ASSERT_TRUE(apps_folder);
  EXPECT_EQ(*apps_folder, apps);
}

// run_installation finds the program's path by itself and passes on only the text for the user, so
// the error is compared directly and has no detail.
TEST_F(InstallTest, BackgroundTaskOfTheRunningProgram) {
  // This test program sits in no installer bundle: the carried bundle is missing.
  auto failed = run_installation(progress, options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kTextBadSignature);
  expect_at(0.1f, kCaptionVerifySource);
}

// A source opened to others at the top installed a world-writable bundle before its mode was
// signed; whatever the installer's file-creation mask, nothing installed is open to others now.
TEST_F(InstallTest, InstalledBundleIsNeverWritableByGroupOrOthers) {
  const auto program = setup_bundle("one");
  // With a mask of 0 the system takes no permission bits away, so the modes have to come from the
  // installer itself. The mask belongs to the whole process and is put back before the first
  // assertion that could leave the test.
  const mode_t mask = ::umask(0);
  auto ok = platform::install_from(program, progress, options());
  ::umask(mask);
  ASSERT_TRUE(ok) << ok.error().text << " / " << ok.error().detail;
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(mode_of(target / "Contents/_CodeSignature"), 0755u);
  EXPECT_EQ(mode_of(target / "Contents/_CodeSignature/inventory.json"), 0644u);
  int seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    // Links are skipped because Linux reports their own mode as 0777, which says nothing about
    // access.
    if (e.is_symlink()) continue;
    EXPECT_EQ(mode_of(e.path()) & 022, 0u) << e.path();
    ++seen;
  }
  // Guards against a walk that found next to nothing and so proved nothing.
  EXPECT_GT(seen, 10);
}

// A file of the source that grows after the check: only its listed size reaches the copy, and
// the installation goes through with exactly what was signed.
TEST_F(InstallTest, ASourceFileGrowingDuringTheCopyIsInstalledAtItsListedSize) {
  const auto program = setup_bundle("one");
  const auto grows = program.parent_path().parent_path() / "Resources/Tavrin.app/Contents/Resources/b.txt";
  auto opts = options();
  int grown = 0;
  opts.on_entry_copied = [&](const fs::path& rel) {
    // Copied in the listed order: the client program comes before the resources.
    if (rel != "Contents/MacOS/wj-desktop") return;
    // Grows the source from 100000 to 67208864 bytes after its check and before its turn in the
    // copy. Copying to the end of the file would bring in 64 MiB of zeros, and the second check
    // would then refuse the copy.
    set_size(grows, 100000 + (64 << 20));
    ++grown;
  };
  auto ok = platform::install_from(program, progress, opts);
  // Shows that the hook did fire; otherwise the file would have stayed as it was and the test
  // would pass for nothing.
  ASSERT_EQ(grown, 1);
  ASSERT_TRUE(ok) << ok.error().text << " / " << ok.error().detail;
  EXPECT_EQ(fs::file_size(target / "Contents/Resources/b.txt"), 100000u);
  EXPECT_EQ(read_file(target / "Contents/Resources/b.txt"), std::string(100000, 'b'));
  EXPECT_TRUE(check_bundle(target, keys_of(signer).publisher_keys));
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
}

// A quit during either check or the copy: the walk ends at once, the temporary folder goes, and
// an earlier installation stays as it was.
TEST_F(InstallTest, AStopBeforeTheSwapEndsTheInstallationAndRemovesItsTemporaryFolder) {
  // One step to interrupt, with the progress expected at the end. copying selects the hook, as the
  // copy and the two checks report through different ones.
  struct Case {
    const char* name;
    const char* caption;
    float fraction;
    bool copying;
  };
  const std::vector<Case> cases = {
      {"check of the source", kCaptionVerifySource, 0.1f, false},
      {"copy", kCaptionCopy, 0.32f, true},
      {"check of the copy", kCaptionVerifyCopy, 0.63f, false},
  };
  ASSERT_TRUE(platform::install_from(setup_bundle("one", "#!/bin/sh\necho old\n"), progress, options()));
  const auto program = setup_bundle("two");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    auto opts = options();
    opts.stop = stop.get_token();
    int after_stop = 0;
    bool temp_existed = false;
    // Requests the stop at the first entry of the wanted step and counts any call that still comes
    // after it. The count must stay 0: the walk has to look at the token before it goes on to
    // another entry.
    auto hook = [&](const fs::path&) {
      if (stop.stop_requested()) {
        ++after_stop;
        return;
      }
      // Both checks call the same hook, so the caption tells them apart; without this the third
      // case would stop in the check of the source.
      if (progress.get().caption != c.caption) return;
      for (const auto& name : names_in(apps)) temp_existed |= name.starts_with(".tmp");
      stop.request_stop();
    };
    (c.copying ? opts.on_entry_copied : opts.on_file_checked) = hook;
    auto failed = platform::install_from(program, progress, opts);
    ASSERT_TRUE(stop.stop_requested()) << "the hook never saw the step";
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, kTextStopped);
    expect_at(c.fraction, c.caption);
    EXPECT_EQ(after_stop, 0) << "the walk went on after the stop";
    // The temporary folder does not exist yet during the check of the source, at 0.1, but does in
    // the two later steps, at 0.32 and 0.63. Its absence at the end thus means removal only for
    // those two.
    EXPECT_EQ(temp_existed, c.fraction > 0.2f);
    EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
    EXPECT_EQ(read_file(target / "Contents/MacOS/wj-desktop"), "#!/bin/sh\necho old\n");
  }
}

// Temporary folders that killed installations left are removed by the next one; anything the
// installer cannot tell is its own, or that holds an older installation, stays untouched.
TEST_F(InstallTest, StaleTemporaryFoldersOfKilledInstallationsAreRemovedAndNothingElse) {
  ASSERT_TRUE(platform::install_from(setup_bundle("one"), progress, options()));
  TempDir elsewhere;
  write_file(elsewhere.path() / "Tavrin.app/Contents/keep", "keep");
  // The mode is set separately because the process's mask may narrow the one given at creation.
  // The default of 0700 is what the installer uses, so a test folder differs from a stale one only
  // where a case says so.
  auto folder = [&](const char* name, unsigned mode = 0700) {
    const auto p = apps / name;
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  // Left by killed installations.
  const auto killed = folder(".tmpAb3dE9");
  make_bundle(killed / "Tavrin.app");
  // Both links lead out of the folder to be removed. The removal must delete the links and not
  // follow them, which the file "keep" proves at the end.
  fs::create_symlink(elsewhere.path() / "Tavrin.app/Contents/keep", killed / "Tavrin.app/Contents/out");
  fs::create_symlink(elsewhere.path(), killed / "Tavrin.app/Contents/Resources/ro/outside");
  folder(".tmpZZZZZZ");  // killed before its copy began
  // Not provably stale, or not ours.
  std::vector<std::string> kept;
  // Previous.app is where the swap puts the older installation, and it stays there if it could not
  // be put back. Such a folder may hold the user's only working copy, so it must not be cleaned
  // up.
  const auto older = folder(".tmpCCCCCC");
  write_file(older / "Previous.app/Contents/MacOS/wj-desktop", "older");
  write_file(older / "Tavrin.app/Contents/MacOS/wj-desktop", "new");
  kept.push_back(".tmpCCCCCC");
  // The name fits the pattern, so only its being a link protects it. The same holds for the next
  // entries: one has the wrong mode, one holds a file that is not the installer's.
  fs::create_symlink(elsewhere.path(), apps / ".tmpLinkEd");
  kept.push_back(".tmpLinkEd");
  folder(".tmpOpen00", 0755);
  kept.push_back(".tmpOpen00");
  write_file(folder(".tmpNotes0") / "notes.txt", "mine");
  kept.push_back(".tmpNotes0");
  // Too short, too long, a character outside letters and digits, wrong case and a wrong first
  // character, each in a folder that would otherwise count as stale.
  for (const char* name : {".tmpShort", ".tmpLonger00", ".tmpAb-dE9", ".TMPAb3dE9", "xtmpAb3dE9"}) {
    folder(name);
    kept.push_back(name);
  }
  write_file(apps / ".tmpFile00", "a file");
  kept.push_back(".tmpFile00");
  // One that a running installation holds.
  const auto running = folder(".tmpRunnin");
  // A flock lock belongs to this open descriptor, so it also holds against the installer in the
  // same process, which has to open the folder anew. It must stay open until the installation is
  // over.
  const int lock = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  kept.push_back(".tmpRunnin");
  // Only root can give a folder to another user, so the case of a foreign owner is left out
  // otherwise.
  if (::geteuid() == 0) {
    const auto foreign = folder(".tmpOther0");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(".tmpOther0");
  }

  auto ok = platform::install_from(setup_bundle("two"), progress, options());
  ::close(lock);
  ASSERT_TRUE(ok) << ok.error().text << " / " << ok.error().detail;
  kept.push_back("Tavrin.app");
  // names_in is compared as a sorted list, so the expected names are sorted too.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(apps), kept);
  EXPECT_EQ(read_file(elsewhere.path() / "Tavrin.app/Contents/keep"), "keep");
  // A kept folder stays whole: the older installation and the new copy beside it.
  EXPECT_EQ(read_file(older / "Previous.app/Contents/MacOS/wj-desktop"), "older");
  EXPECT_EQ(read_file(older / "Tavrin.app/Contents/MacOS/wj-desktop"), "new");
  EXPECT_EQ(read_file(apps / ".tmpNotes0/notes.txt"), "mine");
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"Tavrin.app"});
}

// A second installer that starts while the first is copying takes the first one's temporary
// folder for no stale one: both installations go through, the later swap wins.
TEST_F(InstallTest, ASecondInstallerLeavesARunningOnesTemporaryFolderAlone) {
  const auto first = setup_bundle("one", "#!/bin/sh\necho 1\n");
  const auto second = setup_bundle("two", "#!/bin/sh\necho 2\n");
  auto opts = options();
  // Counts only the calls for the client program, and the second installation starts at the first.
  // Its options carry no hook, so it does not start a third.
  int calls = 0;
  // Starts out holding success, so the assertion on calls has to come first to show that a real
  // result was stored.
  tl::expected<void, Failure> inner;
  opts.on_entry_copied = [&](const fs::path& rel) {
    if (rel != "Contents/MacOS/wj-desktop" || calls++ > 0) return;
    Progress other{std::chrono::milliseconds(0)};
    inner = platform::install_from(second, other, options());
  };
  auto outer = platform::install_from(first, progress, opts);
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(inner) << inner.error().text << " / " << inner.error().detail;
  ASSERT_TRUE(outer) << outer.error().text << " / " << outer.error().detail;
  // The inner installation has finished its swap while the outer one is still copying, so the
  // outer one replaces "echo 2" with its own "echo 1".
  EXPECT_EQ(read_file(target / "Contents/MacOS/wj-desktop"), "#!/bin/sh\necho 1\n");
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
}

// The swap with renames that fail on purpose: which call fails, and with which error.
struct SwapCase {
  const char* name;
  bool older;      // an earlier installation at the target
  // With an older installation, call 1 moves it aside, call 2 places the copy and call 3 puts the
  // older one back after a failure. With nothing at the target, call 1 already places the copy.
  int fail_call;   // 1-based rename call that fails; 0 for none
  int fail_call2;  // a second failing call
  SwapEnd end;
  const char* text;       // with {temp} for the temporary folder
  const char* at_target;  // "new", "old" or "" for nothing
};

TEST(Swap, RenamesAndWhatTheyLeave) {
  const std::vector<SwapCase> cases = {
      {"first install", false, 0, 0, SwapEnd::Done, "", "new"},
      {"replace", true, 0, 0, SwapEnd::Done, "", "new"},
      {"older cannot be moved aside", true, 1, 0, SwapEnd::Failed, "Invalid cross-device link (os error 18)",
       "old"},
      {"copy cannot be placed, nothing older", false, 1, 0, SwapEnd::Failed,
       "Invalid cross-device link (os error 18)", ""},
      {"copy cannot be placed, older put back", true, 2, 0, SwapEnd::Failed,
       "Invalid cross-device link (os error 18)", "old"},
      {"older cannot be put back", true, 2, 3, SwapEnd::FailedKeepTemp,
       "Предыдущая копия сохранена в {temp}. Device or resource busy (os error 16)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto temp = dir.path() / ".tmpAbC123";
    // Staged and previous lie inside the temporary folder and the target beside it, as in a real
    // installation, so the renames that are let through stay within one file system.
    const SwapPaths paths{temp, temp / "Tavrin.app", temp / "Previous.app", dir.path() / "Tavrin.app"};
    write_file(paths.staged / "Contents/MacOS/wj-desktop", "new");
    if (c.older) write_file(paths.target / "Contents/MacOS/wj-desktop", "old");
    int calls = 0;
    auto rename_fn = [&](const char* a, const char* b) {
      ++calls;
      if (calls == c.fail_call) {
        // The two injected errors differ so that the message shows which call it reports: 18 for
        // the first failure and 16 for the second. If putting back fails too, the text carries 16
        // and the path of the kept folder.
        errno = EXDEV;
        return -1;
      }
      if (calls == c.fail_call2) {
        errno = EBUSY;
        return -1;
      }
      return ::rename(a, b);
    };
    Failure failure;
    EXPECT_EQ(swap_into_place(paths, rename_fn, failure), c.end);
    std::string text = c.text;
    if (const auto at = text.find("{temp}"); at != std::string::npos) text.replace(at, 6, temp.string());
    EXPECT_EQ(failure.text, text);
    const auto client = paths.target / "Contents/MacOS/wj-desktop";
    // A missing client reads as empty text, which matches the "" of the cases that leave nothing
    // at the target.
    EXPECT_EQ(fs::exists(client) ? read_file(client) : std::string(), c.at_target);
    // When the older copy cannot be put back, the temporary folder is the only place where either
    // copy exists, so both must still be whole in it.
    if (c.end == SwapEnd::FailedKeepTemp) {
      EXPECT_EQ(read_file(paths.previous / "Contents/MacOS/wj-desktop"), "old");
      EXPECT_EQ(read_file(paths.staged / "Contents/MacOS/wj-desktop"), "new");
    }
  }
}

}  // namespace
