#include "scrivanta/testing/sim_keyboard.hpp"

#include <algorithm>
#include <array>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"

namespace scrivanta::testing {

namespace kw = korrin::wire;
namespace motor = korrin::wire::motor;

namespace {

template <class T>
std::vector<std::uint8_t> encode_value(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  if (!encoded) return {};
  return {encoded->begin(), encoded->end()};
}

bool is_primary(std::uint16_t endpoint, kw::PrimaryEndpoint which) { return endpoint == kw::wire_id(which); }
bool is_motor(std::uint16_t endpoint, kw::MotorEndpoint which) { return endpoint == kw::wire_id(which); }

}  // namespace

std::vector<std::uint8_t> SimKeyboard::encode_frame(const kw::FrameHeader& header) {
  std::vector<std::uint8_t> out(header.payload.size() + 64, 0);
  auto encoded = header.encode(out);
  if (!encoded) return {};
  out.resize(encoded->size());
  return out;
}

std::vector<std::uint8_t> SimKeyboard::error_payload(std::uint16_t code) {
  std::array<std::uint8_t, 8> buffer{};
  kw::WireWriter writer(buffer);
  (void)writer.put_varint(code);
  const std::uint8_t crc = writer.crc();
  (void)writer.put(crc);
  return {writer.written().begin(), writer.written().end()};
}

void SimKeyboard::script(std::uint32_t node, std::uint16_t endpoint, std::vector<Step> steps, Step otherwise) {
  std::lock_guard lock(mutex_);
  scripts_[{node, endpoint}] = Script{std::move(steps), 0, std::move(otherwise)};
}

void SimKeyboard::configure(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

SimKeyboard::State SimKeyboard::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint32_t SimKeyboard::host_node() const {
  std::lock_guard lock(mutex_);
  return host_node_;
}

void SimKeyboard::keep_received(bool keep) {
  std::lock_guard lock(mutex_);
  keep_received_ = keep;
}

std::vector<SimReceivedFrame> SimKeyboard::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t SimKeyboard::received_count() const {
  std::lock_guard lock(mutex_);
  return received_total_;
}

void SimKeyboard::wait_received(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return received_total_ >= count; });
}

std::size_t SimKeyboard::held_count() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::vector<std::uint8_t> SimKeyboard::notification(std::uint16_t endpoint, std::span<const std::uint8_t> payload,
                                                    std::uint32_t src) const {
  std::lock_guard lock(mutex_);
  return encode_frame(kw::FrameHeader{host_node_, src, endpoint, 0, kw::FrameKind::Request, payload});
}

std::vector<std::vector<std::uint8_t>> SimKeyboard::handle(std::span<const std::uint8_t> frame) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t restarted = 0;
  std::function<void(std::size_t)> listener;
  {
    std::lock_guard lock(mutex_);
    if (link_down_) return {};  // restarted: the old link is dead to it
    auto header = kw::FrameHeader::decode(frame);
    if (!header) return {};  // the firmware drops a frame that fails its CRC
    SimReceivedFrame request{header->dst,
                             header->src,
                             header->endpoint,
                             header->seq,
                             header->kind,
                             {header->payload.begin(), header->payload.end()},
                             {frame.begin(), frame.end()}};
    host_node_ = request.src;
    if (keep_received_) received_.push_back(request);
    ++received_total_;
    changed_.notify_all();
    Step step;
    if (auto it = scripts_.find({request.dst, request.endpoint}); it != scripts_.end()) {
      Script& script = it->second;
      step = script.next < script.steps.size() ? script.steps[script.next++] : script.otherwise;
    }
    if (step.action == Action::Hold) {
      held_.push_back(std::move(request));
      return {};
    }
    out = respond(request, step);
    if (restart_to_report_ != 0) {
      restarted = restart_to_report_;
      restart_to_report_ = 0;
      listener = restart_listener_;
    }
  }
  if (restarted != 0 && listener) listener(restarted);
  return out;
}

void SimKeyboard::on_restart(std::function<void(std::size_t)> listener) {
  std::lock_guard lock(mutex_);
  restart_listener_ = std::move(listener);
}

void SimKeyboard::link_up() {
  std::lock_guard lock(mutex_);
  link_down_ = false;
}

namespace {
constexpr std::array<std::uint8_t, 5> kImageMagic{'S', 'K', 'F', 'W', '1'};
constexpr std::size_t kImageHeader = kImageMagic.size() + 3;
}  // namespace

