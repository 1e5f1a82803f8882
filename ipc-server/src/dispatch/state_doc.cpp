/*
 * Publishes two versioned state documents, the outdated units and the USB devices the service was
 * refused, and builds the udev rule text and the shell command that installs it. At startup both
 * documents are created and registered on the router, and the same documents go back to the
 * caller. When a topic needs its state, the matching snapshot function turns it into a "value"
 * object beside a "version" number. The rule text feeds both the rules accessor and the command,
 * so the two cannot drift apart.
 */
#include "scrivanta/ipc_server/state_doc.hpp"

#include <fmt/format.h>

namespace scrivanta::ipc_server::state_doc {

namespace {

// Any value other than sarnetor comes out as "ostrel", so a new enumerator needs its own branch
// here.
std::string_view outdated_unit_name(OutdatedUnit unit) {
  return unit == OutdatedUnit::sarnetor ? "sarnetor" : "ostrel";
}

json::Value versioned(json::Value value, std::uint32_t version) {
  return json::Value::object({{"value", std::move(value)}, {"version", version}});
}

// The vendor id is spelled out here, while the setup command's trigger takes it from kUsbVendorId,
// so both must name the same vendor.
constexpr std::string_view kRulesText =
    "# Lets the person logged in at this computer's screen open Scrivanta USB devices.\n"
    "# The uaccess tag hands the device node to the active local session only; systemd-logind\n"
    "# applies it in 73-seat-late.rules, which is why this file sorts before 73.\n"
    "# Nothing is world-writable and no group is needed.\n"
    "# The products are listed by the maker's USB vendor id and each product id the service\n"
    "# opens: Sarnetor 0013, Wendal 0021, Ostrel 0031, Korrin 0041 and 0141 (recovery).\n"
    "# Factory test devices are not included.\n"
    "# The Debian package installs this file in /usr/lib/udev/rules.d/; an AppImage cannot, so the\n"
    "# service shows the command that does when a device is refused.\n"
    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"39b6\", "
    "ATTR{idProduct}==\"0013|0021|0031|0041|0141\", TAG+=\"uaccess\"\n";

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

std::expected<json::Value, std::string> outdated_units_snapshot(const StateSnapshot<OutdatedDevices>& snapshot) {
  json::Array units;
  units.reserve(snapshot.value.units.size());
  for (OutdatedUnit unit : snapshot.value.units) units.emplace_back(outdated_unit_name(unit));
  return versioned(json::Value::object({{"units", json::Value(std::move(units))}}), snapshot.version);
}

std::expected<json::Value, std::string> usb_access_snapshot(const StateSnapshot<UsbAccess>& snapshot) {
  json::Array refused;
  refused.reserve(snapshot.value.refused.size());
  for (protocol::DeviceFamily family : snapshot.value.refused) refused.emplace_back(protocol::name_of(family));
  return versioned(json::Value::object(
                       {{"refused", json::Value(std::move(refused))}, {"setup_command", snapshot.value.setup_command}}),
                   snapshot.version);
}

std::string_view usb_access_rules_text() { return kRulesText; }

std::string usb_access_setup_command() {
  // The rule lines (not blank, not comments), each in single quotes (a quote inside written as
  // '\'' so the shell reads the line back exactly), joined by spaces.
  std::string joined;
  std::string_view rest = kRulesText;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Skipping blank lines first guarantees that the search below finds a character to index.
    if (is_blank(line)) continue;
    const auto first = line.find_first_not_of(" \t");
    if (line[first] == '#') continue;
    if (!joined.empty()) joined += ' ';
    joined += '\'';
    for (char c : line) {
      if (c == '\'')
        joined += "'\\''";
      else
        joined += c;
    }
    joined += '\'';
  }
  // printf repeats its format for each quoted line, so each lands on its own line of the file. tee
  // runs under sudo because a plain redirection would open the file as the ordinary user. The
  // reload must come before the trigger, which applies the new rules to devices already plugged
  // in.
  return fmt::format(
      "printf '%s\\n' {} | sudo tee /etc/udev/rules.d/{} >/dev/null && sudo udevadm control --reload-rules && "
      "sudo udevadm trigger --subsystem-match=usb --attr-match=idVendor={:04x}",
      joined, kUsbAccessRulesFileName, kUsbVendorId);
}

StartupDocuments register_startup_documents(dispatcher::MethodRouter& router) {
  StartupDocuments docs{StateDoc<OutdatedDevices>::create(OutdatedDevices{}),
                        StateDoc<UsbAccess>::create(UsbAccess{{}, usb_access_setup_command()})};
  // Each topic gets a subscription registry of its own.
  register_state_doc_topic(
      router, StateDocMethods<OutdatedDevices>{docs.outdated, std::make_shared<subscription::SubscriptionRegistry>(),
                                               kOutdatedDevicesTopic, outdated_units_snapshot});
  register_state_doc_topic(
      router, StateDocMethods<UsbAccess>{docs.usb_access, std::make_shared<subscription::SubscriptionRegistry>(),
                                         kUsbAccessTopic, usb_access_snapshot});
  return docs;
}

}  // namespace scrivanta::ipc_server::state_doc
