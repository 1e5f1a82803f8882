#pragma once
// active-keyboard.json: the keyboard the user chose as the active one.
//
//   {
//     "schema_version": 1,
//     "chosen": "usb:ABC123"
//   }
//
// Reading never fails: an unreadable or malformed file is logged and reads as no document (and
// stays where it is). A file from a newer build is read as it is after a warning, but never
// written over.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::platform::active_keyboard {

inline constexpr std::string_view kFileName = "active-keyboard.json";
inline constexpr std::uint32_t kSchemaVersion = 1;

struct ActiveKeyboardFile {
  std::uint32_t schema_version = kSchemaVersion;
  std::optional<std::string> chosen;  // absent, null and "" all mean no choice
  bool operator==(const ActiveKeyboardFile&) const = default;
};
const protocol::json::Type& json_type(protocol::json::TypeTag<ActiveKeyboardFile>);

// The choice: none for "no document"; a document whose choice is none or a device id.
using ActiveChoice = std::optional<std::string>;

std::optional<ActiveChoice> read_active_keyboard(const std::filesystem::path& path);
std::expected<void, MigrationError> write_active_keyboard(const std::filesystem::path& path,
                                                          const ActiveChoice& chosen);
std::string active_keyboard_text(const ActiveChoice& chosen);

using ActiveKeyboardDocument = persistence::StoredDocument<ActiveChoice>;
// A new (uncached) document handle for <config>/active-keyboard.json.
std::shared_ptr<ActiveKeyboardDocument> active_keyboard_document(const std::filesystem::path& config,
                                                                 runtime::Clock& clock = runtime::steady_clock());

}  // namespace scrivanta::platform::active_keyboard