std::vector<std::uint8_t> SimKeyboard::firmware_image(kw::VersionResponse version, std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  if (size < kImageHeader) return image;
  std::copy(kImageMagic.begin(), kImageMagic.end(), image.begin());
  image[5] = static_cast<std::uint8_t>(version.major);
  image[6] = static_cast<std::uint8_t>(version.minor);
  image[7] = static_cast<std::uint8_t>(version.patch);
  return image;
}

std::optional<kw::VersionResponse> SimKeyboard::image_version(std::span<const std::uint8_t> image) {
  if (image.size() < kImageHeader || !std::equal(kImageMagic.begin(), kImageMagic.end(), image.begin()))
    return std::nullopt;
  return kw::VersionResponse{image[5], image[6], image[7]};
}

bool SimKeyboard::take_dfu(SimFirmware& firmware, std::span<const std::uint8_t> payload) {
  auto request = kw::decode<kw::DfuRequest>(payload);
  if (!request) return false;
  if (const auto* chunk = std::get_if<kw::DfuRequest::Chunk>(&request->v)) {
    if (chunk->offset == 0) firmware.receiving.clear();  // a new image begins
    if (firmware.refuse_chunk_at == chunk->offset) return false;
    if (firmware.accept_any_offset) {
      ++firmware.chunks_taken;  // taken, not assembled
      return true;
    }
    if (chunk->offset != firmware.receiving.size()) return false;  // a gap, or an overlap with what it holds
    firmware.receiving.insert(firmware.receiving.end(), chunk->data.begin(), chunk->data.end());
    ++firmware.chunks_taken;
    return true;
  }
  if (firmware.refuse_finalize || firmware.receiving.empty()) return false;
  firmware.staged = std::move(firmware.receiving);
  firmware.receiving.clear();
  ++firmware.finalized;
  return true;
}

void SimKeyboard::restart_primary() {
  SimFirmware& firmware = state_.primary_firmware;
  if (firmware.staged && !firmware.keep_old_image) {
    if (auto version = image_version(*firmware.staged)) state_.version = *version;
  }
  firmware.staged.reset();
  firmware.receiving.clear();
  if (state_.restart_clears_keymap && state_.keymap_layers) {
    for (auto& layer : *state_.keymap_layers) layer.clear();
  }
  state_.active_layer = 0;
  ++state_.restarts;
  if (restart_listener_) {
    link_down_ = true;
    restart_to_report_ = state_.restarts;
  }
}

void SimKeyboard::restart_motor() {
  SimFirmware& firmware = state_.motor_firmware;
  if (firmware.staged && !firmware.keep_old_image) {
    if (auto version = image_version(*firmware.staged)) state_.motor_version = *version;
  }
  firmware.staged.reset();
  firmware.receiving.clear();
  if (state_.motor_stays_away) state_.motor_away = true;
  if (state_.battery_after_motor_reset) {
    state_.battery = kw::BatteryResponse{
        kw::BatteryResponse::Status{*state_.battery_after_motor_reset, static_cast<std::uint16_t>(3700)}};
  }
}

std::vector<std::vector<std::uint8_t>> SimKeyboard::answer_held(std::size_t index, Step how) {
  std::lock_guard lock(mutex_);
  if (index >= held_.size()) return {};
  return respond(held_[index], how);
}

std::vector<std::uint8_t> SimKeyboard::answer_frame(const SimReceivedFrame& request, kw::FrameKind kind,
                                                    std::span<const std::uint8_t> payload) const {
  return encode_frame(kw::FrameHeader{request.src, request.dst, request.endpoint, request.seq, kind, payload});
}

std::vector<std::vector<std::uint8_t>> SimKeyboard::respond(const SimReceivedFrame& request, const Step& step) {
  switch (step.action) {
    case Action::Busy: return {answer_frame(request, kw::FrameKind::Error, error_payload(4))};
    case Action::Error: return {answer_frame(request, kw::FrameKind::Error, error_payload(step.code))};
    case Action::Silent:
    case Action::Hold: return {};
    case Action::Raw: return {answer_frame(request, kw::FrameKind::Response, step.payload)};
    case Action::Answer: break;
  }
  return firmware_answer(request);
}

std::vector<std::vector<std::uint8_t>> SimKeyboard::firmware_answer(const SimReceivedFrame& request) {
  if (request.dst == kw::kMotorNode) return motor_answer(request);
  if (request.dst == kw::kPrimaryNode) return primary_answer(request);
  return {};  // no such node on the keyboard
}

