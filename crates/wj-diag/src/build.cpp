/*
 * Gathers the parts of a report, scrubs them and saves the result as a private file. build_report
 * adds the time, system details and log lines to what the caller supplies, then turns the record
 * into a JSON value, scrubs that and reads it back. If either conversion fails, fallback builds a
 * reduced report instead, so the caller still gets one. save_copy is a separate step that writes a
 * finished report under a name made from its own time stamp.
 */
#include "wj_diag/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>

#include <fmt/format.h>

#include "wj_diag/json_form.hpp"
#include "wj_proto/files.hpp"
#include "wj_proto/utf8.hpp"

namespace wj_diag {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view platform_name = "linux-x86_64";
constexpr std::string_view arch_name = "x86_64";

std::error_code last_error() {
  return {errno, std::system_category()};
}

// os-release is a few hundred bytes; anything past this is not one.
constexpr std::uint64_t os_release_limit = 65536;

// The value of one os-release key, with the shell quoting of that file undone.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // Without the clamp, a last line with no line feed would give npos, and adding one would wrap
    // pos to 0 and loop forever.
    const std::size_t eol = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // The key must start the line and be followed directly by "=", so NAME matches neither
    // PRETTY_NAME nor a longer key beginning with NAME. The first matching line wins.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ')) raw.remove_suffix(1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char q = raw.front();
      for (std::size_t i = 1; i < raw.size() && raw[i] != q; ++i) {
        // Only double quotes know the backslash: "a\"b" gives a"b, while in single quotes it stays
        // as text. Anything after the closing quote is ignored.
        if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = raw;
    }
    return value;
  }
  return std::nullopt;
}

std::string stamp(const wj_proto::Time& t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so a time before 1970 still falls on the right day with a
  // positive time of day.
  const auto day = floor<days>(t.utc);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  // Keeps the name at a fixed width, such as 20250102-030405 for 03:04:05 on 2 January 2025.
  if (y < 0 || y > 9999) return "unknown";
  const hh_mm_ss<seconds> tod{t.utc - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", y, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

// Creates each missing folder of the path with mode 0700 (less the creation mask).
std::error_code make_folders(const fs::path& folder) {
  fs::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // An existing entry is accepted if it is a folder, or a link to one since stat follows links,
    // and its mode is left alone. A plain file in the way gives ENOTDIR.
    if (errno != EEXIST) return last_error();
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::system_category()};
  }
  return {};
}

std::error_code write_private(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  // A file left from before keeps its mode on open; narrow it as well.
  if (::fchmod(fd, 0600) != 0) {
    // Taken before close, which may overwrite errno.
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from done; a call interrupted by a
  // signal is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return last_error();
  return {};
}

// Keeps the time, app, system and render parts as they came, and of the updater only the current
// version. The rest is emptied, and a note with the error takes the place of the log.
DiagReport fallback(DiagReport&& unscrubbed, const std::string& error) {
  DiagReport out;
  out.generated_at = unscrubbed.generated_at;
  out.app = std::move(unscrubbed.app);
  out.os = std::move(unscrubbed.os);
  out.render = std::move(unscrubbed.render);
  out.audio = AudioInfo{{}, {}, std::string(hidden_note)};
  out.media = std::nullopt;
  out.network = NetworkInfo{std::nullopt, std::string(), std::nullopt};
  out.updater = wj_updater::initial_status(std::move(unscrubbed.updater.current_version));
  out.log_tail = {fmt::format("журнал скрыт: отчёт не прошёл чистку ({})", error)};
  return out;
}

}  // namespace

wj_proto::Time now_utc() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Rounding down leaves a remainder from 0 to 999,999,999 nanoseconds, which fits the unsigned
  // 32-bit field.
  const auto secs = floor<seconds>(now);
  return wj_proto::Time{sys_seconds(secs),
                        static_cast<std::uint32_t>(duration_cast<nanoseconds>(now - secs).count()), 0};
}

