/*
 * Puts the program into the desktop session's autostart, or takes it out, through one desktop
 * entry file. set first asks enabled whether anything must change; turning on builds the Exec
 * value with exec_value and writes the file whole, turning off removes it. enabled goes the other
 * way: read_desktop_entry undoes the key file escapes, split_exec undoes the quoting, and the
 * program found is compared with the running binary. The two directions must stay inverses, or an
 * entry just written would read as off. should_ask and remember use a marker file that keeps the
 * question from being put again.
 */
#include "wj_desktop/startup.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace wj_desktop {

std::optional<std::filesystem::path> user_home() {
  const char* home = std::getenv("HOME");
  // A relative HOME gives nothing; only an unset or empty one falls through to the account record.
  if (home && *home)
    return std::filesystem::path(home).is_absolute() ? std::optional(std::filesystem::path(home))
                                                     : std::nullopt;
  // The account's own home when the environment names none.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no record, leaving found null, so both are
  // checked. pw_dir points into buf; the returned path holds its own copy.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      std::filesystem::path(found->pw_dir).is_absolute())
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace wj_desktop

namespace wj_desktop::startup {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte calls for; 9 marks a byte that cannot
    // start a sequence.
    std::size_t n = c < 0x80             ? 0
                    : (c & 0xE0) == 0xC0 ? 1
                    : (c & 0xF0) == 0xE0 ? 2
                    : (c & 0xF8) == 0xF0 ? 3
                                         : 9;
    // Leads 0xC0 and 0xC1 could only spell ASCII in two bytes, so two-byte sequences start at
    // 0xC2.
    if (n == 9 || (n == 1 && c < 0xC2)) return false;
    // The last continuation byte must lie inside the text: with size 3, i = 1 and n = 2 it would
    // be at index 3, past the end.
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

std::string read_all(const fs::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  // ok tells an empty file, which is a success, from one that cannot be opened.
  ok = bool(in);
  if (!ok) return {};
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = !in.bad();
  return s;
}

// Writes beside the target, flushes, then renames over it in one step.
bool write_atomically(const fs::path& target, std::string_view content) {
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // mkstemp writes the chosen name into tmpl, which rename and unlink then use.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0644);
  bool ok = true;
  const char* p = content.data();
  std::size_t left = content.size();
  while (ok && left > 0) {
    // write may take only part of the data, so the loop moves on by what was taken. An interrupted
    // call is retried; a result of zero counts as failure, or the loop might never end.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Flushed before the rename, so that a crash does not leave the target's name on content that
  // never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that the descriptor is released even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmpl.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

// Undoes the key file's string escapes: "a\sb" becomes "a b". An unknown escape or a lone
// backslash at the end sets ok to false, and the partial result is then not to be used.
std::string unescape_value(std::string_view v, bool& ok) {
  std::string out;
  ok = true;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) {
      ok = false;
      return out;
    }
    switch (v[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case ';':
        out += "\\;";  // list separators stay escaped for list readers
        break;
      default:
        ok = false;
        return out;
    }
  }
  return out;
}

std::string trim_blank(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

namespace {

// One argument, quoted whole. Inside the quotes `"`, backquote, `$` and `\` take a backslash; `%` is
// doubled (field codes).
std::optional<std::string> quoted_arg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    // A raw newline would end the Exec line early, so a control character refuses the whole
    // argument.
    if (u < 0x20 || u == 0x7F) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

// Gives the text to put after "Exec=", escaped twice: /opt/a$b is first quoted as "/opt/a\$b",
// then written as "/opt/a\\$b". A program that is empty, not UTF-8 or holds control characters
// gives nothing.
std::optional<std::string> exec_value(std::string_view program) {
  if (program.empty() || !valid_utf8(program)) return std::nullopt;
  auto path = quoted_arg(program);
  if (!path) return std::nullopt;
  std::string line = *path;
  // GLib looks the program up by the Exec line's first word with "%%" left undone, so a path with a
  // `%` would never be found there: such a path goes to the shell as an argument instead, where the
  // launcher undoes "%%" as it should.
  if (program.find('%') != std::string_view::npos)
    line = std::string(kShell) + " -c " + *quoted_arg(kShellExec) + " " + line;
  // The string escape of the key file doubles every backslash again.
  std::string value;
  for (char c : line) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// Returns the keys of the [Desktop Entry] group alone, but one malformed line in any group rejects
// the whole text. A repeated group or key is refused too, so there is never a choice between two
// values.
std::optional<std::map<std::string, std::string>> read_desktop_entry(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  std::map<std::string, std::string> keys;
  bool in_group = false, seen_group = false;
  std::size_t pos = 0;
  // The <= allows one more round for the text after the last newline; when that is empty it is
  // skipped like a blank line. pos then passes the size and ends the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string t = trim_blank(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      if (t.back() != ']') return std::nullopt;
      in_group = t == "[Desktop Entry]";
      if (in_group) {
        if (seen_group) return std::nullopt;
        seen_group = true;
      }
      continue;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos) return std::nullopt;
    if (!in_group) continue;
    const std::string key = trim_blank(std::string_view(t).substr(0, eq));
    if (key.empty() || keys.count(key)) return std::nullopt;
    bool ok = true;
    // Only the first '=' splits the line, so a value may hold more of them.
    std::string value = unescape_value(trim_blank(std::string_view(t).substr(eq + 1)), ok);
    if (!ok) return std::nullopt;
    keys.emplace(key, std::move(value));
  }
  if (!seen_group) return std::nullopt;
  return keys;
}

// Splits an already unescaped Exec value into words: "/opt/a b" x, with those quotes, gives /opt/a
// b and x. have records that a word has begun even if cur is empty, so a quoted empty string still
// counts as an argument.
std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> args;
  std::string cur;
  bool have = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (i + 1 == exec.size()) return std::nullopt;
        const char n = exec[++i];
        // Inside quotes a backslash may stand only before the four characters that quoted_arg
        // escapes.
        if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
        cur += n;
      } else if (c == '%') {
        if (i + 1 == exec.size() || exec[i + 1] != '%') return std::nullopt;
        cur += '%';
        ++i;
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (have) args.push_back(std::exchange(cur, {}));
      have = false;
    } else if (c == '"') {
      quoted = have = true;
    } else if (c == '%') {
      if (i + 1 == exec.size()) return std::nullopt;
      if (exec[i + 1] == '%') cur += '%';  // other field codes expand to nothing here
      ++i;
      have = true;
    } else {
      cur += c;
      have = true;
    }
  }
  if (quoted) return std::nullopt;
  if (have) args.push_back(cur);
  return args;
}

bool should_ask(const fs::path& data_dir) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link under this name counts as an answer
  // given.
  if (::lstat((data_dir / "startup-choice").c_str(), &st) == 0) return false;
  return !system::enabled();
}

