/*
 * Turns one JSON frame into a ServerMessage and writes the frames the client sends. Reading first
 * walks the top-level members, taking out "seq" and "op" and collecting the rest; only then is the
 * op resolved to a variant index, which selects the record type those remaining members are read
 * into. The order of GatewayEvent's alternatives is therefore part of the protocol, and the name
 * tables must follow it. Errors gather in one Ctx and come back as text.
 */
#include "wj_proto/gateway.hpp"

#include "wj_proto/debug.hpp"

namespace wj_proto {
namespace {

using json::Ctx;
using json::Kind;
using json::Member;

constexpr std::size_t event_count = std::variant_size_v<GatewayEvent>;
// An op's position in gateway_op_names is used directly as the variant index. This checks the
// count alone; the order has to be kept by hand.
static_assert(event_count == gateway_op_names.size());

// Fills a fresh object and moves it into out only on success, so a failed read leaves out as it
// was.
template <std::size_t I>
bool read_event_at(Ctx& ctx, const std::vector<Member>& payload, GatewayEvent& out) {
  using Alt = std::variant_alternative_t<I, GatewayEvent>;
  // Stands in for an object's member walk, because the event's fields lie beside "seq" and "op" in
  // the frame and not in an object of their own.
  auto members = [&](auto&& f) {
    for (const Member& m : payload)
      if (!f(m)) return false;
    return true;
  };
  // Alternative 0 is held through a unique_ptr, so the record behind it is created and read, not
  // the pointer itself.
  if constexpr (I == 0) {
    auto ready = std::make_unique<Ready>();
    if (!json::read_record_members(ctx, members, *ready)) return false;
    out.emplace<0>(std::move(ready));
  } else if constexpr (std::is_same_v<Alt, HeartbeatAck> || std::is_same_v<Alt, SessionEnded>) {
    out.emplace<I>();  // whatever else stands in the frame is ignored
  } else {
    Alt event{};
    if (!json::read_record_members(ctx, members, event)) return false;
    out.emplace<I>(std::move(event));
  }
  return true;
}

bool read_event(Ctx& ctx, std::size_t index, const std::vector<Member>& payload, GatewayEvent& out) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = read_event_at<I>(ctx, payload, out), true) : false) || ...);
    return ok;
  }
  (std::make_index_sequence<event_count>{});
}

// Accepts the op as a name or as a number, both giving the same index.
bool read_op(Ctx& ctx, std::uint32_t idx, std::size_t& index) {
  const json::Token& t = ctx.doc.at(idx);
  if (t.kind == Kind::string) {
    const std::string_view name = ctx.doc.text(t);
    for (std::size_t i = 0; i < gateway_op_names.size(); ++i)
      if (gateway_op_names[i] == name) return index = i, true;
    return json::unknown_variant(ctx, name, gateway_op_names.data(), gateway_op_names.size());
  }
  if (t.kind == Kind::unsigned_int) {
    if (t.u >= event_count)
      return ctx.fail("invalid value: integer " + std::to_string(t.u) + ", expected an event index below 23");
    index = static_cast<std::size_t>(t.u);
    return true;
  }
  if (t.kind == Kind::negative)
    return ctx.fail("invalid value: integer " + std::to_string(t.i) + ", expected an event index below 23");
  return ctx.type_error(idx, "an event name or index");
}

}  // namespace

tl::expected<ServerMessage, std::string> read_server_message(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  Ctx ctx{*doc, {}};
  if (doc->at(0).kind != Kind::object) {
    ctx.type_error(0, "an object");
    return tl::unexpected(std::move(ctx.error));
  }

  ServerMessage msg;
  bool have_seq = false;
  std::vector<Member> entries;
  std::uint32_t op_value = 0;
  bool have_op = false;
  const bool ok = json::for_each_member(*doc, 0, [&](const Member& m) {
    if (m.key == "seq") {
      if (have_seq) return ctx.fail(json::detail::duplicate_field("seq"));
      have_seq = true;
      if (!json::read_value(ctx, m.value, msg.seq)) return ctx.wrap(json::detail::in_field("seq"));
      return true;
    }
    if (m.key == "op") {
      if (have_op) return ctx.fail(json::detail::duplicate_field("op"));
      have_op = true;
      // Only the token's index is kept, since the event's members may come before or after "op".
      op_value = m.value;
      return true;
    }
    entries.push_back(m);
    return true;
  });
  if (!ok) return tl::unexpected(std::move(ctx.error));
  if (!have_seq) return tl::unexpected(json::detail::missing_field("seq"));
  if (!have_op) return tl::unexpected(json::detail::missing_field("op"));

  std::size_t index = 0;
  if (!read_op(ctx, op_value, index)) {
    ctx.wrap(json::detail::in_field("op"));
    return tl::unexpected(std::move(ctx.error));
  }
  if (!read_event(ctx, index, entries, msg.event)) {
    return tl::unexpected(std::string(gateway_op_names[index]) + ": " + ctx.error);
  }
  return msg;
}

std::string write_client_message(const ClientMessage& m) {
  if (const auto* auth = std::get_if<ClientMessage::Auth>(&m.message)) {
    std::string out = "{\"op\":\"auth\",\"token\":";
    json::append_secret(out, auth->token);
    out += '}';
    return out;
  }
  return "{\"op\":\"heartbeat\"}";
}

std::string_view event_name(const GatewayEvent& e) {
  return gateway_event_names[e.index()];
}

std::string debug_text(const GatewayEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::unique_ptr<Ready>>) {
          std::string out = "Ready(";
          // A null pointer prints as "Ready()".
          if (v) debug_append(out, *v);
          out += ')';
          return out;
        } else {
          return wj_proto::debug_text(v);
        }
      },
      e);
}

}  // namespace wj_proto
