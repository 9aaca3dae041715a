#include "wj_proto/secret.hpp"

#include <cstring>

namespace wj_proto {

void Secret::wipe() noexcept {
  // Clears the whole buffer, not just the used part, before the memory goes back to the allocator.
  if (text_.capacity()) explicit_bzero(text_.data(), text_.capacity());
  text_.clear();
}

namespace json {

bool Reader<Secret>::read(Ctx& ctx, std::uint32_t idx, Secret& out) {
  const Token& t = ctx.doc.at(idx);
  if (t.kind != Kind::string) return ctx.type_error(idx, "a string");
  out = Secret(std::string(ctx.doc.text(t)));
  return true;
}

}  // namespace json
}  // namespace wj_proto
