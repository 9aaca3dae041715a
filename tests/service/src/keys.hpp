// Key and certificate material generated in memory at start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <tl/expected.hpp>

namespace wj_test::keys {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

struct Material {
  Pkey key;  // the leaf's private key
  Cert leaf;
  std::vector<Cert> chain;  // sent after the leaf, nearest issuer first
  bool tls12_only = false;
};

enum class Algo { p256, rsa2048 };

struct CertSpec {
  std::string common_name = "127.0.0.1";
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1", "::1"};
  long not_before_secs = -3600;  // relative to now
  long not_after_secs = 365L * 86400;
  bool ca = false;
};

tl::expected<Pkey, std::string> generate(Algo algo);
// Signed by `issuer_key` under `issuer` (self-signed when issuer is null).
tl::expected<Cert, std::string> make_cert(const Pkey& key, const CertSpec& spec, const Pkey& issuer_key,
                                          const Cert& issuer);

// SHA-256 of the DER SubjectPublicKeyInfo, lower-case hex.
std::string spki_pin_hex(EVP_PKEY* key);
std::string pem(X509* cert);
std::string last_error();

}  // namespace wj_test::keys
