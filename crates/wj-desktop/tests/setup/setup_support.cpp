#include "setup_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace setup_test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "wj-setup-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  wj_desktop::setup::remove_tree(path_);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void write_file(const fs::path& path, const std::string& content, unsigned mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void make_bundle(const fs::path& b, const std::string& client) {
  write_file(b / "Contents/MacOS/wj-desktop", client, 0755);
  write_file(b / "Contents/Info.plist", "<plist>Tavrin</plist>\n");
  write_file(b / "Contents/Resources/a.txt", "alpha\n");
  write_file(b / "Contents/Resources/b.txt", std::string(100000, 'b'));
  write_file(b / "Contents/Resources/empty", "");
  write_file(b / "Contents/Resources/ro/c.txt", "read only\n", 0444);
  ::chmod((b / "Contents/Resources/ro").c_str(), 0555);
  const auto fw = b / "Contents/Frameworks/Lib.framework";
  write_file(fw / "Versions/A/lib", "library\n", 0755);
  fs::create_symlink("A", fw / "Versions/Current");
  fs::create_symlink("Versions/Current/lib", fw / "lib");
  ::chmod(b.c_str(), 0755);
  for (const auto& e : fs::recursive_directory_iterator(b))
    if (!e.is_symlink() && e.is_directory() && e.path().filename() != "ro")
      ::chmod(e.path().c_str(), 0755);
}

void set_size(const fs::path& path, std::uint64_t size) {
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0)
    throw std::runtime_error("truncate failed: " + path.string());
}

std::uint64_t bytes_read_so_far() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  throw std::runtime_error("no rchar in /proc/self/io");
}

ReadWatch::ReadWatch(const fs::path& tree, const std::string& skip) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
  auto add = [&](const fs::path& dir, const std::string& rel) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_ACCESS | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) throw std::runtime_error("inotify_add_watch failed: " + dir.string());
    folders_[wd] = rel;
  };
  add(tree, "");
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_directory()) continue;
    const auto rel = fs::relative(it->path(), tree).string();
    if (!skip.empty() && (rel == skip || rel.starts_with(skip + "/"))) {
      it.disable_recursion_pending();
      continue;
    }
    add(it->path(), rel);
  }
}

ReadWatch::~ReadWatch() {
  ::close(fd_);
}

std::vector<std::string> ReadWatch::files_read() {
  std::vector<std::string> out;
  alignas(inotify_event) char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        out.emplace_back("(overflow)");
        continue;
      }
      // A folder's own listing is no file read.
      if (ev->len == 0 || (ev->mask & IN_ISDIR)) continue;
      const auto& dir = folders_[ev->wd];
      out.push_back(dir.empty() ? std::string(ev->name) : dir + "/" + ev->name);
    }
  }
  return out;
}

void write_signed_inventory(const fs::path& bundle, const std::string& text,
                            const wj_release::testing::TestSigner& signer) {
  const auto folder = bundle / std::string(wj_desktop::setup::kSignatureFolder);
  wj_desktop::setup::remove_tree(folder);
  write_file(folder / std::string(wj_desktop::setup::kInventoryName), text, 0644);
  write_file(folder / std::string(wj_desktop::setup::kSignatureName), signer.sign_base64(text) + "\n", 0644);
  ::chmod(folder.c_str(), 0755);
}

wj_desktop::setup::SignFn signer_of(const wj_release::testing::TestSigner& signer) {
  return [&signer](std::string_view message) { return signer.sign(message); };
}

wj_desktop::setup::SetupKeys keys_of(const wj_release::testing::TestSigner& signer) {
  auto key = wj_release::parse_public_key(signer.public_key_base64());
  if (!key) throw std::runtime_error("test key refused");
  return wj_desktop::setup::SetupKeys{{*key}};
}

fs::path make_setup_bundle(const fs::path& root, const wj_release::testing::TestSigner& signer,
                           const std::string& client) {
  const auto app = root / "Setup.app";
  const auto program = app / "Contents/MacOS/wj-setup";
  write_file(program, "installer\n", 0755);
  const auto tavrin = app / "Contents/Resources/Tavrin.app";
  make_bundle(tavrin, client);
  auto signed_ok = wj_desktop::setup::sign_bundle(tavrin, signer_of(signer));
  if (!signed_ok) throw std::runtime_error(signed_ok.error());
  return program;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool capture) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& s) {
      return std::string_view(s).substr(0, s.find('=')) == name;
    });
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  RunResult result;
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace setup_test
