/*
 * Builds the compact JSON text of a media request by hand, keys in fixed order, and turns an error
 * code into its name by table index.
 */
#include "wj_proto/records.hpp"

namespace wj_proto {

std::string write_media_request(const MediaRequest& r) {
  std::string out;
  out.reserve(r.offer_sdp.size() + r.offer_sdp.size() / 16 + 96);
  out += "{\"connection_id\":";
  json::append_id(out, r.connection_id);
  out += ",\"offer_sdp\":";
  json::append_string(out, r.offer_sdp);
  out += ",\"red\":";
  out += r.red ? "true" : "false";
  out += '}';
  return out;
}

std::string_view error_code_name(ErrorCode c) {
  return json::Enum<ErrorCode>::debug_names[static_cast<std::size_t>(c)];
}

}  // namespace wj_proto
