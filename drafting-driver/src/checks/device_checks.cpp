#include "scrivanta/drafting_driver/device_checks.hpp"

#include <fmt/format.h>

#include "scrivanta/drafting_driver/drafts_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::drafting_driver::lib {

namespace dd = scrivanta::device_driver;
using platform::LogLevel;

namespace {

constexpr std::string_view kTarget = "scrivanta_drafting_driver";
constexpr std::size_t kMaxNameBytes = 192;
constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::size_t kClipBytes = 64;

// True when every character of the text (valid UTF-8 throughout) passes `allowed`.
template <typename Allowed>
bool every_character(std::string_view text, Allowed allowed) {
  while (!text.empty()) {
    auto decoded = protocol::decode_utf8_char(text);
    if (!decoded || !allowed(decoded->first)) return false;
    text.remove_prefix(decoded->second);
  }
  return true;
}

bool is_name_character(char32_t c) { return c >= 0x20 && !(c >= 0x7F && c <= 0x9F); }
bool is_version_character(char32_t c) { return c >= 0x21 && c <= 0x7E; }

}  // namespace

std::optional<std::string> parse_device_name(const TextAnswer& answer) {
  if (!answer) {
    platform::log_event(LogLevel::Debug, kTarget, "drafting: DEVICE_NAME unanswered; no name",
                        {{"error", answer.error()}});
    return std::nullopt;
  }
  const auto trimmed = protocol::trim_unicode_white_space(*answer);
  if (!trimmed.empty() && trimmed.size() <= kMaxNameBytes && every_character(trimmed, is_name_character)) {
    return std::string(trimmed);
  }
  if (!answer->empty()) {
    platform::log_event(LogLevel::Debug, kTarget, "drafting: DEVICE_NAME unreadable; no name",
                        {{"bytes", answer->size()}});
  }
  return std::nullopt;
}

std::optional<std::string> parse_firmware_version(const TextAnswer& answer) {
  if (!answer) {
    platform::log_event(LogLevel::Debug, kTarget, "drafting: FIRMWARE_VERSION unanswered; version unknown",
                        {{"error", answer.error()}});
    return std::nullopt;
  }
  const auto trimmed = protocol::trim_unicode_white_space(*answer);
  if (!trimmed.empty() && trimmed.size() <= kMaxVersionBytes && every_character(trimmed, is_version_character)) {
    return std::string(trimmed);
  }
  if (!answer->empty()) {
    platform::log_event(LogLevel::Debug, kTarget, "drafting: FIRMWARE_VERSION unreadable; version unknown",
                        {{"version", *answer}});
  }
  return std::nullopt;
}

std::optional<std::string> parse_version(const VersionAnswer& answer) {
  if (!answer) {
    platform::log_event(LogLevel::Debug, kTarget, "drafting: VERSION unanswered; version unknown",
                        {{"error", answer.error()}});
    return std::nullopt;
  }
  return fmt::format("{}.{}.{}", answer->major, answer->minor, answer->patch);
}

std::string clip_text_64(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  std::size_t end = kClipBytes;
  // Back off continuation bytes so the cut falls before the character they belong to.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool settings_match(const SettingsValues& current, const SettingsValues& wanted) {
  const bool flag_ok = !wanted.flag || !current.flag || *wanted.flag == *current.flag;
  const bool number_ok = !wanted.number || !current.number || *wanted.number == *current.number;
  return flag_ok && number_ok;
}

dd::OpResult<void> offline_update_allowed(std::uint64_t capability_bits, SessionLink link) {
  if ((capability_bits & kOfflineUpdateCapabilityBit) == 0) return std::unexpected(firmware_lacks("offline-update"));
  if (link != SessionLink::Usb) return std::unexpected(dd::message_error("offline update needs a USB connection"));
  return {};
}

}  // namespace scrivanta::drafting_driver::lib
