#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wj_release {

// A semantic version (major.minor.patch, optional "-pre.release", optional "+build").
// Ordered by precedence first and by build metadata last (absent build lowest), so that
// two versions compare equal only when every part is equal.
class Version {
 public:
  Version() = default;
  Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string pre = {},
          std::string build = {});

  static std::optional<Version> parse(std::string_view text);

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }
  const std::string& pre() const { return pre_; }
  const std::string& build() const { return build_; }

  std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::string pre_;    // without the leading "-", empty when absent
  std::string build_;  // without the leading "+", empty when absent
};

}  // namespace wj_release
