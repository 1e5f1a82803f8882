#pragma once
// The "slot_profiles" section of a keyboard's synced settings: the keyboard's stored slot profiles
// as the account keeps them, the account's values checked and brought to their normal form, and
// the adoption of a merged value onto this computer and the attached keyboard.
//
// Adopting is a compare-and-set: under the keyboard's keymap lock and the document's write lock
// the stored profiles are compared with what the sync pass read; only when they still match are
// the account's profiles stored. The keymap lock is let go before the profiles are carried to the
// keyboard, one slot transaction at a time, each of which takes that lock again.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/slot_service.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace asio = boost::asio;

inline constexpr std::string_view kSlotProfilesSectionKey = "slot_profiles";
inline constexpr std::string_view kSlotProfilesSectionTitle = "Slot profiles";

// What adopting a value came to; a failure is an error text beside it.
enum class SectionOutcome : std::uint8_t {
  adopted = 0,       // the account's profiles are stored here (and were offered to the keyboard)
  changed_here = 1,  // the local profiles changed after the pass read them; left for the next pass
  not_yet = 2,       // the keyboard is not attached; nothing was read or written
};
using ApplyResult = std::expected<SectionOutcome, std::string>;

struct SlotProfilesSectionHandles {
  // The slot service: its store and lost-change channel.
  std::shared_ptr<slots::SlotService> slots;
  // The id of the attached keyboard whose device folder is `storage_name`; none when none is.
  std::function<asio::awaitable<std::optional<std::string>>(std::string storage_name)> attached_device;
  // Carries one slot's OS profile to the keyboard in a keymap transaction of its own (stores the
  // profile, publishes the slot list, tells the keyboard, recomputes the keymap's fallbacks);
  // answers the failure's display text.
  std::function<asio::awaitable<std::expected<void, std::string>>(std::string device_id, std::uint8_t slot_index,
                                                                  protocol::OsProfile profile)>
      push_profile;
};

// The registered Korrin keyboard whose device folder name is `storage_name`, from the device
// manager; devices of other families never count.
asio::awaitable<std::optional<std::string>> attached_device_by_storage_id(device_driver::DeviceManager& manager,
                                                                          std::string storage_name);

// `value` without the object members whose value is null, at every depth.
protocol::json::Value without_null_members(protocol::json::Value value);

class SlotProfilesSection {
 public:
  // `storage_name` is the keyboard's device folder name; it is also the key the store is used with.
  SlotProfilesSection(std::string storage_name, SlotProfilesSectionHandles handles);

  const std::string& storage_name() const { return storage_name_; }

  // The stored profiles (the default list when none are stored), normalised, as the account value;
  // or the store's error text.
  asio::awaitable<std::expected<protocol::json::Value, std::string>> read_local() const;
  // The account's value read, checked (names at most 128 bytes) and written in normal form.
  std::expected<protocol::json::Value, std::string> normalize(const protocol::json::Value& value) const;
  // The four unset slots without names.
  protocol::json::Value default_value() const;
  // Adopts `incoming` when the stored profiles still are `expected` (the local value the pass
  // read; null members are left out on both sides before comparing; none never matches).
  asio::awaitable<ApplyResult> apply(std::optional<protocol::json::Value> expected,
                                     protocol::json::Value incoming) const;

 private:
  std::string storage_name_;
  SlotProfilesSectionHandles handles_;
};

}  // namespace scrivanta::ipc_server::parcelon_sync
