/*
 * Looks up built-in icons by path or prefix, relying on icon_paths and the embedded documents
 * sharing one order; an unknown path gives no value.
 */
#include "wj_desktop/icon_table.hpp"

#include "wj_desktop/embedded.hpp"

namespace wj_desktop {

std::optional<std::string_view> icon_document(std::string_view path) {
  for (std::size_t i = 0; i < icon_count; ++i)
    if (icon_paths[i] == path) return embedded::icon_documents[i];
  return std::nullopt;
}

std::vector<std::string> icon_paths_with_prefix(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto p : icon_paths)
    if (p.starts_with(prefix)) out.emplace_back(p);
  return out;
}

}  // namespace wj_desktop
