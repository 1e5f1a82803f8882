// Point decoding and the small-order test of Ed25519, on OpenSSL's big numbers. Speed does not
// matter here (a few field operations per signature); exactness does, so the arithmetic follows
// RFC 8032 literally, in affine coordinates.

#include <openssl/bn.h>

#include <array>
#include <memory>
#include <optional>

#include "openssl_error.hpp"
#include "scrivanta/platform/crypto/ed25519.hpp"

namespace scrivanta::platform::crypto {

namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn make() { return Bn(BN_new()); }

// The field and curve constants, and a context, for one computation.
struct Field {
  std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
  Bn p = make();
  Bn d = make();
  Bn sqrt_m1 = make();
  bool ok = false;

  Field() {
    if (!ctx || !p || !d || !sqrt_m1) return;
    // p = 2^255 - 19
    Bn nineteen = make();
    if (!nineteen || !BN_set_word(nineteen.get(), 19) || !BN_lshift(p.get(), BN_value_one(), 255) ||
        !BN_sub(p.get(), p.get(), nineteen.get()))
      return;
    // d = -121665 / 121666 mod p
    Bn num = make(), den = make(), inv = make();
    if (!num || !den || !inv || !BN_set_word(num.get(), 121665) || !BN_set_word(den.get(), 121666)) return;
    if (!BN_mod_inverse(inv.get(), den.get(), p.get(), ctx.get())) return;
    if (!BN_mod_mul(d.get(), num.get(), inv.get(), p.get(), ctx.get())) return;
    if (!BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) return;
    // sqrt(-1) = 2^((p - 1) / 4) mod p
    Bn two = make(), e = make();
    if (!two || !e || !BN_set_word(two.get(), 2) || !BN_sub(e.get(), p.get(), BN_value_one()) ||
        !BN_rshift(e.get(), e.get(), 2) || !BN_mod_exp(sqrt_m1.get(), two.get(), e.get(), p.get(), ctx.get()))
      return;
    ok = true;
  }

