/*
 * Wraps OpenSSL to make private keys and X.509 certificates in memory and to export them as PEM or
 * as a public key hash. A caller generates a key, describes the certificate in a CertSpec and
 * passes both to make_cert, with the issuer's key and certificate when it is not self-signed. Raw
 * OpenSSL objects are put into shared pointers with matching deleters, and failures come back as
 * text taken from OpenSSL's error queue.
 */
#include "keys.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace wj_test::keys {

// Reports the oldest queued error and clears the rest, so leftovers do not show up as the cause of
// a later failure.
std::string last_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL failure";
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  ERR_clear_error();
  return buf.data();
}

tl::expected<Pkey, std::string> generate(Algo algo) {
  EVP_PKEY* k = algo == Algo::p256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  if (!k) return tl::unexpected("key generation: " + last_error());
  return Pkey(k, PkeyFree{});
}

namespace {

// Builds the extension from OpenSSL's configuration syntax. X509_add_ext stores a copy, so the
// local one is freed whether or not adding worked.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

tl::expected<Cert, std::string> make_cert(const Pkey& key, const CertSpec& spec, const Pkey& issuer_key,
                                          const Cert& issuer) {
  Cert cert(X509_new(), X509Free{});
  if (!cert) return tl::unexpected(last_error());
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);

  std::array<unsigned char, 16> serial{};
  RAND_bytes(serial.data(), serial.size());
  // ASN.1 integers are signed, so the top bit is cleared: 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // keep it positive
  BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);

  X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before_secs);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after_secs);
  X509_set_pubkey(x, key.get());

  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("wj test service"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // The subject must be complete by now, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : name);

  X509* iss = issuer ? issuer.get() : x;
  bool ok = true;
  if (spec.ca) {
    ok = add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const auto& d : spec.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : spec.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    ok = add_ext(x, iss, NID_basic_constraints, "critical,CA:FALSE") &&
         (san.empty() || add_ext(x, iss, NID_subject_alt_name, san)) &&
         add_ext(x, iss, NID_ext_key_usage, "serverAuth");
  }
  // "hash" digests the certificate's public key, so X509_set_pubkey has to come earlier.
  ok = ok && add_ext(x, iss, NID_subject_key_identifier, "hash");
  if (!ok) return tl::unexpected("certificate extension: " + last_error());

  const Pkey& signer = issuer_key ? issuer_key : key;
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(x, signer.get(), EVP_sha256()) == 0)
    return tl::unexpected("certificate signing: " + last_error());
  return cert;
}

std::string spki_pin_hex(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free
  // below.
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<size_t>(len), md.data(), &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned i = 0; i < md_len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace wj_test::keys
