#pragma once
// A simulated Korrin keyboard that speaks the wire format byte for byte: it takes the frames a
// host writes (COBS already removed), answers them from the primary node (1) and the motor node
// (2) as the firmware would, and can be scripted per endpoint to answer Busy, refuse with an error
// code, stay silent, hold a request for the test to answer later, or answer with raw bytes. It also
// makes the notifications a keyboard sends on its own. Adapters put it behind a link: the
// in-process channel link, a umockdev USB device, or a GATT service on a mocked BlueZ.
//
// Firmware updates go through for real: each MCU assembles the DFU chunks it is sent (every
// chunk must start where the last one ended; offset 0 begins a new image), keeps the image at
// finalize, and runs it after its reset, reporting the version the image carries (see
// firmware_image). A primary reset restarts the keyboard: it stops answering and tells its
// restart listener, whose adapter takes the link down and, unless the keyboard is scripted to
// stay away, brings it up again as a new connection.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/korrin_wire/shared_types.hpp"

namespace scrivanta::testing {

// One frame the keyboard received.
struct SimReceivedFrame {
  std::uint32_t dst = 0;
  std::uint32_t src = 0;
  std::uint16_t endpoint = 0;
  std::uint32_t seq = 0;
  korrin::wire::FrameKind kind = korrin::wire::FrameKind::Request;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> raw;
};

enum class SimAction {
  Answer,  // the firmware's answer
  Busy,    // Error frame with code 4
  Error,   // Error frame with `code`
  Silent,  // no answer at all
  Hold,    // kept; the test answers it with answer_held()
  Raw,     // a Response frame carrying `payload` as is
};

// One MCU's firmware update: the image being received and the one kept by the last finalize.
struct SimFirmware {
  std::vector<std::uint8_t> receiving;
  std::optional<std::vector<std::uint8_t>> staged;
  // Scripted failures: the chunk at this offset is refused; the finalize is refused; the reset
  // brings the old image back (an A/B revert of the new one).
  std::optional<std::uint32_t> refuse_chunk_at;
  bool refuse_finalize = false;
  bool keep_old_image = false;
  // Takes a chunk at any offset (for tests of the host's own offset checks).
  bool accept_any_offset = false;
  std::size_t chunks_taken = 0;
  std::size_t finalized = 0;
};

// What the keyboard does once its primary MCU restarted.
enum class SimAfterRestart {
  ComeBack,  // up again after the restart, on whatever image it now runs
  StayAway,  // never seen again
};

// How the keyboard treats one request.
struct SimStep {
  SimStep(SimAction action = SimAction::Answer, std::uint16_t code = 0,
          std::vector<std::uint8_t> payload = {})  // NOLINT
      : action(action), code(code), payload(std::move(payload)) {}
  SimAction action = SimAction::Answer;
  std::uint16_t code = 0;
  std::vector<std::uint8_t> payload;
};

class SimKeyboard {
 public:
  using Action = SimAction;
  using Step = SimStep;

