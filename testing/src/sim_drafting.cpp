/*
 * Simulates a drafting device at the level of wire frames. handle() decodes and records each
 * frame, checks its CRC and chooses a step: a script for that exact body first, then a script for
 * the endpoint, and otherwise the default. respond() turns the step into frames or silence, and
 * model_answer() builds the answers that come from state_. handle() holds mutex_ throughout, so
 * the functions below it use the state without locking, while the public accessors lock for
 * themselves.
 */
#include "scrivanta/testing/sim_drafting.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"

namespace scrivanta::testing {

namespace kw = korrin::wire;

namespace {

constexpr std::uint16_t kVersion = 0x02;
constexpr std::uint16_t kHostHello = 0x0c;
constexpr std::uint16_t kHostHeartbeat = 0x0d;
constexpr std::uint16_t kCapabilityNames = 0x13;
// Limit on the text of one page of names, separators included.
constexpr std::size_t kNamesPageBytes = 200;

// Payloads made here are sent as kw::encode produced them, without with_crc(). A value that cannot
// be encoded gives an empty payload.
template <class T>
SimBytes encode_value(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  if (!encoded) return {};
  return {encoded->begin(), encoded->end()};
}

// A tolerant reader of the request bodies the model looks into.
struct BodyReader {
  // Keeps a view of the body, which must outlive the reader.
  explicit BodyReader(std::span<const std::uint8_t> body) : in(body) {}
  // A missing or unreadable number reads as 0, so an empty body selects form 0 in the endpoints
  // that start with a form.
  std::uint32_t u32() {
    auto v = in.varint_u32();
    return v ? *v : 0;
  }
  // Reads a length and then that many bytes; if either part is cut short the result is empty.
  SimBytes bytes() {
    auto n = in.varint_u64();
    if (!n) return {};
    auto b = in.bytes(*n);
    if (!b) return {};
    return {b->begin(), b->end()};
  }
  std::string text() {
    auto b = bytes();
    return {b.begin(), b.end()};
  }
  kw::WireReader in;
};

}  // namespace

// Writes a varint, seven bits per byte with the lowest first and the top bit set on all but the
// last byte: 300 becomes AC 02. The loop tests at its end so that 0 still produces one byte.
// Despite the name, values up to 64 bits are accepted.
void SimDrafting::put_u32(SimBytes& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// The length goes first as a varint, so the text "abc" becomes 03 61 62 63.
void SimDrafting::put_bytes(SimBytes& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void SimDrafting::put_text(SimBytes& out, std::string_view text) {
  put_bytes(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

SimBytes SimDrafting::u32_body(std::initializer_list<std::uint64_t> values) {
  SimBytes out;
  for (auto v : values) put_u32(out, v);
  return out;
}

// The CRC covers the body alone and comes last, where handle() looks for it in requests. An empty
// body still yields a payload of one byte.
SimBytes SimDrafting::with_crc(SimBytes body) {
  body.push_back(kw::crc8(body));
  return body;
}

// For scripts that give a body by hand. A Raw step built directly is sent byte for byte, which
// allows a payload with a wrong CRC.
SimStep SimDrafting::body_step(SimBytes body) { return SimStep(SimAction::Raw, 0, with_crc(std::move(body))); }

SimBytes SimDrafting::hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  SimBytes mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
           &length) == nullptr) {
    return {};
  }
  // The buffer was sized for the largest digest OpenSSL supports; SHA-256 fills 32 bytes of it.
  mac.resize(length);
  return mac;
}

// Replaces any earlier script for the endpoint and starts at its first step. Once the steps are
// used up, each further request gets the otherwise step.
void SimDrafting::script(std::uint16_t endpoint, std::vector<SimStep> steps, SimStep otherwise) {
  std::lock_guard lock(mutex_);
  scripts_[endpoint] = Script{std::move(steps), 0, std::move(otherwise)};
}

// The key is the request body without its CRC byte and must match exactly. Such a script is
// preferred to one set with script() for the same endpoint.
void SimDrafting::script_body(std::uint16_t endpoint, SimBytes body, std::vector<SimStep> steps, SimStep otherwise) {
  std::lock_guard lock(mutex_);
  body_scripts_[{endpoint, std::move(body)}] = Script{std::move(steps), 0, std::move(otherwise)};
}

// The change runs with mutex_ held, so it must work on the State it is given and not call back
// into this object.
void SimDrafting::configure(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

SimDrafting::State SimDrafting::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The returned function captures this, so the simulator must outlive whatever holds it.
std::function<std::vector<SimBytes>(std::span<const std::uint8_t>)> SimDrafting::handler() {
  return [this](std::span<const std::uint8_t> frame) { return handle(frame); };
}

// While this is off frames are still answered, but received() and wait_received_on() do not see
// them.
void SimDrafting::keep_received(bool keep) {
  std::lock_guard lock(mutex_);
  keep_received_ = keep;
}

std::vector<SimReceivedFrame> SimDrafting::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<SimReceivedFrame> SimDrafting::received_on(std::uint16_t endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<SimReceivedFrame> out;
  for (const auto& f : received_) {
    if (f.endpoint == endpoint) out.push_back(f);
  }
  return out;
}

// Affects frames handled from now on. Frames that came before a clock was set have no time, so
// received_times_on() can be shorter than received_on().
void SimDrafting::stamp_with(std::shared_ptr<runtime::Clock> clock) {
  std::lock_guard lock(mutex_);
  stamp_clock_ = std::move(clock);
}

std::vector<runtime::Clock::time_point> SimDrafting::received_times_on(std::uint16_t endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<runtime::Clock::time_point> out;
  for (const auto& [at, time] : received_times_) {
    if (at == endpoint) out.push_back(time);
  }
  return out;
}

// Counts everything recorded so far, not just new arrivals: to wait for one more frame, pass the
// current count plus one. The limit runs in real time, independent of the stamp clock. Returns
// false if the count is not reached.
bool SimDrafting::wait_received_on(std::uint16_t endpoint, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                  [&](const auto& f) { return f.endpoint == endpoint; })) >= count;
  });
}

