// Runs the service with a simulated Korrin keyboard plugged in below libusb, for the front-end's
// browser suites that need what only a real keyboard has: the timer and Tallyglass drums with
// their motor, drum colours, idle timeouts, the knob and the switch matrix (see sim_host.hpp for
// how the service is started and ended).
//
//   scrivanta-sim-keyboard-host [--serial=KBSIM00042] [--buttons] [--matrix] --ready=<discovery file>
//       --out=<file> --err=<file> -- <service binary> [service arguments]
//
// The keyboard is plugged in once the discovery file exists, so the service is watching for it.
// Its drums move as asked (a jog moves the timer drum's encoder, a re-home brings it back to
// zero), it is charging and it reports its radio's id and address. Every 200 ms, `--buttons`
// makes it use its knob and drum buttons in turn (the four tilts, a turn each way, a press and its
// release, then timer start/stop, timer reset and Tallyglass start/stop), and `--matrix` closes
// and opens the next switch of its matrix test (every key of the six rows, row by row, then the
// three drum buttons).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/notification.hpp"
#include "scrivanta/testing/sim_host.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace {

namespace st = scrivanta::testing;
namespace kw = korrin::wire;

struct Options {
  std::string serial = "KBSIM00042";  // a keyboard serial has at most ten characters
  bool buttons = false;
  bool matrix = false;
};

bool take_option(std::string_view a, Options& o) {
  if (a.starts_with("--serial=") && a.size() > 9) {
    o.serial = std::string(a.substr(9));
    return true;
  }
  if (a == "--buttons") {
    o.buttons = true;
    return true;
  }
  if (a == "--matrix") {
    o.matrix = true;
    return true;
  }
  return false;
}

// The capabilities the keyboard's hello states: its keymap limits, Tallyglass control and its
// radio's hardware id.
constexpr std::uint64_t kCapabilities = (std::uint64_t{1} << 18) | (std::uint64_t{1} << 48) | (std::uint64_t{1} << 56);

using Aux = kw::AuxEvent;
const std::array<Aux, 11> kAuxSequence{{
    {Aux::JoystickTilt{kw::JoystickDirection::Up}},
    {Aux::JoystickTilt{kw::JoystickDirection::Down}},
    {Aux::JoystickTilt{kw::JoystickDirection::Left}},
    {Aux::JoystickTilt{kw::JoystickDirection::Right}},
    {Aux::JoystickRotate{-1, 1}},
    {Aux::JoystickRotate{1, 1}},
    {Aux::JoystickClick{true}},
    {Aux::JoystickClick{false}},
    {Aux::TimerToggle{}},
    {Aux::TimerReset{}},
    {Aux::TallyglassToggle{}},
}};

// The switches of the matrix test: the six rows of keys (17, 17, 17, 13, 13 and 11), then the
// drum buttons at row 3, columns 13 to 15.
std::vector<std::pair<std::uint8_t, std::uint8_t>> matrix_switches() {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  const std::array<std::uint8_t, 6> lengths{17, 17, 17, 13, 13, 11};
  for (std::uint8_t row = 0; row < lengths.size(); ++row)
    for (std::uint8_t col = 0; col < lengths[row]; ++col) out.emplace_back(row, col);
  for (std::uint8_t col = 13; col <= 15; ++col) out.emplace_back(3, col);
  return out;
}

std::vector<std::uint8_t> matrix_payload(std::uint8_t row, std::uint8_t col, bool closed) {
  std::vector<std::uint8_t> payload{row, col, static_cast<std::uint8_t>(closed ? 1 : 0)};
  payload.push_back(kw::crc8(payload));
  return payload;
}

std::vector<std::uint8_t> aux_payload(const kw::AuxEvent& event) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(kw::AuxButtonNotification{event}, buffer);
  if (!encoded) return {};
  return {encoded->begin(), encoded->end()};
}

}  // namespace

int main(int argc, char** argv) {
  st::run_under_umockdev_preload();
  st::SimHost host;
  Options options;
  if (!host.parse(
          argc, argv, [&](std::string_view a) { return take_option(a, options); },
          "scrivanta-sim-keyboard-host [--serial=TEXT] [--buttons] [--matrix]"))
    return 2;

  st::UmockdevTestbed bed;
  st::SimKeyboard keyboard;
  keyboard.configure([&](st::SimKeyboard::State& s) {
    s.serial = options.serial;
    s.firmware_capabilities = kCapabilities;
    s.hold_keymap(4);
    s.battery = kw::BatteryResponse{kw::BatteryResponse::Status{82, 4050}};
    s.charge_current = 350;
    // Radio chip id 1A2B3C4D5E6F7081, public address C6:55:44:33:22:11.
    s.hardware_id = kw::HardwareIdResponse{{0x5E6F7081, 0x1A2B3C4D}, {0x44332211, 0xC655}, 0};
    s.drums_follow_motion = true;
    s.encoder.sector = 0;
    // The motor shows the timer's 25 minutes, adopted, with both drums at rest.
    s.motor_health = kw::motor::HealthResponse{1500, true, 0, false, 0, false, false, 0};
  });

  if (int failed = host.start()) return failed;
  bed.announce_to(host.service_pid());
  auto served = st::UmockdevSimKeyboard::plug(bed, {.serial = options.serial}, keyboard);

  const auto switches = matrix_switches();
  const std::uint16_t matrix_endpoint = kw::wire_id(kw::PrimaryEndpoint::KeyboardMatrix);
  std::size_t tick = 0;
  return host.serve([&] {
    if (options.buttons)
      served->send_frame(
          keyboard.notification(kw::kNotifyAuxButton, aux_payload(kAuxSequence[tick % kAuxSequence.size()])));
    if (options.matrix) {
      const auto [row, col] = switches[tick % switches.size()];
      served->send_frame(keyboard.notification(matrix_endpoint, matrix_payload(row, col, true)));
      served->send_frame(keyboard.notification(matrix_endpoint, matrix_payload(row, col, false)));
    }
    ++tick;
  });
}
