/*
 * Drives parse_public_key and verify_signature, which both take base64 text, with RFC 8032 vectors
 * and with key pairs that TestSigner generates. The fixed inputs are held as hex and pass through
 * from_hex and then base64, so a case can change single bytes before encoding. The two table tests
 * clear OpenSSL's thread-local error queue before the call under test, so what they find there
 * afterwards came from that call. Several tests compare the Russian error texts literally, so
 * rewording one in the library breaks them.
 */
#include "test_keys.hpp"
#include "wj_release/release.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <optional>

using namespace wj_release;
using wj_release::testing::base64;
using wj_release::testing::from_hex;
using wj_release::testing::TestSigner;

namespace {

// RFC 8032, section 7.1, test 1 (empty message).
constexpr std::string_view kVectorKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The first 32 bytes encode the point R, the last 32 the scalar S in little-endian order. The
// tests below damage the two halves separately.
constexpr std::string_view kVectorSig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
    "595bbe24655141438e7a100b";

// RFC 8032, section 7.1, test 2 (one byte, 0x72).
constexpr std::string_view kVector2Key = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kVector2Sig =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eae"
    "b4302aeeb00d291612bb0c00";

// Encodings of the eight points of small order (the neutral point, the point of order 2,
// two of order 4 and four of order 8).
constexpr std::string_view kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

// Builds the key with the parser under test, so the RFC keys must pass its checks before a
// signature is tried.
PublisherKey key_from_hex(std::string_view hex) {
  auto k = parse_public_key(base64(from_hex(hex)));
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().to_string());
  return *k;
}

// This is a view, not a copy: the characters behind `s` must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// S + L, computed little-endian; S < L so the sum stays below 2^256.
std::vector<std::uint8_t> add_order_to_s(std::vector<std::uint8_t> sig) {
  // Little-endian like S, so the final 10 is the top byte: bit 4 of byte 31 is bit 252, the
  // leading term of L.
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Adds into the upper half, where S lies. For the first vector, byte 0 is 0x5f + 0xed = 0x14c:
    // 0x4c is stored and 1 carried. The top byte ends as 0x0b + 0x10 = 0x1b. Because S + L equals
    // S modulo L, it satisfies the curve equation too, and just a range check on S can refuse it.
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

}  // namespace

TEST(Signature, RfcVectorsVerify) {
  const auto k1 = key_from_hex(kVectorKey);
  // An empty message is legal input: `{}` is a span with a null pointer and length 0, and it must
  // still verify.
  EXPECT_TRUE(verify_signature({}, base64(from_hex(kVectorSig)), std::span(&k1, 1)));
  const auto k2 = key_from_hex(kVector2Key);
  EXPECT_TRUE(verify_signature(bytes_of("\x72"), base64(from_hex(kVector2Sig)), std::span(&k2, 1)));
  // The vectors are not interchangeable.
  EXPECT_FALSE(verify_signature(bytes_of("\x72"), base64(from_hex(kVectorSig)), std::span(&k1, 1)));
}

