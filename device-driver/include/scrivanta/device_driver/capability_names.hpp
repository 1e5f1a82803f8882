#pragma once
// The capability vocabulary: the built-in table relating capability bits and names, the rules by
// which a device's bits and advertised names become its capability set, the per-session cache of
// fetched names and the paged fetch with its limits, and the capability codes of a snapshot.

#include "scrivanta/device_driver/device_family.hpp"
#include "scrivanta/runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace scrivanta::device_driver {

namespace asio = boost::asio;

// ---- Capability codes: the bytes of a session's `capabilities` -------------------------------

inline constexpr std::uint8_t kCustomKeymapsCode = 13;
inline constexpr std::uint8_t kDraftReplaceCode = 14;
inline constexpr std::uint8_t kUsbDriveSwitchCode = 15;

// "keymap" (0) .. "usb-drive-switch" (15); none for a code outside the table.
std::optional<std::string_view> capability_code_name(std::uint8_t code);

// ---- The capability table ---------------------------------------------------------------------

struct CapabilityRow {
  bool has_bit = false;
  std::uint64_t bit = 0;  // a single-bit mask when has_bit
  std::string_view name;
  std::optional<std::string_view> alias;
  bool restricted = false;
  std::uint8_t family_code = 0;  // meaningful only when restricted
};

// The 62 rows, in the order every name list follows.
std::span<const CapabilityRow> capability_table();

inline constexpr std::uint64_t kNamedCapsBit = std::uint64_t{1} << 11;
inline constexpr std::size_t kMaxAdvertisedNames = 128;
inline constexpr std::size_t kMaxNameLength = 48;
inline constexpr std::size_t kMaxPageBytes = 200;
inline constexpr std::chrono::seconds kFetchBudget{3};

struct CapabilitySet {
  std::vector<std::string> names;    // present rows in table order, then the extras sorted
  std::vector<std::string> refused;  // refused advertised names, as advertised
  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

// Canonical names of the rows with a bit set in `bits` that apply to the family, in table order.
std::vector<std::string> names_from_bits(DeviceFamily family, std::uint64_t bits);
// The firmware's form: for korrin, canonical names with an alias become the alias.
std::vector<std::string> firmware_names(DeviceFamily family, std::vector<std::string> names);
CapabilitySet build_capability_set(DeviceFamily family, std::uint64_t bits,
                                   const std::optional<std::vector<std::string>>& advertised);
bool list_contains(std::span<const std::string> names, std::string_view name);
// The codes a snapshot gains from the family, the reported firmware version and the names.
std::vector<std::uint8_t> derive_capability_codes(DeviceFamily family,
                                                  const std::optional<std::string>& firmware_version,
                                                  std::span<const std::string> capability_names);

// ---- The per-session cache of fetched names ---------------------------------------------------

struct CachedCapabilityNames {
  std::uint64_t bits = 0;
  std::vector<std::string> names;
  friend bool operator==(const CachedCapabilityNames&, const CachedCapabilityNames&) = default;
};

class CapabilityNamesCache {
 public:
  std::optional<CachedCapabilityNames> get() const;
  void set(std::optional<CachedCapabilityNames> value);

 private:
  mutable std::mutex mutex_;
  std::optional<CachedCapabilityNames> value_;
};

void cache_names(CapabilityNamesCache& cache, std::optional<CachedCapabilityNames> value);
std::optional<CachedCapabilityNames> cached_names(const CapabilityNamesCache& cache);

// ---- The fetch --------------------------------------------------------------------------------

// One page as the device answers it: the total it lists and this page's names, one per line.
struct CapabilityNamesPage {
  std::uint16_t total = 0;
  std::string names;
};

// Why one page request failed, as the driver's link reports it.
struct CapabilityNamesLinkError {
  enum class Stage { Request, Decode, Encode };
  Stage stage = Stage::Request;
  std::string text;
  std::vector<std::string> causes;  // underlying causes, outermost first (request failures)
};

// The session link the fetch asks: one CAPABILITY_NAMES request at the given offset.
class CapabilityNamesLink {
 public:
  virtual ~CapabilityNamesLink() = default;
  virtual asio::awaitable<std::expected<CapabilityNamesPage, CapabilityNamesLinkError>> request_page(
      std::uint16_t offset) = 0;
};

struct CapabilityNamesError {
  enum class Kind { Request, TooManyNames, PageTooLarge, TotalChanged, EmptyPage, PastTotal, TimeBudget };
  Kind kind = Kind::Request;
  std::uint16_t offset = 0;
  std::uint16_t total = 0;      // TooManyNames, EmptyPage, PastTotal; TotalChanged: the new total
  std::uint16_t old_total = 0;  // TotalChanged
  std::size_t count = 0;        // PageTooLarge: bytes; PastTotal: names on the page
  std::string message;          // Request: "request: ..", "decode: ..", "encode: .."

  std::string display() const;
};

struct CapabilityNamesFetch {
  struct NotSupported {};
  struct AlreadyCached {};
  struct Fetched {
    std::vector<std::string> names;
  };
  struct Failed {
    CapabilityNamesError error;
  };
  std::variant<NotSupported, AlreadyCached, Fetched, Failed> outcome;
};

// Runs once per hello, after the hello answer gave the bits.
asio::awaitable<CapabilityNamesFetch> fetch_capability_names(CapabilityNamesLink& link, std::uint64_t bits,
                                                             CapabilityNamesCache& cache,
                                                             runtime::Clock& clock = runtime::steady_clock());

// Logs the outcome (target scrivanta_device_driver::capability_names); `device` is the wire id.
void report_fetch(const CapabilityNamesCache& cache, std::string_view device, DeviceFamily family, std::uint64_t bits,
                  const CapabilityNamesFetch& outcome);

}  // namespace scrivanta::device_driver
