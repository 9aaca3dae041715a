// wj-bundle-sign: the build's signing tool for application bundles.
//   wj-bundle-sign --new-key <key.pem>        makes a new Ed25519 publisher key (file mode 0600)
//   wj-bundle-sign --public-key <key.pem>     prints the key's public half in base64
//   wj-bundle-sign --key <key.pem> <bundle>   writes the bundle's inventory and signature, then checks them

#include "wj_desktop/setup/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns 1 so that callers can write return fail(...) and end main with it; a wrong command line
// ends with 2 instead.
int fail(const std::string& text) {
  std::fprintf(stderr, "wj-bundle-sign: %s\n", text.c_str());
  return 1;
}

// Returns an empty Key and fills error when the file can't be opened, isn't a PEM private key, or
// holds a key of another type. The type is checked here, so the signing and printing code below
// may assume Ed25519.
Key load_key(const char* path, std::string& error) {
  Key none(nullptr, &EVP_PKEY_free);
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path, "rb"), &std::fclose);
  if (!f) {
    error = std::string(path) + ": ключ не открывается";
    return none;
  }
  Key key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    error = std::string(path) + ": не закрытый ключ Ed25519 в PEM";
    return none;
  }
  return key;
}

std::string base64(const unsigned char* p, std::size_t n) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL. For
  // a 32-byte key that is 4 * 11 + 1 = 45 bytes of room; the returned length, 44, leaves the NUL
  // out and becomes the string's size.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n))));
  return out;
}

// Gives the raw 32-byte public key in base64, the form main passes to
// wj_release::parse_public_key. An empty string means the key gave no such bytes.
std::string public_base64(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) return {};
  return base64(raw, len);
}

int new_key(const char* path) {
  EVP_PKEY* made = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1)
    return fail("ключ не создан");
  // Ownership is taken right after generation, so each return below frees the key.
  Key key(made, &EVP_PKEY_free);
  // The private key is readable by its owner only from the first byte on.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string(path) + ": файл ключа не создан (уже есть?)");
  std::unique_ptr<FILE, decltype(&std::fclose)> f(::fdopen(fd, "wb"), &std::fclose);
  // On success the FILE owns the descriptor and closes it; only when fdopen fails must it be
  // closed by hand.
  if (!f) {
    ::close(fd);
    return fail(std::string(path) + ": файл ключа не создан");
  }
  // No cipher or passphrase is given, so the PEM is written unencrypted and the 0600 mode above is
  // what guards it.
  if (PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(std::string(path) + ": ключ не записан");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--new-key") return new_key(argv[2]);
  if (args.size() == 2 && args[0] == "--public-key") {
    std::string error;
    const Key key = load_key(argv[2], error);
    if (!key) return fail(error);
    std::printf("%s\n", public_base64(key.get()).c_str());
    return 0;
  }
  if (args.size() == 3 && args[0] == "--key") {
    std::string error;
    const Key key = load_key(argv[2], error);
    if (!key) return fail(error);
    const std::filesystem::path bundle = argv[3];
    // Signs the exact bytes it is given. Ed25519 does its own hashing, so the digest argument
    // stays null and the message goes through in one call. Failure is reported as an empty vector,
    // which sign_bundle refuses because it wants 64 bytes.
    auto sign = [&](std::string_view message) {
      std::vector<std::uint8_t> sig(64);
      std::size_t len = sig.size();
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
          EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) != 1)
        sig.clear();
      return sig;
    };
    if (auto ok = wj_desktop::setup::sign_bundle(bundle, sign); !ok) return fail(ok.error());
    // A bundle the installer would refuse must fail the build here, not on a user's machine.
    auto pub = wj_release::parse_public_key(public_base64(key.get()));
    if (!pub) return fail(pub.error().to_string());
    // The check trusts just the key that signed, so it passes only if the signature matches this
    // key's public half.
    const std::vector<wj_release::PublisherKey> keys{*pub};
    if (auto ok = wj_desktop::setup::check_bundle(bundle, keys); !ok)
      return fail("подписанный пакет не проходит проверку: " + ok.error());
    return 0;
  }
  std::fprintf(stderr,
               "использование:\n"
               "  wj-bundle-sign --new-key <ключ.pem>\n"
               "  wj-bundle-sign --public-key <ключ.pem>\n"
               "  wj-bundle-sign --key <ключ.pem> <пакет.app>\n");
  return 2;
}