  // What the model answers with.
  struct State {
    korrin::wire::GetLimitsResponse limits{8, 4, 64, 16};
    korrin::wire::VersionResponse version{1, 4, 2};
    korrin::wire::VersionResponse motor_version{0, 9, 1};
    korrin::wire::PowerConfigWire power_config{30, 600};
    std::array<std::uint8_t, 32> keymap_doc_hash{};
    bool keymap_doc_hash_set = false;
    bool keymap_layer_ok = true;
    std::uint8_t keymap_total = 20;
    std::uint8_t keymap_page_size = 16;
    // The overrides the firmware holds over its factory keymap, per layer in the order they were
    // set, once hold_keymap() was called: then KeymapSet, KeymapGet and KeymapGetAll work on them
    // (pages of `limits.keymap_getall_page`). Without it KeymapGetAll answers `keymap_total`
    // made-up entries in pages of `keymap_page_size`, and KeymapGet and KeymapSet are refused.
    std::optional<std::vector<std::vector<std::pair<korrin::wire::KeyId, korrin::wire::Binding>>>> keymap_layers;
    std::uint8_t active_layer = 0;
    // The OS profile the keyboard holds per transport index (0 USB, 1 to 3 its Bluetooth slots),
    // set by OsProfileSet; false answers every OsProfileSet with a refusal.
    std::map<std::uint8_t, korrin::wire::OsKind> os_profiles;
    bool os_profile_ok = true;
    // A keyboard of `layer_count` layers holding no overrides; its limits say the same.
    void hold_keymap(std::uint8_t layer_count) {
      limits.layer_count = layer_count;
      keymap_layers.emplace(layer_count);
    }
    // The drum timer: Start and Stop set `running`, Reset stops it at zero, Configure takes the
    // mode and durations (stopped), NextTimerMode moves to the next mode; the others leave it.
    korrin::wire::TimerState timer = [] {
      korrin::wire::TimerState t{};
      t.mode = korrin::wire::TimerMode{korrin::wire::TimerMode::CountUp{}};
      t.work_minutes = 25;
      t.break_minutes = 5;
      t.countdown_minutes = 10;
      return t;
    }();
    bool tallyglass_enabled = true;
    std::uint32_t word_count = 1234;
    std::optional<std::string> serial = std::string("KB-0042");
    std::uint16_t motor_session = 9;
    std::uint16_t halt_gen = 4;
    korrin::wire::motor::Admission admission{korrin::wire::motor::Admission::Accepted{}};
    bool report_outcome = true;          // a MotionOutcome follows an accepted motion
    bool foreign_outcome_first = false;  // ...preceded by one for another op and a corrupt one
    korrin::wire::motor::Outcome outcome = korrin::wire::motor::Outcome::Done;
    korrin::wire::motor::Position ack_position{korrin::wire::motor::Position::Known{100}};
    korrin::wire::motor::Position outcome_position{korrin::wire::motor::Position::Known{105}};
    korrin::wire::motor::HealthResponse motor_health{120, true, 2, false, 1, false, true, 6};
    korrin::wire::motor::MagneticEncoderResponse encoder{3, 1000, 2000, 3000};
    // Drums that move as asked: a jog's outcome reports the ticks it asked for, the timer drum's
    // encoder follows the drum's ticks (one sector a tick, ten sectors) and a timer Rehome brings
    // the drum and its encoder back to zero. Off, every outcome reports 5 ticks and the encoder
    // keeps `encoder`.
    bool drums_follow_motion = false;
    std::int64_t timer_drum_ticks = 0;
    bool motor_led_ok = true;  // the motor's answer to an LED command
    // The hello's answer: the capability mask and the identity the keyboard states.
    std::uint64_t firmware_capabilities = 0;
    std::uint8_t hello_family = 4;
    std::uint8_t hello_class = 0;
    std::uint8_t transport_index = 1;  // TransportInfo's 1-based answer
    // CAPABILITY_NAMES: the names, paged so that no page's text passes `names_page_bytes`.
    std::vector<std::string> capability_names;
    std::size_t names_page_bytes = 200;
    // The Battery answer; none refuses the request (the battery reads as unknown).
    std::optional<korrin::wire::BatteryResponse> battery;
    // The charge current (mA) every Charger request is answered with; none refuses them (the
    // battery then reads as not charging).
    std::optional<std::int16_t> charge_current;
    // The radio chip's id and Bluetooth address HardwareId answers with; none refuses it.
    std::optional<korrin::wire::HardwareIdResponse> hardware_id;
    // Firmware updates of the two MCUs.
    SimFirmware primary_firmware;
    SimFirmware motor_firmware;
    SimAfterRestart after_restart = SimAfterRestart::ComeBack;
    // The keymap overrides are gone after the restart (an update that clears the settings).
    bool restart_clears_keymap = false;
    // After its reset the motor MCU answers no more requests (the primary refuses them for it).
    bool motor_stays_away = false;
    bool motor_away = false;
    // The battery level once the motor MCU has restarted.
    std::optional<std::uint16_t> battery_after_motor_reset;
    // Primary restarts so far; a restarted keyboard ignores the link it restarted on.
    std::size_t restarts = 0;
  };