// The expected kind tells two stages apart. Text that is not strict, padded base64 of exactly 64
// bytes gives BadSignatureEncoding; 64 well-encoded bytes that do not verify give NoMatchingKey.
// Whitespace is tolerated around the signature but not inside it.
TEST(Signature, RefusalTable) {
  const auto key = key_from_hex(kVectorKey);
  const auto sig = from_hex(kVectorSig);
  const auto good = base64(sig);

  auto flipped = sig;
  flipped[10] ^= 0x01;
  // Byte 40 is S[8]. The top byte of S stays 0x0b, below the 0x10 of L, so this S is still in
  // range and must fail on the equation itself.
  auto flipped_s = sig;
  flipped_s[40] ^= 0x80;
  auto small_r = sig;
  const auto identity = from_hex(kSmallOrder[0]);
  std::copy(identity.begin(), identity.end(), small_r.begin());
  // With R neutral and S = 0, the equation S·B = R + k·A shrinks to k·A = 0. A key of small order
  // can satisfy that whatever was signed, which is why PublicKey.ParseTable expects such keys to
  // be refused. The key used here must not satisfy it.
  auto zero_s_small_r = small_r;
  std::fill(zero_s_small_r.begin() + 32, zero_s_small_r.end(), 0);

  // Last character of a 64-byte text stands for 2 bits of data and 4 unused bits.
  std::string unused_bits = good;
  {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 64 bytes make 84 characters for the first 63, then two characters and "==", so index 85 is
    // the last one before the padding. The final byte 0x0b ends the text in "Cw=="; flipping the
    // lowest bit turns 'w' (48) into 'x' (49). A lax decoder would read the same 64 bytes from
    // both, giving one signature two spellings.
    unused_bits[85] = alphabet[alphabet.find(unused_bits[85]) ^ 1];
  }

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    // nullopt means the signature must verify.
    std::optional<ReleaseError::Kind> error;
  };
  const Case cases[] = {
      {"valid", "", good, std::nullopt},
      {"trailing line feed", "", good + "\n", std::nullopt},
      {"blanks and Unicode spaces around", "", "\t \u00a0" + good + "\u3000\r\n", std::nullopt},
      {"message with an extra line feed", "\n", good, ReleaseError::Kind::NoMatchingKey},
      {"flipped byte in R", "", base64(flipped), ReleaseError::Kind::NoMatchingKey},
      {"flipped byte in S", "", base64(flipped_s), ReleaseError::Kind::NoMatchingKey},
      {"S + L", "", base64(add_order_to_s(sig)), ReleaseError::Kind::NoMatchingKey},
      {"small-order R", "", base64(small_r), ReleaseError::Kind::NoMatchingKey},
      {"small-order R with S = 0", "", base64(zero_s_small_r), ReleaseError::Kind::NoMatchingKey},
      {"87 characters", "", good.substr(0, 87), ReleaseError::Kind::BadSignatureEncoding},
      {"padding missing", "", good.substr(0, 86), ReleaseError::Kind::BadSignatureEncoding},
      {"padding where none is needed", "",
       good.substr(0, 84) + "====", ReleaseError::Kind::BadSignatureEncoding},
      {"non-zero unused bits", "", unused_bits, ReleaseError::Kind::BadSignatureEncoding},
      {"63 bytes", "", base64(std::vector<std::uint8_t>(sig.begin(), sig.end() - 1)),
       ReleaseError::Kind::BadSignatureEncoding},
      {"65 bytes", "", base64([&] {
         // 65 bytes encode to 88 characters, just as 64 bytes do, so the length of the text cannot
         // reveal this case; the decoded size has to be checked.
         auto s = sig;
         s.push_back(0);
         return s;
       }()),
       ReleaseError::Kind::BadSignatureEncoding},
      {"inner line break", "", good.substr(0, 40) + "\n" + good.substr(40),
       ReleaseError::Kind::BadSignatureEncoding},
      {"URL-safe alphabet", "",
       [&] {
         // The case has an effect only while `good` contains a '+' or '/'. A replacement vector
         // with neither would leave valid text here.
         auto s = good;
         for (auto& c : s) {
           if (c == '+') c = '-';
           if (c == '/') c = '_';
         }
         return s;
       }(),
       ReleaseError::Kind::BadSignatureEncoding},
      {"empty", "", "", ReleaseError::Kind::BadSignatureEncoding},
      {"replacement character", "", good + "\xEF\xBF\xBD", ReleaseError::Kind::BadSignatureEncoding},
  };
  ASSERT_NE(unused_bits, good) << "fixture must change the unused bits";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    const auto r = verify_signature(bytes_of(c.message), c.signature, std::span(&key, 1));
    // A refusal must not leave entries that a later, unrelated OpenSSL call on this thread reports.
    EXPECT_EQ(ERR_peek_error(), 0u);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so r.error() is not
      // touched on a success.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      // ASSERT leaves the whole test function, which keeps r.error() from being read on a success
      // but also skips the remaining cases.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error) << r.error().to_string();
    }
  }
}

// The second key's signature proves that the search goes on past a key that does not match, and
// the first key's that a later mismatch does no harm. The stranger's signature has to exhaust the
// list.
TEST(Signature, KeysAreTriedInOrderAndAnyMatchingOneWins) {
  TestSigner first, second, stranger;
  const auto k1 = *parse_public_key(first.public_key_base64());
  const auto k2 = *parse_public_key(second.public_key_base64());
  const std::vector<PublisherKey> both{k1, k2};
  const std::string message = "{\"format\":1}";

  EXPECT_TRUE(verify_signature(bytes_of(message), second.sign_base64(message), both));
  EXPECT_TRUE(verify_signature(bytes_of(message), first.sign_base64(message), both));
  const auto foreign = verify_signature(bytes_of(message), stranger.sign_base64(message), both);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), "подпись не подходит ни к одному ключу издателя");
}