std::vector<std::vector<std::uint8_t>> SimKeyboard::primary_answer(const SimReceivedFrame& request) {
  using E = kw::PrimaryEndpoint;
  const std::uint16_t ep = request.endpoint;
  auto answer = [&](const auto& value) {
    return std::vector<std::vector<std::uint8_t>>{answer_frame(request, kw::FrameKind::Response, encode_value(value))};
  };
  auto answer_raw = [&](const std::vector<std::uint8_t>& payload) {
    return std::vector<std::vector<std::uint8_t>>{answer_frame(request, kw::FrameKind::Response, payload)};
  };
  auto refuse = [&](std::uint16_t code) {
    return std::vector<std::vector<std::uint8_t>>{answer_frame(request, kw::FrameKind::Error, error_payload(code))};
  };
  if (is_primary(ep, E::HostHeartbeat)) return answer(kw::HostHeartbeatResponse{});
  if (is_primary(ep, E::Echo)) return answer_raw(request.payload);  // the same byte string back
  if (is_primary(ep, E::HostHello)) {
    if (!kw::decode<kw::HostHelloRequest>(request.payload)) return refuse(2);
    return answer(kw::HostHelloResponse{state_.firmware_capabilities, state_.hello_family, state_.hello_class});
  }
  if (is_primary(ep, E::TransportInfo)) {
    const std::uint8_t index = state_.transport_index;
    return answer_raw(std::vector<std::uint8_t>{index, kw::crc8(std::span<const std::uint8_t>(&index, 1))});
  }
  if (is_primary(ep, E::CapabilityNames)) {
    auto req = kw::decode<kw::CapabilityNamesRequest>(request.payload);
    if (!req) return refuse(2);
    std::string text;
    for (std::size_t i = req->offset; i < state_.capability_names.size(); ++i) {
      const std::size_t grown = text.size() + (text.empty() ? 0 : 1) + state_.capability_names[i].size();
      if (!text.empty() && grown > state_.names_page_bytes) break;
      if (!text.empty()) text += '\n';
      text += state_.capability_names[i];
    }
    // total, then the text with its length, then the CRC.
    std::vector<std::uint8_t> body(text.size() + 16);
    kw::WireWriter writer(body);
    (void)writer.put_varint(state_.capability_names.size());
    (void)writer.put_varint(text.size());
    (void)writer.put_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const std::uint8_t crc = writer.crc();
    (void)writer.put(crc);
    return answer_raw(std::vector<std::uint8_t>(writer.written().begin(), writer.written().end()));
  }
  if (is_primary(ep, E::Version)) return answer(state_.version);
  if (is_primary(ep, E::GetLimits)) return answer(state_.limits);
  if (is_primary(ep, E::Led)) {
    if (!kw::decode<kw::LedRequest>(request.payload)) return refuse(2);
    return answer(kw::LedResponse{true});
  }
  if (is_primary(ep, E::PowerConfig)) {
    auto req = kw::decode<kw::PowerConfigRequest>(request.payload);
    if (!req) return refuse(2);
    if (req->set) state_.power_config = *req->set;
    return answer(kw::PowerConfigResponse{state_.power_config});
  }
  if (is_primary(ep, E::Dfu)) return answer(kw::DfuResponse{take_dfu(state_.primary_firmware, request.payload)});
  if (is_primary(ep, E::Battery)) {
    if (!state_.battery) return refuse(1);
    return answer(*state_.battery);
  }
  if (is_primary(ep, E::Charger) && state_.charge_current) {
    if (!kw::decode<kw::ChargerRequest>(request.payload)) return refuse(2);
    return answer(kw::ChargerResponse{kw::ChargerResponse::Current{*state_.charge_current}});
  }
  if (is_primary(ep, E::HardwareId) && state_.hardware_id) return answer(*state_.hardware_id);
  if (is_primary(ep, E::KeyboardMatrix)) return answer(kw::KeyboardMatrixResponse::Ok);
  if (is_primary(ep, E::KeymapDocHash)) {
    auto req = kw::decode<kw::KeymapDocHashRequest>(request.payload);
    if (!req) return refuse(2);
    if (auto* set = std::get_if<kw::KeymapDocHashCommand::Set>(&req->command.v)) {
      state_.keymap_doc_hash = set->hash;
      state_.keymap_doc_hash_set = true;
    }
    kw::KeymapDocHashResponse response{true, std::nullopt};
    if (state_.keymap_doc_hash_set) response.hash = state_.keymap_doc_hash;
    return answer(response);
  }
  if (is_primary(ep, E::Timer)) {
    auto req = kw::decode<kw::TimerPrimaryRequest>(request.payload);
    if (!req) return refuse(2);
    using Cmd = kw::TimerPrimaryCommand;
    kw::TimerState& timer = state_.timer;
    const auto& command = req->command.v;
    if (std::holds_alternative<Cmd::Start>(command)) {
      timer.running = true;
    } else if (std::holds_alternative<Cmd::Stop>(command)) {
      timer.running = false;
    } else if (std::holds_alternative<Cmd::Toggle>(command)) {
      timer.running = !timer.running;
    } else if (std::holds_alternative<Cmd::Reset>(command)) {
      timer.running = false;
      timer.total_seconds = 0;
    } else if (const auto* configure = std::get_if<Cmd::Configure>(&command)) {
      timer.mode = configure->value.mode;
      timer.work_minutes = configure->value.work_minutes;
      timer.break_minutes = configure->value.break_minutes;
      timer.countdown_minutes = configure->value.countdown_minutes;
      timer.running = false;
    } else if (std::holds_alternative<Cmd::Rehome>(command)) {
      if (state_.drums_follow_motion) {
        state_.timer_drum_ticks = 0;
        state_.encoder.sector = 0;
      }
    } else if (std::holds_alternative<Cmd::NextTimerMode>(command)) {
      using M = kw::TimerMode;
      if (std::holds_alternative<M::Pomodoro>(timer.mode.v)) {
        timer.mode = M{M::CountUp{}};
      } else if (std::holds_alternative<M::CountUp>(timer.mode.v)) {
        timer.mode = M{M::CountDown{}};
      } else {
        timer.mode = M{M::Pomodoro{kw::PomodoroPhase::Work}};
      }
    }
    return answer(kw::TimerPrimaryResponse{timer});
  }
  if (is_primary(ep, E::KeymapGetAll) && state_.keymap_layers) {
    auto req = kw::decode<kw::KeymapGetAllRequest>(request.payload);
    if (!req) return refuse(2);
    kw::KeymapGetAllResponse response{};
    response.start = req->start;
    const auto& layers = *state_.keymap_layers;
    response.ok = req->layer < layers.size();
    if (!response.ok) return answer(response);
    const auto& overrides = layers[req->layer];
    response.total = static_cast<std::uint8_t>(overrides.size());
    const std::size_t page = std::max<std::size_t>(1, state_.limits.keymap_getall_page);
    for (std::size_t i = req->start; i < overrides.size() && response.entries.size() < std::min<std::size_t>(page, 16);
         ++i) {
      response.entries.push_back(overrides[i]);
    }
    return answer(response);
  }
  if (is_primary(ep, E::KeymapGet)) {
    auto req = kw::decode<kw::KeymapGetRequest>(request.payload);
    if (!req || !state_.keymap_layers || req->layer >= state_.keymap_layers->size()) return refuse(2);
    kw::KeymapGetResponse response{};
    for (const auto& [key, binding] : (*state_.keymap_layers)[req->layer])
      if (key == req->key) response.binding = binding;
    return answer(response);
  }
  if (is_primary(ep, E::KeymapSet)) {
    auto req = kw::decode<kw::KeymapSetRequest>(request.payload);
    if (!req || !state_.keymap_layers) return refuse(2);
    if (req->layer >= state_.keymap_layers->size()) return answer(kw::KeymapSetResponse{false});
    auto& overrides = (*state_.keymap_layers)[req->layer];
    auto held = std::find_if(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == req->key; });
    if (std::holds_alternative<kw::Binding::None>(req->binding.v)) {
      if (held != overrides.end()) overrides.erase(held);  // back to the factory binding
    } else if (held != overrides.end()) {
      held->second = req->binding;
    } else {
      if (overrides.size() >= state_.limits.keymap_overrides_per_layer) return answer(kw::KeymapSetResponse{false});
      overrides.emplace_back(req->key, req->binding);
    }
    return answer(kw::KeymapSetResponse{true});
  }
  if (is_primary(ep, E::KeymapLayerGet)) return answer(kw::KeymapLayerGetResponse{state_.active_layer});
  if (is_primary(ep, E::OsProfileSet)) {
    auto req = kw::decode<kw::OsProfileSetRequest>(request.payload);
    if (!req) return refuse(2);
    const bool ok = state_.os_profile_ok && req->transport_index < 4;
    if (ok) state_.os_profiles[req->transport_index] = req->os;
    return answer(kw::OsProfileSetResponse{ok});
  }
  if (is_primary(ep, E::KeymapLayerSet)) {
    auto req = kw::decode<kw::KeymapLayerSetRequest>(request.payload);
    if (!req) return refuse(2);
    const std::size_t count = state_.keymap_layers ? state_.keymap_layers->size() : state_.limits.layer_count;
    const bool ok = state_.keymap_layer_ok && req->layer < count;
    if (ok) state_.active_layer = req->layer;
    return answer(kw::KeymapLayerSetResponse{ok});
  }
  if (is_primary(ep, E::KeymapGetAll)) {
    auto req = kw::decode<kw::KeymapGetAllRequest>(request.payload);
    if (!req) return refuse(2);
    kw::KeymapGetAllResponse response{};
    response.ok = state_.keymap_layer_ok;
    response.total = state_.keymap_total;
    response.start = req->start;
    for (std::uint8_t i = req->start;
         response.ok && i < state_.keymap_total && response.entries.size() < state_.keymap_page_size; ++i) {
      kw::KeyId key{kw::KeyId::Matrix{static_cast<std::uint8_t>(i / 16), static_cast<std::uint8_t>(i % 16)}};
      kw::Binding binding{kw::Binding::Keycode{0, static_cast<std::uint8_t>(4 + i)}};
      response.entries.push_back({key, binding});
    }
    return answer(response);
  }
  if (is_primary(ep, E::TallyglassGet)) {
    return answer(kw::TallyglassGetResponse{state_.tallyglass_enabled, state_.word_count});
  }
  if (is_primary(ep, E::TallyglassSet)) {
    auto req = kw::decode<kw::TallyglassSetRequest>(request.payload);
    if (!req) return refuse(2);
    if (auto* set = std::get_if<kw::TallyglassSetCommand::SetEnabled>(&req->command.v))
      state_.tallyglass_enabled = set->enabled;
    else
      state_.word_count = 0;
    return answer(kw::TallyglassSetResponse{state_.tallyglass_enabled, state_.word_count});
  }
  if (is_primary(ep, E::DrumColors)) {
    if (!kw::decode<kw::DrumColorsRequest>(request.payload)) return refuse(2);
    return answer(
        kw::DrumColorsResponse{{0, 255, 255}, {120, 255, 255}, {240, 255, 255}, {60, 255, 255}, {300, 255, 255}});
  }
  if (is_primary(ep, E::SerialNumber)) {
    auto req = kw::decode<kw::SerialNumberRequest>(request.payload);
    if (!req) return refuse(2);
    if (auto* set = std::get_if<kw::SerialNumberRequest::Set>(&req->v)) {
      state_.serial = std::string(set->serial.text.view());
      return answer(kw::SerialNumberResponse{kw::SerialNumberResponse::SetOk{}});
    }
    if (!state_.serial) return answer(kw::SerialNumberResponse{kw::SerialNumberResponse::NotSet{}});
    kw::SerialNumberString serial;
    serial.text.assign(*state_.serial);
    return answer(kw::SerialNumberResponse{kw::SerialNumberResponse::Serial{serial}});
  }
  if (is_primary(ep, E::VendorSignalSubscribe)) return answer(kw::VendorSignalSubscribeResponse{true});
  if (is_primary(ep, E::AuxButtonSubscribe)) return answer(kw::AuxButtonSubscribeResponse{true});
  if (is_primary(ep, E::KeyMatrixSubscribe)) return answer(kw::KeyMatrixSubscribeResponse{true});
  if (is_primary(ep, E::DeviceStateSubscribe)) return answer(kw::DeviceStateSubscribeResponse{true});
  if (is_primary(ep, E::Reset)) {
    restart_primary();
    return {};  // the keyboard restarts instead of answering
  }
  return refuse(1);
}