tl::expected<void, std::error_code> remember(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return tl::unexpected(ec);
  std::ofstream out(data_dir / "startup-choice", std::ios::binary | std::ios::trunc);
  if (!out) return tl::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  // Only the file's presence matters to should_ask, not what it holds.
  out << '1';
  // Closed before the check because buffered data may fail only when it is flushed.
  out.close();
  if (!out) return tl::unexpected(std::error_code(EIO, std::generic_category()));
  return {};
}

namespace system {

Place place() {
  Place p;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config && fs::path(config).is_absolute()) {
    p.autostart_dir = fs::path(config) / "autostart";
  } else if (auto home = user_home()) {
    p.autostart_dir = *home / ".config" / "autostart";
  }
  std::error_code ec;
  // If the link cannot be read, program stays empty: enabled then answers false and turning on
  // reports failure.
  p.program = fs::read_symlink("/proc/self/exe", ec);
  return p;
}

// True only if the entry would start this very binary. A file that is missing, malformed or names
// another path counts as off, so set(true) writes it anew.
bool enabled(const Place& place) {
  if (!place.autostart_dir.is_absolute()) return false;
  bool ok = false;
  const std::string text = read_all(place.entry(), ok);
  if (!ok) return false;
  const auto keys = read_desktop_entry(text);
  if (!keys) return false;
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = keys->find(k);
    return it == keys->end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // A missing key compares unequal to both strings, so an entry without these keys is not switched
  // off by them.
  if (get("Hidden") == "true" || get("X-GNOME-Autostart-enabled") == "false") return false;
  const auto exec = get("Exec");
  if (!exec) return false;
  const auto args = split_exec(*exec);
  if (!args || args->empty() || place.program.empty()) return false;
  // This is the form exec_value writes for a path with a '%': the program is the fourth word, not
  // the first.
  if (args->size() == 4 && (*args)[0] == kShell && (*args)[1] == "-c" && (*args)[2] == kShellExec)
    return fs::path((*args)[3]) == place.program;
  return fs::path(args->front()) == place.program;
}

bool enabled() {
  return enabled(place());
}

// Returns nothing on success, also when no change was needed, and a message on failure.
std::optional<std::string> set(bool on, const Place& place) {
  const std::string failed(kFailed);
  // Without a home there is nowhere to put the entry: never a folder relative to wherever we run.
  if (!place.autostart_dir.is_absolute()) return on ? std::optional<std::string>(failed) : std::nullopt;
  const bool now = enabled(place);
  if (on == now) return std::nullopt;
  if (!on) {
    std::error_code ec;
    // An entry already gone is no error here.
    fs::remove(place.entry(), ec);
    return ec ? std::optional<std::string>(failed) : std::nullopt;
  }
  const auto exec = exec_value(place.program.string());
  if (!exec) return failed;
  std::error_code ec;
  fs::create_directories(place.autostart_dir, ec);
  if (ec || !fs::is_directory(place.autostart_dir, ec)) return failed;
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tavrin\nExec=" + *exec +
                            "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  if (!write_atomically(place.entry(), entry)) return failed;
  return std::nullopt;
}

std::optional<std::string> set(bool on) {
  return set(on, place());
}

}  // namespace system

}  // namespace wj_desktop::startup
