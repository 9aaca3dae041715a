/*
 * Judges encoded curve points and checks Ed25519 signatures, with refusals made here before
 * OpenSSL has its say. An encoding is decoded to affine coordinates, then multiplied by 8 to tell
 * small order from large; both public checks go through that path. Verification applies it to the
 * signature's first half only, so the order of the key has to be settled separately with the point
 * check.
 */
#include "ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace wj_release::ed25519 {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn bn() {
  return Bn(BN_new());
}

Bn from_le(std::span<const std::uint8_t> bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Field arithmetic modulo p = 2^255 - 19, on OpenSSL's big numbers: only public data
// passes through here, and speed does not matter for two point decodings per check.
struct Field {
  // Scratch space shared by the operations below, so one Field must not be used from two threads
  // at once.
  Ctx ctx{BN_CTX_new()};
  Bn p = bn();
  Bn d = bn();

  Field() {
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    // p - 121665 stands for -121665, which keeps the numerator within 0..p-1.
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  }

  Bn mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    BN_mod_mul(r.get(), a, b, p.get(), ctx.get());
    return r;
  }
  Bn add(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    BN_mod_add(r.get(), a, b, p.get(), ctx.get());
    return r;
  }
  Bn sub(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    BN_mod_sub(r.get(), a, b, p.get(), ctx.get());
    return r;
  }
  // The argument must not be 0 modulo p, which has no inverse. The denominators passed in this
  // file cannot be 0, because d is not a square while -1 is one modulo p.
  Bn inv(const BIGNUM* a) {
    Bn r = bn();
    BN_mod_inverse(r.get(), a, p.get(), ctx.get());
    return r;
  }
  Bn word(unsigned long w) {
    Bn r = bn();
    BN_set_word(r.get(), w);
    return r;
  }
};

struct Point {
  Bn x, y;
};

// Affine addition on -x^2 + y^2 = 1 + d x^2 y^2; complete because d is not a square.
Point add_points(Field& f, const Point& a, const Point& b) {
  Bn x1y2 = f.mul(a.x.get(), b.y.get());
  Bn y1x2 = f.mul(a.y.get(), b.x.get());
  Bn y1y2 = f.mul(a.y.get(), b.y.get());
  Bn x1x2 = f.mul(a.x.get(), b.x.get());
  Bn t = f.mul(f.d.get(), f.mul(x1x2.get(), y1y2.get()).get());
  Bn one = f.word(1);
  // With t = d*x1*x2*y1*y2, x3 = (x1*y2 + y1*x2) / (1 + t) and y3 = (y1*y2 + x1*x2) / (1 - t). The
  // same formulas hold when both points are equal, so they also serve for doubling.
  Bn x3 = f.mul(f.add(x1y2.get(), y1x2.get()).get(), f.inv(f.add(one.get(), t.get()).get()).get());
  Bn y3 = f.mul(f.add(y1y2.get(), x1x2.get()).get(), f.inv(f.sub(one.get(), t.get()).get()).get());
  return Point{std::move(x3), std::move(y3)};
}

// The encoding is y in little-endian order with the parity of x in the top bit. For example, a
// first byte of 1 followed by zeros gives y = 1 and x = 0, the neutral point; the same bytes with
// the top bit set are refused.
std::optional<Point> decode(Field& f, const std::array<std::uint8_t, 32>& enc) {
  std::array<std::uint8_t, 32> ybytes = enc;
  const bool sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7F;
  Bn y = from_le(ybytes);
  if (BN_cmp(y.get(), f.p.get()) >= 0) return std::nullopt;  // non-canonical y
  Bn y2 = f.mul(y.get(), y.get());
  Bn one = f.word(1);
  Bn u = f.sub(y2.get(), one.get());
  Bn v = f.add(f.mul(f.d.get(), y2.get()).get(), one.get());
  // The curve equation solved for x: x^2 = (y^2 - 1) / (d*y^2 + 1).
  Bn x2 = f.mul(u.get(), f.inv(v.get()).get());
  Bn x = bn();
  if (BN_is_zero(x2.get())) {
    if (sign) return std::nullopt;  // x = 0 has no negative form
    BN_zero(x.get());
  } else {
    x.reset(BN_mod_sqrt(nullptr, x2.get(), f.p.get(), f.ctx.get()));
    if (!x) return std::nullopt;
    // Squaring the root confirms it; a y whose x^2 has no root belongs to no point.
    if (BN_cmp(f.mul(x.get(), x.get()).get(), x2.get()) != 0) return std::nullopt;
    // The two roots are x and p - x, and since p is odd exactly one of them is odd; the sign bit
    // picks which.
    if (BN_is_odd(x.get()) != static_cast<int>(sign)) BN_sub(x.get(), f.p.get(), x.get());
  }
  return Point{std::move(x), std::move(y)};
}

PointCheck classify(const std::array<std::uint8_t, 32>& enc) {
  Field f;
  auto pt = decode(f, enc);
  if (!pt) return PointCheck::NotAPoint;
  Point q{Bn(BN_dup(pt->x.get())), Bn(BN_dup(pt->y.get()))};
  // Three doublings give 2P, 4P and then 8P.
  for (int i = 0; i < 3; ++i) q = add_points(f, q, q);
  // The cofactor is 8: a point is of small order exactly when [8]P is the neutral point.
  if (BN_is_zero(q.x.get()) && BN_is_one(q.y.get())) return PointCheck::SmallOrder;
  return PointCheck::Ok;
}

// A refused point or signature leaves entries on the thread's error queue (a failed square root,
// a failed verification); they are ours to drop, while whatever the caller had stays.
class ErrorScope {
 public:
  // The mark and the pop must pair up, so the scope is declared before any OpenSSL call and its
  // destructor covers every return path.
  ErrorScope() { ERR_set_mark(); }
  ~ErrorScope() { ERR_pop_to_mark(); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

}  // namespace

PointCheck check_point(const std::array<std::uint8_t, 32>& encoded) {
  const ErrorScope errors;
  return classify(encoded);
}

// Compares from the most significant byte down, and the first difference decides: a top byte of
// 0x0f is accepted at once, 0x11 refused at once, and 0x10 moves on to the next byte.
bool scalar_is_canonical(std::span<const std::uint8_t, 32> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

bool verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, 64> signature) {
  const ErrorScope errors;
  // Bytes 32..63 hold the scalar S. Without this bound, S + L would pass as a second signature for
  // the same message.
  if (!scalar_is_canonical(signature.subspan<32, 32>())) return false;
  std::array<std::uint8_t, 32> r;
  std::copy_n(signature.begin(), 32, r.begin());
  // The first 32 bytes are the point R, which must decode canonically and have large order.
  if (classify(r) != PointCheck::Ok) return false;

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // An empty span may carry a null pointer, so a real address stands in; with length 0 the byte is
  // not read.
  static const std::uint8_t empty = 0;
  const std::uint8_t* data = message.empty() ? &empty : message.data();
  // Only 1 means a match; 0 and negative error results both count as refusal.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

}  // namespace wj_release::ed25519
