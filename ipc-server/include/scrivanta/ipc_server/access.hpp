#pragma once
// Who may call a method: the eleven capabilities, a method's access class and a connection's set
// of granted capabilities.
//
//   Access::Public                           // anyone, also before the handshake
//   Access::Requires(Capability::DeviceWrite)
//   access.text() == "Requires(DeviceWrite)"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::ipc_server::dispatcher {

// In their fixed order; the index is the stored form.
enum class Capability : std::uint8_t {
  DeviceWrite,
  FirmwareUpdate,
  Documents,
  Developer,
  Factory,
  Account,
  Diagnostics,
  ConnectedApps,
  Pairing,
  Lifecycle,
  AppSettings,
};
inline constexpr std::size_t kCapabilityCount = 11;

// "DeviceWrite", "FirmwareUpdate", ...
std::string_view capability_name(Capability capability);
std::optional<Capability> capability_from_name(std::string_view name);
inline constexpr std::array<Capability, kCapabilityCount> kAllCapabilityValues{
    Capability::DeviceWrite, Capability::FirmwareUpdate, Capability::Documents,   Capability::Developer,
    Capability::Factory,     Capability::Account,        Capability::Diagnostics, Capability::ConnectedApps,
    Capability::Pairing,     Capability::Lifecycle,      Capability::AppSettings};

// A method's access class, stored in one byte: 0..10 require that capability, 11 is Public.
class Access {
 public:
  static const Access Public;
  static constexpr Access Requires(Capability capability) { return Access(static_cast<std::uint8_t>(capability)); }

  constexpr bool is_public() const { return stored_ == kPublicByte; }
  // The required capability; none for Public.
  constexpr std::optional<Capability> capability() const {
    if (is_public()) return std::nullopt;
    return static_cast<Capability>(stored_);
  }
  constexpr std::uint8_t stored() const { return stored_; }
  // "Public" or "Requires(<capability>)".
  std::string text() const;

  friend constexpr bool operator==(Access, Access) = default;

 private:
  static constexpr std::uint8_t kPublicByte = 11;
  constexpr explicit Access(std::uint8_t stored) : stored_(stored) {}
  std::uint8_t stored_;
};
inline constexpr Access Access::Public{Access::kPublicByte};

// A set of capabilities (one bit each).
class CapabilitySet {
 public:
  constexpr CapabilitySet() = default;
  constexpr CapabilitySet(std::initializer_list<Capability> capabilities) {
    for (Capability c : capabilities) insert(c);
  }
  constexpr void insert(Capability c) { bits_ |= bit(c); }
  constexpr void erase(Capability c) { bits_ &= static_cast<std::uint16_t>(~bit(c)); }
  constexpr bool contains(Capability c) const { return (bits_ & bit(c)) != 0; }
  constexpr std::size_t size() const {
    std::size_t n = 0;
    for (std::uint16_t b = bits_; b; b &= static_cast<std::uint16_t>(b - 1)) ++n;
    return n;
  }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr CapabilitySet intersected(CapabilitySet other) const { return from_bits(bits_ & other.bits_); }
  friend constexpr bool operator==(CapabilitySet, CapabilitySet) = default;

 private:
  static constexpr std::uint16_t bit(Capability c) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(c));
  }
  static constexpr CapabilitySet from_bits(unsigned bits) {
    CapabilitySet s;
    s.bits_ = static_cast<std::uint16_t>(bits);
    return s;
  }
  std::uint16_t bits_ = 0;
};

// All eleven capabilities: what the desktop application is granted.
CapabilitySet all_capabilities();

}  // namespace scrivanta::ipc_server::dispatcher
