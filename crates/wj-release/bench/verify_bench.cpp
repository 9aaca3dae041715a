/*
 * Measures one full manifest check, signature and parsing together, over a one-artifact manifest
 * signed with a freshly made Ed25519 key.
 */
#include "wj_release/release.hpp"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

struct Fixture {
  std::vector<wj_release::PublisherKey> keys;
  std::string manifest;
  std::string signature;

  Fixture() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    unsigned char pub[32];
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    std::string b64(45, '\0');
    // Base64 turns 32 bytes into 44 characters and EVP_EncodeBlock also writes a closing NUL,
    // hence 45; resizing to the returned length drops that NUL again.
    b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), pub, 32));
    keys.push_back(*wj_release::parse_public_key(b64));

    manifest = R"({"format":1,"channel":"stable","version":"0.1.6","published_at":"2025-03-01T10:00:00Z",)"
               R"("expires_at":"2099-01-01T00:00:00Z","min_supported":"0.1.0","notes":"",)"
               R"("artifacts":[{"platform":"linux-x86_64","url":"f","size":1,"sha256":")" +
               std::string(64, 'a') + R"("}]})";
    unsigned char sig[64];
    std::size_t siglen = 64;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &siglen, reinterpret_cast<const unsigned char*>(manifest.data()),
                   manifest.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    // Same sizing as for the key: 64 bytes give 88 characters plus the NUL.
    signature.resize(89);
    signature.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(signature.data()), sig, 64));
  }
};

void BM_VerifyManifest(benchmark::State& state) {
  // Static, so that key generation and signing stay outside the timed loop and run once, even when
  // the library calls this function again to settle the iteration count.
  static const Fixture f;
  for (auto _ : state) {
    auto m = wj_release::verify_manifest(f.manifest, f.signature, f.keys);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_VerifyManifest);

}  // namespace

BENCHMARK_MAIN();
