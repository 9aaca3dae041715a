#pragma once

#include "test_keys.hpp"
#include "wj_desktop/setup/bundle.hpp"
#include "wj_desktop/setup/install.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace setup_test {

namespace fs = std::filesystem;

// A private folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for a scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const fs::path& path);
unsigned mode_of(const fs::path& path);  // permission bits, links not followed

// A small bundle with a client program, nested folders (one read-only), and framework-style links;
// folders 0755 (the read-only one 0555) whatever the file-creation mask.
void make_bundle(const fs::path& bundle, const std::string& client = "#!/bin/sh\nexit 0\n");

// Sets a file's size with ftruncate: growing leaves a hole, so even a huge file takes no space.
void set_size(const fs::path& path, std::uint64_t size);

// Bytes this process has read through read(2) and its kin so far (/proc/self/io "rchar").
std::uint64_t bytes_read_so_far();

// Notes, through inotify, which files below a tree are read; folders are watched when the
// watch starts, `skip` (relative) and what it holds are not watched.
class ReadWatch {
 public:
  explicit ReadWatch(const fs::path& tree, const std::string& skip = {});
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  // Names of the files read since the last call (with their folder, relative to the tree);
  // "(overflow)" when the kernel dropped events, which only a flood of reads causes.
  std::vector<std::string> files_read();

 private:
  int fd_ = -1;
  std::map<int, std::string> folders_;
};

// Writes an inventory text and its signature into the bundle, with the modes the check demands.
void write_signed_inventory(const fs::path& bundle, const std::string& text,
                            const wj_release::testing::TestSigner& signer);

wj_desktop::setup::SignFn signer_of(const wj_release::testing::TestSigner& signer);
wj_desktop::setup::SetupKeys keys_of(const wj_release::testing::TestSigner& signer);

// An installer bundle at <root>/Setup.app with a signed Tavrin.app in its resources; returns the
// program path of the installer inside it.
fs::path make_setup_bundle(const fs::path& root, const wj_release::testing::TestSigner& signer,
                           const std::string& client = "#!/bin/sh\nexit 0\n");

// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> names_in(const fs::path& dir);

struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
};
// Runs a program with extra environment settings and collects its standard output; without
// capture the program writes to the test's own output (a child it leaves behind cannot hold
// the pipe open then).
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              bool capture = true);

}  // namespace setup_test