  SimKeyboard() = default;
  SimKeyboard(const SimKeyboard&) = delete;
  SimKeyboard& operator=(const SimKeyboard&) = delete;

  // Requests to (node, endpoint) take the scripted steps in turn, then `otherwise`.
  void script(std::uint32_t node, std::uint16_t endpoint, std::vector<Step> steps, Step otherwise = {});
  void configure(const std::function<void(State&)>& change);
  State state() const;

  // One frame from the host; the frames to send back, in order.
  std::vector<std::vector<std::uint8_t>> handle(std::span<const std::uint8_t> frame);
  // Answers the `index`-th held request (in arrival order) now, as `how` says.
  std::vector<std::vector<std::uint8_t>> answer_held(std::size_t index, Step how = {});
  std::size_t held_count() const;

  // A frame the keyboard sends on its own (kind Request, sequence number 0) to the host node.
  std::vector<std::uint8_t> notification(std::uint16_t endpoint, std::span<const std::uint8_t> payload,
                                         std::uint32_t src = korrin::wire::kPrimaryNode) const;
  // The host node seen in the last request (3 until a request came).
  std::uint32_t host_node() const;

  // Whether received frames are kept for received() (on at first); a long benchmark run turns it
  // off so the keyboard's memory does not grow with every frame. The count goes on either way.
  void keep_received(bool keep);
  std::vector<SimReceivedFrame> received() const;
  // Every frame received so far, kept or not.
  std::size_t received_count() const;
  // Blocks the calling thread (never a runtime worker) until `count` frames have come.
  void wait_received(std::size_t count) const;

  // Told after each primary restart (outside the keyboard's lock) with the restart's number; the
  // adapter takes the link down and brings it up again unless the keyboard stays away.
  void on_restart(std::function<void(std::size_t)> listener);
  // The link the keyboard answers on: a restart makes it ignore every frame until the adapter
  // says a new link is up.
  void link_up();

  // A firmware image of `size` bytes that runs as `version` once flashed; an image too short to
  // carry the version header (8 bytes) leaves the MCU on its old version.
  static std::vector<std::uint8_t> firmware_image(korrin::wire::VersionResponse version, std::size_t size);
  static std::optional<korrin::wire::VersionResponse> image_version(std::span<const std::uint8_t> image);

  // Encodes a frame (header, payload, CRC) into a new buffer.
  static std::vector<std::uint8_t> encode_frame(const korrin::wire::FrameHeader& header);
  // The payload of an Error frame with `code` (u16 varint and CRC).
  static std::vector<std::uint8_t> error_payload(std::uint16_t code);

 private:
  std::vector<std::vector<std::uint8_t>> respond(const SimReceivedFrame& request, const Step& step);
  std::vector<std::vector<std::uint8_t>> firmware_answer(const SimReceivedFrame& request);
  // A DFU request to one MCU's update: whether the MCU accepts it.
  bool take_dfu(SimFirmware& firmware, std::span<const std::uint8_t> payload);
  // Restarts the primary MCU (and with it the keyboard) on its staged image.
  void restart_primary();
  void restart_motor();
  std::vector<std::vector<std::uint8_t>> primary_answer(const SimReceivedFrame& request);
  std::vector<std::vector<std::uint8_t>> motor_answer(const SimReceivedFrame& request);
  std::vector<std::uint8_t> answer_frame(const SimReceivedFrame& request, korrin::wire::FrameKind kind,
                                         std::span<const std::uint8_t> payload) const;

  struct Script {
    std::vector<Step> steps;
    std::size_t next = 0;
    Step otherwise;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  State state_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, Script> scripts_;
  std::vector<SimReceivedFrame> received_;
  std::size_t received_total_ = 0;
  bool keep_received_ = true;
  std::vector<SimReceivedFrame> held_;
  std::uint32_t host_node_ = korrin::wire::kHostNode;
  std::function<void(std::size_t)> restart_listener_;
  bool link_down_ = false;
  std::size_t restart_to_report_ = 0;
};

}  // namespace scrivanta::testing
