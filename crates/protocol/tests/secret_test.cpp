#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>
#include <type_traits>

#include "wj_proto/debug.hpp"
#include "wj_proto/gateway.hpp"
#include "wj_proto/secret.hpp"

using wj_proto::Secret;

namespace {

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

// A secret must never reach a log line or an error text: there is no way to print it but expose().
static_assert(!Streamable<Secret>);
static_assert(!fmt::is_formattable<Secret>::value);
static_assert(!wj_proto::HasDebug<Secret>);
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<Secret, std::string_view>);
static_assert(!std::is_convertible_v<std::string, Secret>);
static_assert(std::is_copy_constructible_v<Secret>);

TEST(Secret, CopiesAndMovesKeepTheText) {
  Secret a(std::string("hunter2"));
  Secret b = a;
  EXPECT_EQ(b.expose(), "hunter2");
  Secret c = std::move(a);
  EXPECT_EQ(c.expose(), "hunter2");
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is wiped on purpose
  b = c;
  EXPECT_EQ(b, c);
}

TEST(Secret, AuthMessageEscapesTheToken) {
  wj_proto::ClientMessage m{wj_proto::ClientMessage::Auth{Secret(std::string("a\"b\\c\n"))}};
  EXPECT_EQ(wj_proto::write_client_message(m), R"({"op":"auth","token":"a\"b\\c\n"})");
}

}  // namespace
