// The key sets the listener can serve: made on first use, each with its own TLS context.
#include <openssl/ssl.h>

#include "service_impl.hpp"

namespace wj_test {

// Callers see these spellings on the command line and parse_key_set compares against them, so a
// changed string also changes what is accepted. The switch has no default, which lets a compiler
// warn when a new enumerator lacks a case.
std::string_view key_set_name(KeySet set) {
  switch (set) {
    case KeySet::primary:
      return "primary";
    case KeySet::renewed:
      return "renewed";
    case KeySet::second_key:
      return "second-key";
    case KeySet::expired:
      return "expired";
    case KeySet::other_name:
      return "other-name";
    case KeySet::rsa:
      return "rsa";
    case KeySet::chain:
      return "chain";
    case KeySet::tls12_only:
      return "tls12-only";
  }
  return "primary";
}

// Tries each listed set and compares its name exactly, so "rsa" matches and "RSA" gives nullopt. A
// new KeySet needs an entry in this list as well as a case in key_set_name, or it cannot be chosen
// by name.
std::optional<KeySet> parse_key_set(std::string_view name) {
  for (auto s : {KeySet::primary, KeySet::renewed, KeySet::second_key, KeySet::expired, KeySet::other_name,
                 KeySet::rsa, KeySet::chain, KeySet::tls12_only})
    if (key_set_name(s) == name) return s;
  return std::nullopt;
}
// Returns the cached material, or builds key, certificates and TLS context in that order. A
// failure returns before either map is written, so a later call for the same set starts again.
tl::expected<keys::Material*, std::string> Service::Impl::ensure(KeySet set) {
  if (auto it = material.find(set); it != material.end()) return &it->second;
  // One key is shared by primary, renewed, expired, other_name and tls12_only, so their
  // certificates differ while the public key pin stays the same.
  if (!primary_key) {
    auto k = keys::generate(keys::Algo::p256);
    if (!k) return tl::unexpected(k.error());
    primary_key = *k;
  }
  keys::Material m;
  keys::CertSpec spec;
  // Reads `spec` by reference at the time of the call, so a case must finish its changes to `spec`
  // first.
  auto self_signed = [&](const keys::Pkey& key) -> tl::expected<void, std::string> {
    auto cert = keys::make_cert(key, spec, nullptr, nullptr);
    if (!cert) return tl::unexpected(cert.error());
    m.key = key;
    m.leaf = *cert;
    return {};
  };
  // A default-constructed expected<void> counts as success; the chain case relies on this because
  // it never assigns `made`.
  tl::expected<void, std::string> made;
  switch (set) {
    case KeySet::primary:
    case KeySet::tls12_only:
      made = self_signed(primary_key);
      m.tls12_only = set == KeySet::tls12_only;
      break;
    case KeySet::renewed:
      // Starts one minute back instead of the default hour and runs for 2 * 365 * 86400 = 63072000
      // seconds, so it differs from the primary certificate under the same key.
      spec.not_before_secs = -60;
      spec.not_after_secs = 2L * 365 * 86400;
      made = self_signed(primary_key);
      break;
    case KeySet::expired:
      // The window opened 30 days ago and closed one day ago, so the certificate is well formed
      // but out of date.
      spec.not_before_secs = -30L * 86400;
      spec.not_after_secs = -86400;
      made = self_signed(primary_key);
      break;
    case KeySet::other_name:
      spec.common_name = "other.invalid";
      spec.dns = {"other.invalid"};
      // The default loopback addresses must go too, or a client connecting by IP would still find
      // a match.
      spec.ips = {};
      made = self_signed(primary_key);
      break;
    case KeySet::second_key:
    case KeySet::rsa: {
      auto k = keys::generate(set == KeySet::rsa ? keys::Algo::rsa2048 : keys::Algo::p256);
      if (!k) return tl::unexpected(k.error());
      made = self_signed(*k);
      break;
    }
    case KeySet::chain: {
      auto root = keys::generate(keys::Algo::p256);
      auto mid = keys::generate(keys::Algo::p256);
      auto leaf = keys::generate(keys::Algo::p256);
      if (!root || !mid || !leaf) return tl::unexpected(keys::last_error());
      // The leaf keeps the default `spec` and so stays valid for localhost; the two CA
      // certificates use this separate one, with only the name changed between them.
      keys::CertSpec ca;
      ca.ca = true;
      ca.common_name = "wj test root";
      auto root_cert = keys::make_cert(*root, ca, nullptr, nullptr);
      if (!root_cert) return tl::unexpected(root_cert.error());
      ca.common_name = "wj test intermediate";
      auto mid_cert = keys::make_cert(*mid, ca, *root, *root_cert);
      if (!mid_cert) return tl::unexpected(mid_cert.error());
      auto leaf_cert = keys::make_cert(*leaf, spec, *mid, *mid_cert);
      if (!leaf_cert) return tl::unexpected(leaf_cert.error());
      m.key = *leaf;
      m.leaf = *leaf_cert;
      m.chain = {*mid_cert, *root_cert};
      chain_root_key = *root;
      chain_mid_key = *mid;
      break;
    }
  }
  if (!made) return tl::unexpected(made.error());

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  // The same value is set as minimum and maximum, which pins the context to exactly one protocol
  // version.
  int version = m.tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION;
  if (SSL_CTX_set_min_proto_version(c, version) != 1 || SSL_CTX_set_max_proto_version(c, version) != 1 ||
      SSL_CTX_use_certificate(c, m.leaf.get()) != 1 || SSL_CTX_use_PrivateKey(c, m.key.get()) != 1)
    return tl::unexpected("TLS setup: " + keys::last_error());
  // The add1 call takes its own reference, so the shared pointers in `m.chain` keep theirs and
  // nothing is freed twice.
  for (const auto& cert : m.chain)
    if (SSL_CTX_add1_chain_cert(c, cert.get()) != 1)
      return tl::unexpected("TLS chain: " + keys::last_error());
  contexts[set] = ctx;
  return &(material[set] = std::move(m));
}

}  // namespace wj_test
