// The drafting-class status operations: backlight settings (with read-backs until the device
// shows what it settled on), configuration, state, account match, statistics and identity.

#include <fmt/format.h>

#include "scrivanta/drafting_driver/bond.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

namespace {

constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

// Returns the error to hand back when bit n is clear, and nullopt when it is set. Callers test it
// before sending, so an operation the device does not advertise causes no traffic.
std::optional<dd::OperationError> gate(std::uint64_t bits, int n, std::string_view name) {
  if ((bits & bit(n)) != 0) return std::nullopt;
  return dd::OperationError{dd::OperationErrorKind::Unsupported,
                            fmt::format("device firmware does not advertise {}", name)};
}

// The third value says whether keyboard values follow: {1, 60, 0, 1, 30} gives an enabled screen
// at 60 and no keyboard fields. Both keyboard fields are set together or not at all, and
// settings_set relies on that when it reads the brightness after testing only the enabled field.
dd::DeviceSettings settings_of(const FiveU32& a) {
  dd::DeviceSettings s{a.values[0] != 0, a.values[1], std::nullopt, std::nullopt};
  if (a.values[2] != 0) {
    s.kbd_backlight_enabled = a.values[3] != 0;
    s.kbd_backlight_brightness = a.values[4];
  }
  return s;
}

// Each keyboard value is compared only when both sides have it.
bool settled(const dd::DeviceSettings& got, const dd::DeviceSettings& asked) {
  if (got.backlight_enabled != asked.backlight_enabled || got.backlight_brightness != asked.backlight_brightness) {
    return false;
  }
  // A device that reports no keyboard values therefore counts as settled on its screen values
  // alone, even when keyboard values were asked for.
  if (got.kbd_backlight_enabled && asked.kbd_backlight_enabled &&
      *got.kbd_backlight_enabled != *asked.kbd_backlight_enabled) {
    return false;
  }
  return !(got.kbd_backlight_brightness && asked.kbd_backlight_brightness &&
           *got.kbd_backlight_brightness != *asked.kbd_backlight_brightness);
}

BodyEncoder read_settings_body() {
  return [](BodyWriter& w) { return w.form(0); };
}

// Form 1 carries the screen values and form 2 the keyboard values; form 0, the read, has nothing
// after it. The chain stops at the first field that does not fit.
BodyEncoder backlight_body(std::uint32_t form, bool enabled, std::uint32_t brightness) {
  return [=](BodyWriter& w) { return w.form(form) && w.u32(enabled ? 1 : 0) && w.u32(brightness); };
}

dd::DeviceConfig config_of(const DeviceConfigAnswer& a) {
  dd::DeviceConfig c;
  c.active_keyboard_layout = a.active_keyboard_layout;
  c.keyboard_layouts = a.keyboard_layouts;
  c.font = a.font;
  c.timezone = a.timezone;
  c.sync_folder = a.sync_folder;
  c.lock_enabled = a.lock_enabled != 0;
  c.lock_can_enable = a.lock_can_enable != 0;
  c.plus_features = a.plus_features;
  c.stay_awake_connected = a.stay_awake_connected != 0;
  c.timeout_connected_min = a.timeout_connected_min;
  c.timeout_disconnected_min = a.timeout_disconnected_min;
  // Up to 10 fields mean no power policy, and 11 or 12 mean there is one. From 13 on the mask
  // decides, and bits 5 to 7 must all be set: 0xE0 gives true, 0x60 gives false.
  if (a.fields_present <= 10) {
    c.power_policy_supported = false;
  } else if (a.fields_present < 13) {
    c.power_policy_supported = true;
  } else {
    c.power_policy_supported = (a.config_mask & 0xE0) == 0xE0;
  }
  // A short answer or an empty text leaves refusal at its default.
  if (a.fields_present >= 12 && !a.refusal.empty()) c.refusal = a.refusal;
  return c;
}

// Waits before each of the three reads, 400 ms in all. They grow so that a quick device is noticed
// early and a slow one still gets time.
constexpr std::array<std::chrono::milliseconds, 3> kReadBackPauses = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(250)};

}  // namespace

dd::AsyncOp<dd::DeviceSettings> DraftingSession::settings_get() {
  if (auto refused = gate(capability_bits(), 33, "backlight")) co_return std::unexpected(std::move(*refused));
  const BodyEncoder body = read_settings_body();
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(host(), proc::kSettings, body, read_five_u32));
  co_return settings_of(answer);
}