// Both inputs are bad at once, so the text that comes back fixes the order of the checks: decoding
// the signature first would report its encoding instead.
TEST(Signature, NoKeysIsReportedBeforeTheSignatureIsLookedAt) {
  const auto r = verify_signature(bytes_of("x"), "not base64 at all", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "не задано ни одного открытого ключа издателя");
}

TEST(Signature, BadEncodingText) {
  TestSigner s;
  const auto k = *parse_public_key(s.public_key_base64());
  // "AAAA" is valid base64 for three bytes, so this reaches the size half of a message shared with
  // malformed text.
  const auto r = verify_signature(bytes_of("x"), "AAAA", std::span(&k, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "подпись не в base64 или не 64 байта");
}

// The expected texts separate four stages: strict base64, a length of 32 bytes, decoding to a
// curve point, and refusal of small order.
TEST(PublicKey, ParseTable) {
  TestSigner s;
  const std::string good = s.public_key_base64();
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;
  };
  // A 32-byte key encodes to 44 characters with a single '=', so taking 43 drops just the padding.
  std::vector<Case> cases = {
      {"valid", good, std::nullopt},
      {"blanks around", "  " + good + "\n", std::nullopt},
      {"RFC vector key", base64(from_hex(kVectorKey)), std::nullopt},
      {"without padding", good.substr(0, 43), "неверный ключ: открытый ключ не в base64"},
      {"inner blank", good.substr(0, 20) + " " + good.substr(20), "неверный ключ: открытый ключ не в base64"},
      {"31 bytes", base64(std::vector<std::uint8_t>(31, 7)), "неверный ключ: открытый ключ не 32 байта"},
      {"33 bytes", base64(std::vector<std::uint8_t>(33, 7)), "неверный ключ: открытый ключ не 32 байта"},
      // y = p, the non-canonical spelling of y = 0.
      {"y not reduced", base64(from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
       "неверный ключ: не точка кривой Ed25519"},
      // y = 2 has no x on the curve.
      {"not on the curve",
       base64(from_hex("0200000000000000000000000000000000000000000000000000000000000000")),
       "неверный ключ: не точка кривой Ed25519"},
      // x = 0 written with the sign bit set.
      {"negative zero x",
       base64(from_hex("0100000000000000000000000000000000000000000000000000000000000080")),
       "неверный ключ: не точка кривой Ed25519"},
  };
  // These encodings do name points on the curve, so they must be refused for their order and not
  // as undecodable. The hex in the name tells the failures apart.
  for (auto enc : kSmallOrder)
    cases.push_back({"small order " + std::string(enc), base64(from_hex(enc)),
                     "неверный ключ: слабый ключ (малый порядок)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    const auto r = parse_public_key(c.text);
    EXPECT_EQ(ERR_peek_error(), 0u);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), *c.error);
    }
  }
}

TEST(PublicKey, ARefusalKeepsWhatTheCallerHadOnTheErrorQueue) {
  ERR_clear_error();
  // Plants an entry, as if the caller had a failure of its own that it had not reported yet.
  ERR_raise(ERR_LIB_USER, 42);
  const auto earlier = ERR_peek_error();
  ASSERT_NE(earlier, 0u);
  EXPECT_FALSE(
      parse_public_key(base64(from_hex("0200000000000000000000000000000000000000000000000000000000000000"))));
  // ERR_peek_error reads the oldest entry and ERR_peek_last_error the newest. With one entry they
  // agree, so this comparison catches both a queue that was emptied and an entry added on top.
  EXPECT_EQ(ERR_peek_last_error(), earlier);
  ERR_clear_error();
}

// The expected bytes come straight from OpenSSL's key object, so a parser that accepts the text
// but stores other bytes is caught.
TEST(PublicKey, DecodedBytesAreTheKey) {
  TestSigner s;
  const auto k = parse_public_key(s.public_key_base64());
  ASSERT_TRUE(k);
  EXPECT_EQ(k->bytes(), s.public_key());
}