// Takes no lock itself, because raw_notification() does.
SimBytes SimDrafting::notification(std::uint16_t endpoint, std::span<const std::uint8_t> body) const {
  return raw_notification(endpoint, with_crc(SimBytes(body.begin(), body.end())));
}

// Sent as a Request with sequence number 0, addressed to the node that sent the most recent
// decoded frame. The payload is used as given, with no CRC added.
SimBytes SimDrafting::raw_notification(std::uint16_t endpoint, std::span<const std::uint8_t> payload) const {
  std::lock_guard lock(mutex_);
  return SimKeyboard::encode_frame(
      kw::FrameHeader{host_node_, kw::kPrimaryNode, endpoint, 0, kw::FrameKind::Request, payload});
}

SimBytes SimDrafting::state_notification() const {
  SimBytes body;
  {
    // The lock ends with this block, since notification() goes on to lock mutex_ again.
    std::lock_guard lock(mutex_);
    for (auto v : state_.state_fields) put_u32(body, v);
    put_u32(body, state_.session_seconds);
    put_u32(body, state_.word_count);
  }
  return notification(kStateNotice, body);
}

// Swaps source and destination and repeats the endpoint and sequence number, so the host can match
// the answer to its request.
SimBytes SimDrafting::answer_frame(const SimReceivedFrame& request, kw::FrameKind kind,
                                   std::span<const std::uint8_t> payload) const {
  return SimKeyboard::encode_frame(
      kw::FrameHeader{request.src, request.dst, request.endpoint, request.seq, kind, payload});
}

std::vector<SimBytes> SimDrafting::handle(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(mutex_);
  auto header = kw::FrameHeader::decode(frame);
  if (!header) return {};  // a frame that fails its CRC is dropped
  SimReceivedFrame request{header->dst,
                           header->src,
                           header->endpoint,
                           header->seq,
                           header->kind,
                           {header->payload.begin(), header->payload.end()},
                           {frame.begin(), frame.end()}};
  host_node_ = request.src;
  // Recording happens before the destination check below, so frames for other nodes show up in
  // received() although they get no answer.
  if (keep_received_) {
    if (stamp_clock_) received_times_.emplace_back(request.endpoint, stamp_clock_->now());
    received_.push_back(request);
  }
  changed_.notify_all();
  if (request.dst != kw::kPrimaryNode) return {};

  // The body is the payload without its CRC byte; a payload whose CRC is wrong is refused as
  // malformed, as the firmware does.
  std::span<const std::uint8_t> payload = request.payload;
  std::span<const std::uint8_t> body;
  // The test for an empty payload must come first, as there would be no last byte to compare.
  bool crc_ok = !payload.empty() && kw::crc8(payload.first(payload.size() - 1)) == payload.back();
  if (crc_ok) body = payload.first(payload.size() - 1);

  SimStep step;
  auto take = [](Script& s) { return s.next < s.steps.size() ? s.steps[s.next++] : s.otherwise; };
  // A wrong CRC leaves body empty, so without the crc_ok condition such a frame would match a
  // script registered for an empty body.
  if (auto it = body_scripts_.find({request.endpoint, SimBytes(body.begin(), body.end())});
      crc_ok && it != body_scripts_.end()) {
    step = take(it->second);
  } else if (auto it2 = scripts_.find(request.endpoint); it2 != scripts_.end()) {
    // An endpoint script applies even when the CRC is wrong; the refusal below is for unscripted
    // endpoints.
    step = take(it2->second);
  } else if (!crc_ok) {
    step = SimStep(SimAction::Error, 2);
  }
  return respond(request, body, step);
}

