// Point decoding and the small-order test of Ed25519. Speed does not matter here (a few field
// operations per signature); exactness does, so the arithmetic follows RFC 8032 literally, in
// affine coordinates, on fully reduced field elements. The field is our own (four 64-bit limbs)
// rather than a big-number library's: the service checks its built-in signing keys while it
// starts, and that check alone would otherwise load libcrypto into every service that never
// verifies a signature.

#include <array>
#include <cstdint>
#include <optional>

#include "scrivanta/platform/crypto/ed25519.hpp"

namespace scrivanta::platform::crypto {

namespace {

// An element of the field of p = 2^255 - 19, little-endian limbs, always below p.
using Fe = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Fe kP = {0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull};
constexpr Fe kZero = {0, 0, 0, 0};
constexpr Fe kOne = {1, 0, 0, 0};

bool at_least_p(const Fe& a) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != kP[i]) return a[i] > kP[i];
  }
  return true;
}

// a - p, for a at least p (and below 2^256).
Fe minus_p(const Fe& a) {
  Fe r{};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - kP[i] - borrow;
    r[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return r;
}

Fe reduced(Fe a) {
  while (at_least_p(a)) a = minus_p(a);
  return a;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r{};
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  // Both below p < 2^255, so the sum fits in 256 bits.
  return reduced(r);
}

Fe sub(const Fe& a, const Fe& b) {
  Fe r{};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  if (borrow) {
    // Wrapped below zero: adding p brings it back into range.
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 s = static_cast<u128>(r[i]) + kP[i] + carry;
      r[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
  }
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  std::array<std::uint64_t, 8> wide{};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = static_cast<u128>(a[i]) * b[j] + wide[i + j] + carry;
      wide[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    wide[i + 4] = carry;
  }
  // 2^256 = 38 (mod p): fold the high half into the low one, then the carry that leaves.
  Fe r{};
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(wide[i + 4]) * 38 + wide[i] + carry;
    r[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  while (carry != 0) {
    u128 t = static_cast<u128>(carry) * 38;
    carry = 0;
    for (int i = 0; i < 4; ++i) {
      t += r[i];
      r[i] = static_cast<std::uint64_t>(t);
      t >>= 64;
    }
    carry = static_cast<std::uint64_t>(t);
  }
  return reduced(r);
}

// a^e, e as little-endian limbs.
Fe power(const Fe& a, const Fe& e) {
  Fe result = kOne;
  for (int bit = 255; bit >= 0; --bit) {
    result = mul(result, result);
    if ((e[bit / 64] >> (bit % 64)) & 1) result = mul(result, a);
  }
  return result;
}

// Limbs of p + k (k small and negative or positive) shifted right by `shift` bits.
constexpr Fe exponent(std::int64_t k, int shift) {
  Fe e = kP;
  if (k < 0) {
    e[0] -= static_cast<std::uint64_t>(-k);  // p's low limb is far above any k used here
  } else {
    e[0] += static_cast<std::uint64_t>(k);  // no carry: p's low limb is 2^64 - 19
  }
  for (int s = 0; s < shift; ++s) {
    for (int i = 0; i < 4; ++i) e[i] = (e[i] >> 1) | (i < 3 ? e[i + 1] << 63 : 0);
  }
  return e;
}

Fe inverse(const Fe& a) { return power(a, exponent(-2, 0)); }

Fe small(std::uint64_t v) { return {v, 0, 0, 0}; }

// The curve constants.
struct Field {
  Fe d = sub(kZero, mul(small(121665), inverse(small(121666))));  // -121665 / 121666
  Fe sqrt_m1 = power(small(2), exponent(-1, 2));                  // 2^((p - 1) / 4)
};

const Field& field() {
  static const Field constants;
  return constants;
}

struct Point {
  Fe x;
  Fe y;
};

std::optional<Point> decode(std::span<const std::uint8_t> encoded) {
  if (encoded.size() != kEd25519PublicKeySize) return std::nullopt;
  const Field& f = field();
  const bool sign = (encoded[31] & 0x80) != 0;
  Fe y{};
  for (int i = 0; i < 32; ++i) {
    std::uint64_t byte = encoded[static_cast<std::size_t>(i)];
    if (i == 31) byte &= 0x7F;
    y[i / 8] |= byte << (8 * (i % 8));
  }
  if (at_least_p(y)) return std::nullopt;
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  const Fe yy = mul(y, y);
  const Fe u = sub(yy, kOne);
  const Fe v = add(mul(f.d, yy), kOne);  // never 0: d is not a square
  const Fe xx = mul(u, inverse(v));
  if (xx == kZero) {
    if (sign) return std::nullopt;
    return Point{kZero, y};
  }
  // A candidate root: xx^((p + 3) / 8); times sqrt(-1) when its square is -xx.
  Fe x = power(xx, exponent(3, 3));
  if (mul(x, x) != xx) {
    x = mul(x, f.sqrt_m1);
    if (mul(x, x) != xx) return std::nullopt;  // no square root: not a point
  }
  if (((x[0] & 1) != 0) != sign) x = sub(kZero, x);
  return Point{x, y};
}

// P + P on -x^2 + y^2 = 1 + d x^2 y^2 (the unified addition law, complete on this curve).
Point twice(const Point& a) {
  const Field& f = field();
  const Fe xy = mul(a.x, a.y);
  const Fe xx = mul(a.x, a.x);
  const Fe yy = mul(a.y, a.y);
  const Fe dxxyy = mul(f.d, mul(xx, yy));
  const Fe x_num = add(xy, xy);
  const Fe x_den = add(kOne, dxxyy);
  const Fe y_num = add(yy, xx);
  const Fe y_den = sub(kOne, dxxyy);
  return Point{mul(x_num, inverse(x_den)), mul(y_num, inverse(y_den))};
}

}  // namespace

bool ed25519_point_decodes(std::span<const std::uint8_t> encoded) { return decode(encoded).has_value(); }

bool ed25519_point_has_small_order(std::span<const std::uint8_t> encoded) {
  auto point = decode(encoded);
  if (!point) return false;
  for (int i = 0; i < 3; ++i) point = twice(*point);
  return point->x == kZero && point->y == kOne;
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