// Joins distribution and kernel: PRETTY_NAME "Debian GNU/Linux 12" with kernel 6.1.0 gives "Debian
// GNU/Linux 12; Linux 6.1.0". An empty PRETTY_NAME counts as absent and falls back to NAME plus
// VERSION; with nothing known the text is "?".
OsInfo os_info_from(std::optional<std::string_view> os_release, std::optional<std::string_view> kernel) {
  std::string distro;
  if (os_release) {
    if (auto pretty = os_release_value(*os_release, "PRETTY_NAME"); pretty && !pretty->empty()) {
      distro = *pretty;
    } else if (auto name = os_release_value(*os_release, "NAME"); name && !name->empty()) {
      distro = *name;
      if (auto version = os_release_value(*os_release, "VERSION"); version && !version->empty())
        distro += " " + *version;
    }
  }
  std::string text = wj_proto::utf8_lossy(distro);
  if (kernel && !kernel->empty()) {
    if (!text.empty()) text += "; ";
    text += "Linux " + wj_proto::utf8_lossy(*kernel);
  }
  return OsInfo{std::string(platform_name), text.empty() ? "?" : text, std::string(arch_name)};
}

OsInfo os_info() {
  auto release = wj_proto::read_file("/etc/os-release", os_release_limit);
  if (!release) release = wj_proto::read_file("/usr/lib/os-release", os_release_limit);
  std::optional<std::string> kernel;
  struct utsname u {};
  if (::uname(&u) == 0) kernel = u.release;
  return os_info_from(release ? std::optional<std::string_view>(*release) : std::nullopt,
                      kernel ? std::optional<std::string_view>(*kernel) : std::nullopt);
}

// Returns the last limit lines over all files together, in the order given, so the newest file
// must come last. A file that cannot be read is skipped.
std::vector<std::string> log_tail(std::span<const fs::path> files, std::size_t limit) {
  std::deque<std::string> lines;
  for (const auto& path : files) {
    // One byte more than kept, so that a window starting right after a line feed loses nothing.
    auto tail = wj_proto::read_file_tail(path, log_read_limit + 1);
    if (!tail) continue;
    std::string_view bytes = tail->bytes;
    if (tail->cut) {
      // The window starts inside a line: drop that part unless it is all there is.
      if (const auto lf = bytes.find('\n'); lf != std::string_view::npos) bytes.remove_prefix(lf + 1);
    }
    // Converted after the partial line is dropped, so a character split by the start of the window
    // usually goes with it.
    const std::string text = wj_proto::utf8_lossy(bytes);
    std::size_t pos = 0;
    // A line feed at the very end does not add an empty line, while empty lines in between are
    // kept.
    while (pos < text.size()) {
      std::size_t eol = text.find('\n', pos);
      const bool has_lf = eol != std::string::npos;
      if (!has_lf) eol = text.size();
      std::size_t end = eol;
      if (has_lf && end > pos && text[end - 1] == '\r') --end;
      lines.emplace_back(text, pos, end - pos);
      // Trimming after each line holds at most limit + 1 lines in memory; a limit of 0 gives an
      // empty result.
      if (lines.size() > limit) lines.pop_front();
      pos = has_lf ? eol + 1 : text.size();
    }
  }
  return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

// Takes inputs by value and moves its parts into the report.
DiagReport build_report(Inputs inputs, const Scrubber& scrubber) {
  DiagReport report;
  report.generated_at = now_utc();
  report.app = AppInfo{std::move(inputs.app_name), std::move(inputs.app_version), protocol_version,
                       std::move(inputs.app_build)};
  report.os = os_info();
  report.log_tail = log_tail(inputs.log_files, log_tail_lines);
  report.render = std::move(inputs.render);
  report.audio = std::move(inputs.audio);
  report.media = std::move(inputs.media);
  report.network = std::move(inputs.network);
  report.updater = std::move(inputs.updater);

  auto value = to_value(report);
  // to_value only reads the report and the scrubber works on the separate value, so the record is
  // still whole when either failure hands it to fallback.
  if (!value) return fallback(std::move(report), value.error());
  scrubber.scrub_value(*value, exempt_keys);
  auto scrubbed = from_value(*value);
  if (!scrubbed) return fallback(std::move(report), scrubbed.error());
  return std::move(*scrubbed);
}

// Creates the folder if needed and returns the path of the file written. The name has a resolution
// of one second, so a second report from the same second replaces the first.
tl::expected<fs::path, std::error_code> save_copy(const DiagReport& report, const fs::path& folder) {
  if (auto ec = make_folders(folder)) return tl::unexpected(ec);
  fs::path file = folder / ("diag-" + stamp(report.generated_at) + ".json");
  if (auto ec = write_private(file, report.to_json())) return tl::unexpected(ec);
  return file;
}

}  // namespace wj_diag
