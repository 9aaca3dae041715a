// Feeds arbitrary bytes to the gateway frame reader and to every answer reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wj_proto/gateway.hpp"
#include "wj_proto/records.hpp"

namespace {

// The result is dropped because a refusal is a normal outcome here; what counts is that the read
// returns at all.
template <class T>
void read_as(std::string_view text) {
  auto r = wj_proto::json::read_text<T>(text);
  (void)r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view has no terminator and may be empty, so readers must keep to its length.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // An accepted event is also formatted, which takes the diagnostic writers over its fields.
  if (auto m = wj_proto::read_server_message(text)) {
    (void)wj_proto::debug_text(m->event);
  }
  // Each reader gets the same bytes whatever the earlier ones answered.
  read_as<wj_proto::LoginResponse>(text);
  read_as<wj_proto::RegisterResponse>(text);
  read_as<wj_proto::ResetPasswordResponse>(text);
  read_as<wj_proto::MeResponse>(text);
  read_as<wj_proto::SessionsResponse>(text);
  read_as<wj_proto::InvitesResponse>(text);
  read_as<wj_proto::Room>(text);
  read_as<wj_proto::Guild>(text);
  read_as<wj_proto::MediaResponse>(text);
  read_as<wj_proto::ApiError>(text);
  read_as<wj_proto::HealthResponse>(text);
  return 0;
}
