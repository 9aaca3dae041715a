// A tiny asset source for tests: one line icon drawn in black, like the embedded icon set.
#pragma once

#include "ui/app.hpp"

namespace uitest {

class TestAssets final : public ui::AssetSource {
 public:
  tl::expected<std::optional<std::string_view>, std::string> load(std::string_view path) const override {
    static const std::string check =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 20 20">)"
        R"(<path d="M4 10 L8 14 L16 5" fill="none" stroke="#000" stroke-width="1.67" )"
        R"(stroke-linecap="round" stroke-linejoin="round"/></svg>)";
    if (path == "icons/check.svg") return std::optional<std::string_view>(check);
    return std::optional<std::string_view>();
  }
  std::vector<std::string> list(std::string_view prefix) const override {
    if (std::string_view("icons/check.svg").substr(0, prefix.size()) == prefix) return {"icons/check.svg"};
    return {};
  }
};

}  // namespace uitest