  Bn mul(const BIGNUM* a, const BIGNUM* b) const {
    Bn r = make();
    if (!r || !BN_mod_mul(r.get(), a, b, p.get(), ctx.get())) return nullptr;
    return r;
  }
  Bn add(const BIGNUM* a, const BIGNUM* b) const {
    Bn r = make();
    if (!r || !BN_mod_add(r.get(), a, b, p.get(), ctx.get())) return nullptr;
    return r;
  }
  Bn sub(const BIGNUM* a, const BIGNUM* b) const {
    Bn r = make();
    if (!r || !BN_mod_sub(r.get(), a, b, p.get(), ctx.get())) return nullptr;
    return r;
  }
  Bn inverse(const BIGNUM* a) const {
    Bn r = make();
    if (!r || !BN_mod_inverse(r.get(), a, p.get(), ctx.get())) return nullptr;
    return r;
  }
};

struct Point {
  Bn x;
  Bn y;
};

std::optional<Point> decode(const Field& f, std::span<const std::uint8_t> encoded) {
  if (!f.ok || encoded.size() != kEd25519PublicKeySize) return std::nullopt;
  std::array<std::uint8_t, 32> le{};
  std::copy(encoded.begin(), encoded.end(), le.begin());
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  Bn y = Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
  if (!y || BN_cmp(y.get(), f.p.get()) >= 0) return std::nullopt;
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Bn yy = f.mul(y.get(), y.get());
  if (!yy) return std::nullopt;
  Bn u = f.sub(yy.get(), BN_value_one());
  Bn dyy = f.mul(f.d.get(), yy.get());
  if (!u || !dyy) return std::nullopt;
  Bn v = f.add(dyy.get(), BN_value_one());
  if (!v) return std::nullopt;
  Bn v_inv = f.inverse(v.get());  // v is never 0: d is not a square
  if (!v_inv) return std::nullopt;
  Bn xx = f.mul(u.get(), v_inv.get());
  if (!xx) return std::nullopt;
  Bn x = make();
  if (!x) return std::nullopt;
  if (BN_is_zero(xx.get())) {
    if (sign) return std::nullopt;
    BN_zero(x.get());
    return Point{std::move(x), std::move(y)};
  }
  // A candidate root: xx^((p + 3) / 8); times sqrt(-1) when its square is -xx.
  Bn e = make();
  if (!e || !BN_add(e.get(), f.p.get(), BN_value_one()) || !BN_add_word(e.get(), 2) || !BN_rshift(e.get(), e.get(), 3))
    return std::nullopt;
  if (!BN_mod_exp(x.get(), xx.get(), e.get(), f.p.get(), f.ctx.get())) return std::nullopt;
  Bn square = f.mul(x.get(), x.get());
  if (!square) return std::nullopt;
  if (BN_cmp(square.get(), xx.get()) != 0) {
    x = f.mul(x.get(), f.sqrt_m1.get());
    if (!x) return std::nullopt;
    square = f.mul(x.get(), x.get());
    if (!square || BN_cmp(square.get(), xx.get()) != 0) return std::nullopt;  // no square root: not a point
  }
  if ((BN_is_odd(x.get()) != 0) != sign) {
    Bn negated = f.sub(f.p.get(), x.get());
    if (!negated) return std::nullopt;
    x = std::move(negated);
  }
  return Point{std::move(x), std::move(y)};
}

// P + P on -x^2 + y^2 = 1 + d x^2 y^2 (the unified addition law, complete on this curve).
std::optional<Point> twice(const Field& f, const Point& a) {
  Bn xy = f.mul(a.x.get(), a.y.get());
  Bn xx = f.mul(a.x.get(), a.x.get());
  Bn yy = f.mul(a.y.get(), a.y.get());
  if (!xy || !xx || !yy) return std::nullopt;
  Bn dxxyy = f.mul(f.d.get(), f.mul(xx.get(), yy.get()).get());
  if (!dxxyy) return std::nullopt;
  Bn x_num = f.add(xy.get(), xy.get());
  Bn x_den = f.add(BN_value_one(), dxxyy.get());
  Bn y_num = f.add(yy.get(), xx.get());
  Bn y_den = f.sub(BN_value_one(), dxxyy.get());
  if (!x_num || !x_den || !y_num || !y_den) return std::nullopt;
  Bn x_inv = f.inverse(x_den.get());
  Bn y_inv = f.inverse(y_den.get());
  if (!x_inv || !y_inv) return std::nullopt;
  Point r{f.mul(x_num.get(), x_inv.get()), f.mul(y_num.get(), y_inv.get())};
  if (!r.x || !r.y) return std::nullopt;
  return r;
}

}  // namespace

bool ed25519_point_decodes(std::span<const std::uint8_t> encoded) {
  const Field field;
  return decode(field, encoded).has_value();
}

bool ed25519_point_has_small_order(std::span<const std::uint8_t> encoded) {
  const Field field;
  auto point = decode(field, encoded);
  if (!point) return false;
  for (int i = 0; i < 3; ++i) {
    point = twice(field, *point);
    if (!point) return false;
  }
  return BN_is_zero(point->x.get()) && BN_is_one(point->y.get());
}

std::expected<void, CryptoError> verify_ed25519_strict(std::span<const std::uint8_t> public_key,
                                                       std::span<const std::uint8_t> message,
                                                       std::span<const std::uint8_t> signature) {
  using Kind = CryptoError::Kind;
  if (public_key.size() != kEd25519PublicKeySize) {
    return std::unexpected(CryptoError{Kind::MalformedKey, "the Ed25519 public key is not 32 bytes"});
  }
  if (signature.size() != kEd25519SignatureSize) {
    return std::unexpected(CryptoError{Kind::MalformedSignature, "the Ed25519 signature is not 64 bytes"});
  }
  // The group order, little-endian: 2^252 + 27742317777372353535851937790883648493.
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  const auto s = signature.subspan(32);
  bool below_order = false;
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kOrder[i]) {
      below_order = s[i] < kOrder[i];
      break;
    }
  }
  const auto r = signature.first(32);
  const CryptoError not_strict{Kind::BadSignature, "the Ed25519 signature is not in its strict form"};
  if (!below_order || !ed25519_point_decodes(r) || ed25519_point_has_small_order(r) ||
      ed25519_point_has_small_order(public_key)) {
    return std::unexpected(not_strict);
  }
  return verify_ed25519(public_key, message, signature);
}

}  // namespace scrivanta::platform::crypto
