// Small helpers for building identifiers and records in tests.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "wj_proto/records.hpp"

namespace wj_core::testing {

// An id whose first byte is `first` and whose last bytes carry `n`, so tests control the byte order.
template <class Id>
Id id(std::uint8_t first, std::uint32_t n = 0) {
  Id out;
  out.value.data[0] = first;
  out.value.data[12] = static_cast<std::uint8_t>(n >> 24);
  out.value.data[13] = static_cast<std::uint8_t>(n >> 16);
  out.value.data[14] = static_cast<std::uint8_t>(n >> 8);
  out.value.data[15] = static_cast<std::uint8_t>(n);
  return out;
}

inline wj_proto::Contact contact(const wj_proto::UserId& uid, std::string login, bool online = false) {
  return wj_proto::Contact{wj_proto::UserSummary{uid, login, login + " name"}, online};
}

}  // namespace wj_core::testing
