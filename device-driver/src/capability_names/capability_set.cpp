/*
 * Combines a device's family, capability bits and advertised names into one capability set, and
 * derives numeric codes from family, firmware version and names. The capability table decides the
 * outcome: a bit or a known name counts only if its row applies to the family, while well-formed
 * names the table lacks are kept as extras. The mutex-guarded cache holds advertised names
 * together with the bits they were fetched for, so a later caller can tell whether they still
 * match.
 */
#include "scrivanta/device_driver/capability_names.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace scrivanta::device_driver {
namespace {

// An unrestricted row fits every family; a restricted one fits only the family whose registry code
// it carries.
bool applies(const CapabilityRow& row, std::uint8_t family_code) {
  return !row.restricted || row.family_code == family_code;
}

// Spelled-out ASCII ranges keep the answer independent of the locale; bytes above 0x7F fall
// outside both.
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A name the host accepts: 1 to 48 bytes of lower-case letters, digits and single dashes,
// starting with a letter or digit and not ending with a dash.
bool well_formed(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (!lower_or_digit(name.front()) || name.back() == '-') return false;
  // The first byte was checked above, so starting at 1 loses nothing and guarantees that name[i -
  // 1] exists. "a-b" passes, "a--b" fails at its second dash.
  for (std::size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-') {
      if (name[i - 1] == '-') return false;
    } else if (!lower_or_digit(c)) {
      return false;
    }
  }
  return true;
}

// An unsigned decimal number, whole text; an optional leading '+'.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is stripped first: "+7" gives 7, while "++7" and
  // a lone "+" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping early means trailing text, as in "7a"; a value beyond 64 bits sets the error code.
  // Neither yields a partial number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The leading decimal digits of the text; at least one.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Major and minor must be whole numbers, but the patch part needs only leading digits:
// "2026.7.11-rc1" gives {2026, 7, 11}, and "2.0" gives nothing for want of a second dot.
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
  // std::isspace is undefined for negative values, which a plain char may hold, hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  const auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = text.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  auto major = whole_number(text.substr(0, first_dot));
  auto minor = whole_number(text.substr(first_dot + 1, second_dot - first_dot - 1));
  auto patch = leading_number(text.substr(second_dot + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return std::array<std::uint64_t, 3>{*major, *minor, *patch};
}

}  // namespace

std::vector<std::string> names_from_bits(DeviceFamily family, std::uint64_t bits) {
  const std::uint8_t code = registry_family_code(family);
  std::vector<std::string> names;
  for (const CapabilityRow& row : capability_table()) {
    if (row.has_bit && (bits & row.bit) != 0 && applies(row, code)) names.emplace_back(row.name);
  }
  return names;
}

std::vector<std::string> firmware_names(DeviceFamily family, std::vector<std::string> names) {
  if (family != DeviceFamily::korrin) return names;
  const std::uint8_t code = registry_family_code(family);
  for (std::string& name : names) {
    for (const CapabilityRow& row : capability_table()) {
      // Renaming changes the very string being compared, so the break below stops a new name from
      // being matched against later rows and renamed again. Names without an applicable alias stay
      // as they are.
      if (row.alias && row.name == name && applies(row, code)) {
        name = std::string(*row.alias);
        break;
      }
    }
  }
  return names;
}

CapabilitySet build_capability_set(DeviceFamily family, std::uint64_t bits,
                                   const std::optional<std::vector<std::string>>& advertised) {
  const auto table = capability_table();
  const std::uint8_t code = registry_family_code(family);
  // One flag per table row, so a capability given both by bit and by name, or named twice, appears
  // once in the result.
  std::vector<bool> present(table.size(), false);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CapabilityRow& row = table[i];
    present[i] = row.has_bit && (bits & row.bit) != 0 && applies(row, code);
  }
  CapabilitySet set;
  std::vector<std::string> extras;
  if (advertised) {
    for (std::size_t position = 0; position < advertised->size(); ++position) {
      const std::string& name = (*advertised)[position];
      // The limit counts positions in the advertised list, so refused and repeated names use up
      // places too.
      if (position >= kMaxAdvertisedNames || !well_formed(name)) {
        set.refused.push_back(name);
        continue;
      }
      auto row = std::find_if(table.begin(), table.end(), [&](const CapabilityRow& r) { return r.name == name; });
      if (row != table.end()) {
        // A known name that belongs to another family is refused here and never falls through to
        // the extras.
        if (applies(*row, code)) {
          present[static_cast<std::size_t>(row - table.begin())] = true;
        } else {
          set.refused.push_back(name);
        }
        continue;
      }
      if (std::find(extras.begin(), extras.end(), name) == extras.end()) extras.push_back(name);
    }
  }
  // Table names come first in table order, then the extras alphabetically, so the order in which
  // the device listed its names does not affect the order of the result.
  std::sort(extras.begin(), extras.end());
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (present[i]) set.names.emplace_back(table[i].name);
  }
  for (std::string& extra : extras) set.names.push_back(std::move(extra));
  return set;
}

bool list_contains(std::span<const std::string> names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n == name; });
}

std::vector<std::uint8_t> derive_capability_codes(DeviceFamily family,
                                                  const std::optional<std::string>& firmware_version,
                                                  std::span<const std::string> capability_names) {
  std::vector<std::uint8_t> codes;
  const bool drafting =
      family == DeviceFamily::sarnetor || family == DeviceFamily::wendal || family == DeviceFamily::ostrel;
  if (drafting && firmware_version) {
    if (auto version = parse_version(*firmware_version)) {
      const std::array<std::uint64_t, 3> minimum = family == DeviceFamily::ostrel
                                                       ? std::array<std::uint64_t, 3>{2, 0, 0}
                                                       : std::array<std::uint64_t, 3>{2026, 7, 11};
      // Arrays compare element by element from the left, as numbers: 2026.10.0 passes against
      // 2026.7.11 because 10 > 7, while 2026.7.9 does not. An unreadable or absent version adds no
      // code.
      if (*version >= minimum) codes.push_back(kCustomKeymapsCode);
    }
  }
  if (family == DeviceFamily::sarnetor || family == DeviceFamily::wendal) codes.push_back(kDraftReplaceCode);
  if (family == DeviceFamily::ostrel || list_contains(capability_names, "drive-mode-control")) {
    codes.push_back(kUsbDriveSwitchCode);
  }
  return codes;
}

std::optional<CachedCapabilityNames> CapabilityNamesCache::get() const {
  // The return value is copied while the lock is held, so the caller's copy is unaffected by a
  // later set().
  std::lock_guard lock(mutex_);
  return value_;
}

void CapabilityNamesCache::set(std::optional<CachedCapabilityNames> value) {
  // Locals are destroyed in reverse order, so declaring this before the guard makes the mutex
  // unlock first; swapping the two lines would free the old names under the lock.
  std::optional<CachedCapabilityNames> old;  // freed outside the lock
  std::lock_guard lock(mutex_);
  old = std::exchange(value_, std::move(value));
}

void cache_names(CapabilityNamesCache& cache, std::optional<CachedCapabilityNames> value) {
  cache.set(std::move(value));
}

std::optional<CachedCapabilityNames> cached_names(const CapabilityNamesCache& cache) { return cache.get(); }

}  // namespace scrivanta::device_driver
