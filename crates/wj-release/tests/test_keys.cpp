/*
 * Supplies the tests with Ed25519 key pairs from OpenSSL's EVP interface and with hex and base64
 * helpers. A TestSigner generates its pair on construction and keeps it behind impl_; the methods
 * ending in base64 encode what the raw ones return.
 */
#include "test_keys.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace wj_release::testing {

struct TestSigner::Impl {
  // Owned by Impl alone. It stays null if generation fails, which EVP_PKEY_free accepts.
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes but does not count: 64 bytes need 4
  // * 22 + 1 = 89, and resize keeps 88.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Expects hex digits. Setting bit 0x20 folds case, so 'F' and 'f' both give 15.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  return out;
}

TestSigner::TestSigner() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  EVP_PKEY_CTX_free(ctx);
}
TestSigner::~TestSigner() = default;
TestSigner::TestSigner(TestSigner&&) noexcept = default;
TestSigner& TestSigner::operator=(TestSigner&&) noexcept = default;

std::array<std::uint8_t, 32> TestSigner::public_key() const {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  EVP_PKEY_get_raw_public_key(impl_->key, out.data(), &len);
  return out;
}

std::string TestSigner::public_key_base64() const {
  const auto k = public_key();
  return base64({k.begin(), k.end()});
}

std::vector<std::uint8_t> TestSigner::sign(std::string_view message) const {
  std::vector<std::uint8_t> sig(64);
  std::size_t len = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 hashes internally; the message is signed in one
  // call.
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, impl_->key) != 1 ||
      EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  EVP_MD_CTX_free(md);
  return sig;
}

std::string TestSigner::sign_base64(std::string_view message) const {
  return base64(sign(message));
}

}  // namespace wj_release::testing
