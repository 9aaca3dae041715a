// Removes the home folder, the user name and secret values from report text.
//
// Matching runs on a case-folded copy whose characters keep their byte offsets, so positions found
// there cut the original text directly. Each pass collects cuts (half-open byte ranges), merges
// overlapping and touching ones, and replaces each merged range once: home folders and user names
// by "~", secret values by "<redacted>".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wj_diag/json_text.hpp"

namespace wj_diag::scrub {

struct Cut {
  std::size_t start;
  std::size_t end;
  bool operator==(const Cut&) const = default;
};

// Each character replaced by its lower-case form when that is one character of the same UTF-8
// length; everything else (invalid bytes included) is kept. Same byte length as the input.
std::string fold(std::string_view text);

// Non-overlapping occurrences of needle; with whole_word, only those with no word character
// directly before or after. An empty needle gives nothing.
std::vector<Cut> find_all(std::string_view haystack, std::string_view needle, bool whole_word);

// Sorts and merges the cuts (touching ones too) and puts the replacement in place of each.
std::string apply_cuts(std::string_view text, std::vector<Cut> cuts, std::string_view replacement);

// The keys whose values are secrets, in the order they are searched.
std::span<const std::string_view> secret_keys();

class Scrubber {
 public:
  // The current user's home folder and name, read now: $USER, else $USERNAME, else $LOGNAME,
  // else the account of the real user id.
  static Scrubber from_env();

  Scrubber(std::optional<std::string_view> home, std::optional<std::string_view> user);

  std::string scrub(std::string_view text) const;
  // Every string of the value, at any depth, except what lies under an exempt key.
  void scrub_value(Value& value, std::span<const std::string_view> exempt_keys) const;

  const std::vector<std::string>& home_variants() const { return home_variants_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& user_stem() const { return user_stem_; }

 private:
  std::vector<std::string> home_variants_;
  std::optional<std::string> user_;
  std::optional<std::string> user_stem_;
};

}  // namespace wj_diag::scrub

namespace wj_diag {
using scrub::Scrubber;
}
