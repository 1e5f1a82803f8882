#pragma once
// The smaller answers and events: application catalog entries (catalog.*), the keyboard timer
// (device.timer, timer.*), the word counter (tallyglass.*), the focused application
// (documents.activeDocument.*) and the input-injection permission (system.accessibility.status).
// Focus profiles are written in the form of focus_profile.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/api/focus_profile.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/keystroke.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

// One application of the catalog as the API shows it.
struct CatalogApp {
  std::string bundle_id;
  std::string name;
  std::string group;
  std::vector<protocol::AppOs> platforms;              // in the record's order
  std::map<std::string, protocol::Keystroke> actions;  // by action id
  std::vector<std::string> unbound;
  bool hidden = false;
  std::map<std::string, bool> overridden;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<CatalogApp>);

// The keyboard timer as the API shows it (not the keyboard's wire message of that name).
struct TimerState {
  protocol::TimerMode mode = protocol::TimerMode::pomodoro_work;
  bool running = false;
  std::uint32_t total_seconds = 0;
  bool counts_down = false;
  std::uint16_t target_minutes = 0;
  std::uint16_t work_minutes = 0;
  std::uint16_t break_minutes = 0;
  std::uint16_t countdown_minutes = 0;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<TimerState>);

struct TimerResult {
  bool ok = false;
  std::string device_id;
  TimerState timer;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<TimerResult>);

struct TallyglassResult {
  bool ok = false;
  std::string device_id;
  std::uint32_t word_count = 0;
  bool running = false;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<TallyglassResult>);

struct TallyglassSnapshot {
  std::string device_id;
  std::uint32_t word_count = 0;
  std::uint32_t target = 0;
  bool running = false;
};
const json::Type& json_type(json::TypeTag<TallyglassSnapshot>);

struct FocusedApp {
  std::optional<std::string> bundle_id;  // left out when absent
  std::string name;
  std::uint32_t pid = 0;
};
const json::Type& json_type(json::TypeTag<FocusedApp>);

enum class AccessStatus : std::uint8_t { granted, denied, unknown };
const json::Type& json_type(json::TypeTag<AccessStatus>);
std::string name(AccessStatus v);  // diagnostic name: Granted, Denied, Unknown

struct AccessibilityStatus {
  AccessStatus status = AccessStatus::unknown;
  bool needed = false;
  std::optional<std::string> repair_url;  // left out when absent
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<AccessibilityStatus>);

// Field writers (each replaces an earlier value under its key).
void put_os_field(json::Value& object, protocol::AppOs os);  // "os"
// "default" in catalog.list, "entry" in catalog.getApp and catalog.set.
void put_app_field(json::Value& object, std::string_view key, const CatalogApp& app);
void put_actions_field(json::Value& object, const std::map<std::string, protocol::Keystroke>& a);  // "actions"
void put_overridden_field(json::Value& object, const std::map<std::string, bool>& overridden);     // "overridden"
void put_snapshot_field(json::Value& object, const TallyglassSnapshot& snapshot);                  // "snapshot"
void put_profile_field(json::Value& object, const FocusProfileWire& profile);                      // "profile"
void put_profiles_field(json::Value& object, const std::vector<FocusProfileWire>& profiles);       // "profiles"
void put_focused_app_field(json::Value& object, const FocusedApp& app);                            // "focused_app"
void put_access_status_field(json::Value& object, AccessStatus status);                            // "status"

}  // namespace scrivanta::api
