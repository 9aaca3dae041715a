#pragma once

// Ed25519 key pairs made fresh for each test run; nothing here is ever stored on disk.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wj_release::testing {

std::string base64(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> from_hex(std::string_view hex);

class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(TestSigner&&) noexcept;
  TestSigner& operator=(TestSigner&&) noexcept;

  std::array<std::uint8_t, 32> public_key() const;
  std::string public_key_base64() const;
  std::vector<std::uint8_t> sign(std::string_view message) const;
  std::string sign_base64(std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wj_release::testing