std::vector<SimBytes> SimDrafting::respond(const SimReceivedFrame& request, std::span<const std::uint8_t> body,
                                           const SimStep& step) {
  switch (step.action) {
    // Busy is an error frame with code 4, so it could also be scripted as Error with that code.
    case SimAction::Busy: return {answer_frame(request, kw::FrameKind::Error, SimKeyboard::error_payload(4))};
    case SimAction::Error: return {answer_frame(request, kw::FrameKind::Error, SimKeyboard::error_payload(step.code))};
    case SimAction::Silent:
    // Both actions send nothing, leaving the host to run into its timeout.
    case SimAction::Hold: return {};
    case SimAction::Raw: return {answer_frame(request, kw::FrameKind::Response, step.payload)};
    case SimAction::Answer: break;
  }
  return model_answer(request, body);
}

std::vector<SimBytes> SimDrafting::model_answer(const SimReceivedFrame& request, std::span<const std::uint8_t> body) {
  State& s = state_;
  auto answer_payload = [&](const SimBytes& payload) {
    return std::vector<SimBytes>{answer_frame(request, kw::FrameKind::Response, payload)};
  };
  // Adds the CRC to bodies put together by hand, whereas answer_payload sends its bytes unchanged.
  auto answer = [&](SimBytes answer_body) { return answer_payload(with_crc(std::move(answer_body))); };
  BodyReader in(body);

  switch (request.endpoint) {
    case kHostHello:
      return answer_payload(encode_value(kw::HostHelloResponse{s.firmware_capabilities, s.family_code, s.class_code}));
    case kHostHeartbeat: return answer_payload(encode_value(kw::HostHeartbeatResponse{}));
    case kVersion:
      return answer_payload(encode_value(kw::VersionResponse{s.version_major, s.version_minor, s.version_patch}));
    case kCapabilityNames: {
      // Decodes the whole payload rather than the stripped body. The offset counts names, not
      // bytes, and an unreadable request starts at the first name.
      auto req = kw::decode<kw::CapabilityNamesRequest>(request.payload);
      const std::size_t offset = req ? req->offset : 0;
      std::string page;
      std::size_t i = offset;
      for (; i < s.capability_names.size(); ++i) {
        // Every name but the first on a page costs one more byte for its newline. Names of 120, 79
        // and 10 bytes give a first page of 120 + 1 + 79 = 200 bytes, and the third name waits for
        // the next page.
        const std::size_t extra = s.capability_names[i].size() + (page.empty() ? 0 : 1);
        if (page.size() + extra > kNamesPageBytes) break;
        if (!page.empty()) page += '\n';
        page += s.capability_names[i];
      }
      // Carries the total number of names, so the host can tell whether to ask again from a later
      // offset.
      return answer_payload(encode_value(kw::CapabilityNamesResponse{
          static_cast<std::uint16_t>(s.capability_names.size()), kw::CapabilityNamesText(page)}));
    }
    case 5: {
      SimBytes out;
      for (auto v : s.state_fields) put_u32(out, v);
      return answer(out);
    }
    case 6: return answer(u32_body({s.subscribe_ok}));
    case 17: return answer(u32_body({s.clock_hint_status}));
    case 80: {
      // Without a modelled config the prepared body is returned and writes have no effect.
      if (!s.config) return answer(s.config_body);
      auto& c = *s.config;
      // A leading 1 means a write, followed by a key and its value as text. Reads and writes both
      // answer with the full config, so the host sees the result at once.
      if (in.u32() == 1) {
        const std::uint32_t key = in.u32();
        const std::string value = in.text();
        std::uint32_t number = 0;
        // number stays 0 if the text does not start with a digit or the value does not fit; "30"
        // gives 30.
        std::from_chars(value.data(), value.data() + value.size(), number);
        switch (key) {
          case 0: c.active_keyboard_layout = value; break;
          case 1: c.font = number; break;
          case 2: c.timezone = value; break;
          case 3: c.sync_folder = value; break;
          case 4: c.lock_enabled = number; break;
          case 5: c.stay_awake_connected = number; break;
          case 6: c.timeout_connected_min = number; break;
          case 7: c.timeout_disconnected_min = number; break;
          default: break;
        }
      }
      SimBytes out;
      put_text(out, c.active_keyboard_layout);
      put_u32(out, c.keyboard_layouts.size());
      for (const auto& layout : c.keyboard_layouts) put_text(out, layout);
      put_u32(out, c.font);
      put_text(out, c.timezone);
      put_text(out, c.sync_folder);
      // The order is the wire order and must not change. lock_can_enable and plus_features have no
      // key above, so a host can read them but not write them.
      for (auto v : {c.lock_enabled, c.lock_can_enable, c.plus_features, c.stay_awake_connected,
                     c.timeout_connected_min, c.timeout_disconnected_min})
        put_u32(out, v);
      put_text(out, c.refusal);
      put_u32(out, c.config_mask);
      return answer(out);
    }
    case 81: return answer(s.stats_body);
    case 82: return answer(s.account_match_body);
    // Form 1 writes settings 0 and 1, form 2 writes 3 and 4, and any other form just reads.
    // Setting 2 cannot be changed from here. A field missing from a write is stored as 0.
    case 83: {
      const std::uint32_t form = in.u32();
      if (form == 1) {
        s.settings[0] = in.u32();
        s.settings[1] = in.u32();
      } else if (form == 2) {
        s.settings[3] = in.u32();
        s.settings[4] = in.u32();
      }
      return answer(u32_body({s.settings[0], s.settings[1], s.settings[2], s.settings[3], s.settings[4]}));
    }
    case 89: return answer(s.identity_body);
    case 90: {
      const std::uint32_t form = in.u32();
      SimBytes out;
      if (form == 0) {
        put_u32(out, 1);
        put_bytes(out, {});
      } else if (form == 1) {
        put_u32(out, s.pairing_poll_status);
        // The secret is handed out just at poll status 2; for other statuses the bytes are empty.
        put_bytes(out, s.pairing_poll_status == 2 ? std::span<const std::uint8_t>(s.pairing_secret)
                                                  : std::span<const std::uint8_t>());
        // From this poll on the device holds the bond secret that endpoint 91 checks against.
        if (s.pairing_poll_status == 2) s.bond_secret = s.pairing_secret;
      } else {
        put_u32(out, 0);
        put_bytes(out, {});
      }
      return answer(out);
    }
    // Form 0 hands out the challenge. Other forms carry a host id and a MAC, and are answered with
    // empty bytes and 1 or 0.
    case 91: {
      const std::uint32_t form = in.u32();
      SimBytes out;
      if (form == 0) {
        put_bytes(out, s.challenge);
        put_u32(out, 0);
        return answer(out);
      }
      (void)in.text();  // host id
      // The host id has to be read first, even though it is not used, to reach the MAC behind it.
      const SimBytes mac = in.bytes();
      // Accepts the HMAC-SHA256 of the current challenge keyed with the bond secret. Before a
      // secret is set, by pairing or configure(), each attempt is refused.
      const bool accepted = s.bond_secret && mac == hmac_sha256(*s.bond_secret, s.challenge);
      put_bytes(out, {});
      put_u32(out, accepted ? 1 : 0);
      return answer(out);
    }
    case 97: {
      // Reads the first byte directly: 1 shows the drive, 2 hides it, and anything else reports
      // the current state.
      const std::uint32_t choice = body.empty() ? 0 : body[0];
      if (choice == 1) s.drive_shown = true;
      if (choice == 2) s.drive_shown = false;
      return answer(u32_body({s.drive_status, s.drive_shown ? 1U : 0U}));
    }
    case 98: return answer(u32_body({s.keycodes_arm_answer}));
    case 99: {
      SimBytes out;
      put_text(out, s.firmware_version_text);
      return answer(out);
    }
    case 100: {
      SimBytes out;
      put_text(out, s.device_name);
      return answer(out);
    }
    default: {
      // An empty optional means the endpoint is not one of the drafts endpoints, so the offline
      // ones are tried next and error code 1 is the last resort.
      if (auto drafts = drafts_answer(s.drafts, request.endpoint, body)) return answer(std::move(*drafts));
      bool lost = false;
      if (auto offline = offline_answer(request.endpoint, body, lost)) {
        // A request marked as lost was handled, but its answer is withheld.
        if (lost) return {};
        return answer(std::move(*offline));
      }
      return {answer_frame(request, kw::FrameKind::Error, SimKeyboard::error_payload(1))};
    }
  }
}

}  // namespace scrivanta::testing