std::vector<std::vector<std::uint8_t>> SimKeyboard::motor_answer(const SimReceivedFrame& request) {
  using E = kw::MotorEndpoint;
  const std::uint16_t ep = request.endpoint;
  std::vector<std::vector<std::uint8_t>> out;
  auto answer = [&](const auto& value) {
    out.push_back(answer_frame(request, kw::FrameKind::Response, encode_value(value)));
  };
  auto refuse = [&](std::uint16_t code) {
    out.push_back(answer_frame(request, kw::FrameKind::Error, error_payload(code)));
  };

  if (state_.motor_away) {
    refuse(1);  // the primary answers for a motor MCU that no longer does
    return out;
  }
  if (is_motor(ep, E::Version)) {
    answer(state_.motor_version);
    return out;
  }
  if (is_motor(ep, E::Dfu)) {
    answer(kw::DfuResponse{take_dfu(state_.motor_firmware, request.payload)});
    return out;
  }
  if (is_motor(ep, E::Power)) {
    auto req = kw::decode<motor::PowerRequest>(request.payload);
    if (!req) {
      refuse(2);
    } else {
      answer(motor::PowerResponse{state_.motor_session, state_.halt_gen});
      if (std::holds_alternative<motor::PowerMode::Reset>(req->mode.v)) restart_motor();
    }
    return out;
  }
  if (is_motor(ep, E::Health)) {
    answer(state_.motor_health);
    return out;
  }
  if (is_motor(ep, E::MagneticEncoder)) {
    answer(state_.encoder);
    return out;
  }
  if (is_motor(ep, E::Led)) {
    if (!kw::decode<motor::LedRequest>(request.payload))
      refuse(2);
    else
      answer(motor::LedResponse{state_.motor_led_ok});
    return out;
  }
  std::optional<std::uint32_t> op;
  std::optional<std::uint16_t> arm;
  std::int32_t moved = 5;
  motor::Drum drum = motor::Drum::Timer;
  if (is_motor(ep, E::Timer)) {
    if (auto req = kw::decode<motor::TimerRequest>(request.payload)) {
      op = req->op, arm = req->arm;
      if (state_.drums_follow_motion) moved = std::get<motor::TimerCommand::Tick>(req->command.v).requested_ticks;
    }
  } else if (is_motor(ep, E::Tallyglass)) {
    drum = motor::Drum::Tallyglass;
    if (auto req = kw::decode<motor::TallyglassRequest>(request.payload)) {
      arm = req->arm;
      if (auto* jog = std::get_if<motor::TallyglassCommand::Jog>(&req->command.v)) {
        op = jog->op;
        if (state_.drums_follow_motion) moved = jog->ticks;
      } else {
        op = std::get<motor::TallyglassCommand::Advance>(req->command.v).through;
      }
    }
  } else if (is_motor(ep, E::Display)) {
    if (auto req = kw::decode<motor::DisplayRequest>(request.payload)) op = req->op, arm = req->arm;
  } else {
    refuse(1);
    return out;
  }
  if (!op) {
    refuse(2);
    return out;
  }
  motor::Admission admission = state_.admission;
  if (arm && *arm != state_.halt_gen && std::holds_alternative<motor::Admission::Accepted>(admission.v)) {
    admission = motor::Admission{motor::Admission::Halted{state_.halt_gen}};  // armed with a stale generation
  }
  answer(motor::MotionAck{admission, state_.ack_position});
  if (!std::holds_alternative<motor::Admission::Accepted>(admission.v)) return out;
  if (state_.drums_follow_motion && is_motor(ep, E::Timer)) {
    state_.timer_drum_ticks += moved;
    state_.encoder.sector = static_cast<std::uint8_t>(((state_.timer_drum_ticks % 10) + 10) % 10);
  }
  if (!state_.report_outcome) return out;
  const std::uint16_t outcome_ep = kw::wire_id(E::MotionOutcome);
  auto report = [&](const motor::MotionOutcome& outcome, bool corrupt) {
    auto payload = encode_value(outcome);
    if (corrupt && !payload.empty()) payload.back() ^= 0xFF;
    out.push_back(
        encode_frame(kw::FrameHeader{request.src, kw::kMotorNode, outcome_ep, 0, kw::FrameKind::Request, payload}));
  };
  const motor::MotionOutcome outcome{*op, drum, state_.outcome, moved, state_.outcome_position};
  if (state_.foreign_outcome_first) {
    motor::MotionOutcome foreign = outcome;
    foreign.op = *op ^ 0x5A5A5A5Au;
    report(foreign, false);
    report(outcome, true);
  }
  report(outcome, false);
  return out;
}

}  // namespace scrivanta::testing