// Returns what the device shows, which may differ from what was asked. The screen is written
// first, the keyboard only if needed, and the read-backs are skipped when the write answers
// already match.
dd::AsyncOp<dd::DeviceSettings> DraftingSession::settings_set(dd::DeviceSettings asked) {
  // Checked before anything is sent, because the code below reads both keyboard values once it
  // knows that one of them is set.
  if (asked.kbd_backlight_enabled.has_value() != asked.kbd_backlight_brightness.has_value()) {
    co_return std::unexpected(
        dd::message_error("kbd_backlight_enabled and kbd_backlight_brightness must be set together"));
  }
  if (auto refused = gate(capability_bits(), 33, "backlight")) co_return std::unexpected(std::move(*refused));
  const ActorHandle link = host();
  const BodyEncoder screen_body = backlight_body(1, asked.backlight_enabled, asked.backlight_brightness);
  SCRIVANTA_CO_TRY(auto screen, co_await proc_request(link, proc::kSettings, screen_body, read_five_u32));
  dd::DeviceSettings current = settings_of(screen);
  // The answer to the screen write reports the keyboard too, so the second write is left out when
  // the device has no keyboard values or already holds the ones asked for.
  if (asked.kbd_backlight_enabled && current.kbd_backlight_enabled &&
      (*current.kbd_backlight_enabled != *asked.kbd_backlight_enabled ||
       *current.kbd_backlight_brightness != *asked.kbd_backlight_brightness)) {
    const BodyEncoder keyboard_body = backlight_body(2, *asked.kbd_backlight_enabled, *asked.kbd_backlight_brightness);
    SCRIVANTA_CO_TRY(auto keyboard, co_await proc_request(link, proc::kSettings, keyboard_body, read_five_u32));
    current = settings_of(keyboard);
  }
  if (settled(current, asked)) co_return current;

  // Read back until the device shows what it settled on.
  std::optional<dd::DeviceSettings> last;
  // Keeps the newest failure for the final message, while last keeps the newest readable settings
  // that did not match.
  std::string last_error;
  for (auto pause : kReadBackPauses) {
    co_await runtime::sleep_for(link.clock(), pause);
    const BodyEncoder read_body = read_settings_body();
    // A failed read is tested by hand instead of ending the operation, since a later pass may
    // still succeed.
    auto read = co_await proc_request(link, proc::kSettings, read_body, read_five_u32);
    if (!read) {
      platform::log_event(platform::LogLevel::Debug, kLogTarget, "settings re-read failed; reading again",
                          {platform::LogField{"error", read.error().text}});
      last_error = read.error().text;
      continue;
    }
    auto settings = settings_of(*read);
    if (settled(settings, asked)) co_return settings;
    last = settings;
  }
  // Settling on other values is a success: if 85 was asked and the device keeps showing 80, the
  // caller gets 80. The error below is left for the case where none of the three reads succeeded,
  // so one good read outweighs later failures.
  if (last) co_return *last;
  co_return std::unexpected(dd::message_error(
      "the device answered the write, but its settings couldn\u2019t be read back to show what it settled on: " +
      last_error));
}

dd::AsyncOp<dd::DeviceConfig> DraftingSession::config_get() {
  if (auto refused = gate(capability_bits(), 30, "device-config")) co_return std::unexpected(std::move(*refused));
  const BodyEncoder body = zero_byte_body();
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(host(), proc::kConfig, body, read_device_config_answer));
  co_return config_of(answer);
}

dd::AsyncOp<dd::DeviceConfig> DraftingSession::config_set(dd::DeviceConfigKey key, std::string value) {
  if (auto refused = gate(capability_bits(), 30, "device-config")) co_return std::unexpected(std::move(*refused));
  // The enumerator's number goes over the wire, so renumbering DeviceConfigKey would change which
  // setting is written.
  const auto index = static_cast<std::uint32_t>(key);
  // The leading 1 marks a write, where config_get sends a single 0 to the same procedure. Both
  // read the same kind of answer, so a write returns the configuration as the device reports it.
  const BodyEncoder body = [index, value = std::move(value)](BodyWriter& w) {
    return w.byte(1) && w.u32(index) && w.text(value);
  };
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(host(), proc::kConfig, body, read_device_config_answer));
  co_return config_of(answer);
}

dd::AsyncOp<dd::DraftingDeviceState> DraftingSession::state_get() {
  if (auto refused = gate(capability_bits(), 3, "device-state")) co_return std::unexpected(std::move(*refused));
  const ActorHandle link = host();
  const BodyEncoder body = zero_byte_body();
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(link, proc::kDeviceState, body, read_device_state_answer));
  // A state read doubles as a bond check, but only when the answer carries a generation to
  // compare.
  if (auto generation = answer.bond_generation_if_present()) check_bond_generation(shared_, *generation, link);
  co_return state_view(answer);
}

dd::AsyncOp<dd::DraftingAccountMatch> DraftingSession::account_match(std::string email) {
  if (auto refused = gate(capability_bits(), 32, "account-match")) co_return std::unexpected(std::move(*refused));
  // The encoder owns the address text, so it stays valid while the request is awaited.
  const BodyEncoder body = [email = std::move(email)](BodyWriter& w) { return w.text(email); };
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(host(), proc::kAccountMatch, body, read_two_u32));
  co_return dd::DraftingAccountMatch{answer.first != 0, answer.second != 0};
}

// There is no capability gate here, so the request goes out whatever bits the device advertises.
dd::AsyncOp<dd::DeviceStats> DraftingSession::stats_get() {
  const BodyEncoder empty;
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(host(), proc::kStats, empty, read_five_u32));
  const auto& v = answer.values;
  // The fifth value is a mask only when the device sent it. With five fields and a mask of 0x2,
  // session_seconds stays unset and draft_word_count is filled; with four fields both are filled.
  // The two kb figures are copied in either case.
  const bool masked = answer.fields_present >= 5;
  dd::DeviceStats stats;
  if (!masked || (v[4] & 0x1) != 0) stats.session_seconds = v[0];
  if (!masked || (v[4] & 0x2) != 0) stats.draft_word_count = v[1];
  stats.kb_sampler_overruns = v[2];
  stats.kb_worst_scan_lag_ms = v[3];
  co_return stats;
}

dd::AsyncOp<dd::DeviceIdentity> DraftingSession::identity_get() {
  if (auto refused = gate(capability_bits(), 36, "device-identity")) co_return std::unexpected(std::move(*refused));
  const BodyEncoder empty;
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(host(), proc::kIdentity, empty, read_device_identity_answer));
  // The email is passed on as received, whatever the two flags say.
  co_return dd::DeviceIdentity{answer.signed_in != 0, answer.disclosed != 0, answer.email};
}

}  // namespace scrivanta::drafting_driver
