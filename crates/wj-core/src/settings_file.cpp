/*
 * Loads and saves the settings as one JSON file in a private directory. Loading is all or nothing:
 * StrictSax builds the document, parse checks the known keys, and one bad value makes
 * load_settings return defaults without reporting an error. Saving writes a temporary file,
 * flushes it and renames it over the real one, so a crash leaves the old content or the new. Saves
 * to one directory share the temporary name and must run one at a time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>
#include <wj_proto/files.hpp>

#include "wj_core/store.hpp"

namespace wj_core::store {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Builds the DOM like nlohmann's own parser but refuses a key given twice in one object.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  // Stays null until the outermost value is complete.
  json result;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Returning false stops the parser, so {"noise":"off","noise":"strong"} fails at the second
    // key. Only the innermost open object is searched; the same key at another depth is fine.
    if (f.value.contains(k)) return false;
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A container still being filled. key holds the name waiting for its value and is unused for
  // arrays.
  struct Frame {
    json value;
    std::string key;
  };
  bool open(json v) {
    stack_.push_back(Frame{std::move(v), {}});
    return true;
  }
  // The frame is popped before put, so the finished container lands in its parent. For {"a":[1]}
  // the first close stores [1] under "a", and the second finds the stack empty and sets result.
  bool close() {
    json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  bool put(json v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      f.value[f.key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  std::vector<Frame> stack_;
};

std::optional<state::Settings> parse(const std::string& text) {
  StrictSax sax;
  bool ok = false;
  try {
    // The last argument makes the parser refuse text after the document.
    ok = json::sax_parse(text, &sax, json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || !sax.result.is_object()) return std::nullopt;

  // Starts from the defaults, which a key absent from the file leaves in place.
  state::Settings s;
  for (const auto& [key, v] : sax.result.items()) {
    if (key == "input_device" || key == "output_device") {
      auto& slot = key == "input_device" ? s.input_device : s.output_device;
      if (v.is_null()) {
        // null is what settings_json writes for a device that is not set.
        slot.reset();
      } else if (v.is_string()) {
        slot = v.get<std::string>();
      } else {
        return std::nullopt;
      }
    } else if (key == "noise") {
      if (!v.is_string()) return std::nullopt;
      const auto& n = v.get_ref<const std::string&>();
      if (n == "off") {
        s.noise = state::Noise::Off;
      } else if (n == "normal") {
        s.noise = state::Noise::Normal;
      } else if (n == "strong") {
        s.noise = state::Noise::Strong;
      } else {
        return std::nullopt;
      }
    } else if (key == "echo_cancellation" || key == "mic_muted" || key == "deafened") {
      if (!v.is_boolean()) return std::nullopt;
      bool b = v.get<bool>();
      if (key == "echo_cancellation") s.echo_cancellation = b;
      if (key == "mic_muted") s.mic_muted = b;
      if (key == "deafened") s.deafened = b;
    } else if (key == "volumes") {
      if (!v.is_object()) return std::nullopt;
      for (const auto& [uid, vol] : v.items()) {
        auto id = wj_proto::UserId::parse(uid);
        // a fraction or an exponent makes a float; a negative number a signed integer
        if (!id || !vol.is_number_unsigned()) return std::nullopt;
        const auto n = vol.get<std::uint64_t>();
        // Refuses the file instead of letting the cast wrap: 4294967295 passes, while 4294967296
        // would become 0.
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        s.volumes[*id] = static_cast<std::uint32_t>(n);
      }
    } else if (key == "local_mutes") {
      if (!v.is_array()) return std::nullopt;
      for (const auto& uid : v) {
        if (!uid.is_string()) return std::nullopt;
        auto id = wj_proto::UserId::parse(uid.get_ref<const std::string&>());
        if (!id) return std::nullopt;
        s.local_mutes.insert(*id);
      }
    }
    // any other key is skipped, whatever it holds
  }
  return s;
}

// Call it straight after the failed call, before anything else can change errno.
std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

}  // namespace

// Creates missing parents first: for "a/b" it recurses to "a" and then to the empty path, which
// ends the recursion. Mode 0700 applies only to directories made here; existing ones keep theirs.
std::error_code create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    // stat follows symbolic links, so a link to a directory is accepted.
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  const fs::path parent = dir.parent_path();
  // The root is its own parent, and without this test the recursion would not end there.
  if (parent != dir) {
    if (auto ec = create_private_dirs(parent)) return ec;
  }
  // EEXIST counts as success because another process may create the directory after the stat
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

state::Settings load_settings(const fs::path& dir) {
  // Far above anything we write; a larger file counts as damaged like any unreadable one.
  constexpr std::uint64_t kLimit = 4 << 20;
  const auto text = wj_proto::read_file(dir / "settings.json", kLimit);
  // A file that is absent or cannot be read gives the defaults, just like a damaged one.
  if (!text) return {};
  return parse(*text).value_or(state::Settings{});
}

std::string settings_json(const state::Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["input_device"] =
      s.input_device ? nlohmann::ordered_json(*s.input_device) : nlohmann::ordered_json(nullptr);
  j["output_device"] =
      s.output_device ? nlohmann::ordered_json(*s.output_device) : nlohmann::ordered_json(nullptr);
  j["noise"] = s.noise == state::Noise::Off ? "off" : s.noise == state::Noise::Strong ? "strong" : "normal";
  j["echo_cancellation"] = s.echo_cancellation;
  j["mic_muted"] = s.mic_muted;
  j["deafened"] = s.deafened;
  auto volumes = nlohmann::ordered_json::object();
  for (const auto& [id, v] : s.volumes) volumes[id.to_string()] = v;  // map order is id byte order
  j["volumes"] = std::move(volumes);
  auto mutes = nlohmann::ordered_json::array();
  for (const auto& id : s.local_mutes) mutes.push_back(id.to_string());
  j["local_mutes"] = std::move(mutes);
  // a device name that is not valid UTF-8 must not stop the save
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

tl::expected<void, std::error_code> save_settings(const fs::path& dir, const state::Settings& settings) {
  if (auto ec = create_private_dirs(dir)) return tl::make_unexpected(ec);
  const fs::path target = dir / "settings.json";
  // In the same directory as the target, because rename replaces a file atomically only within one
  // filesystem.
  const fs::path tmp = dir / "settings.json.tmp";
  const std::string text = settings_json(settings);

  // O_TRUNC discards what an interrupted save left behind. Mode 0600 takes effect only when the
  // file is created.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(last_error());
  std::size_t done = 0;
  // write may accept less than it was given: if 600 of 1000 bytes go out, the next round sends the
  // remaining 400 from offset 600.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      auto ec = last_error();
      ::close(fd);
      return tl::make_unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the real
  // name on an incomplete file.
  if (wj_proto::fsync_retrying(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return tl::make_unexpected(ec);
  }
  if (::close(fd) != 0) return tl::make_unexpected(last_error());
  // Until this succeeds the previous settings.json is untouched, so the failures above leave the
  // old settings readable.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return tl::make_unexpected(last_error());
  // make the rename itself durable; a failure here loses nothing that was not already on disk
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    wj_proto::fsync_retrying(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace wj_core::store
