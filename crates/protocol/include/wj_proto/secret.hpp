// A password, session token, recovery code or invite code.
//
// It deliberately has no text form for diagnostics or display: no stream operator, no formatter, no
// diagnostic text. The text is reached only through expose(), so no log line or error text can show it.
#pragma once

#include <string>
#include <string_view>

#include "wj_proto/json.hpp"

namespace wj_proto {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret&) = default;
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  const std::string& expose() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Secret& a, const Secret& b) { return a.text_ == b.text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

}  // namespace wj_proto

namespace wj_proto::json {

template <>
struct Reader<Secret> {
  static bool read(Ctx& ctx, std::uint32_t idx, Secret& out);
};

// A secret as a JSON string value.
inline void append_secret(std::string& out, const Secret& s) {
  append_string(out, s.expose());
}

}  // namespace wj_proto::json
