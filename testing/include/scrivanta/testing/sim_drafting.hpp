#pragma once
// A simulated drafting device (Sarnetor, Wendal, Ostrel) that speaks the proc exchange byte for
// byte: it takes the frames a host writes (COBS already removed), answers the host hello, the
// version, heartbeat and capability-names commands of its main controller and the numbered procs
// from a small model (device state, settings, configuration, name and version texts, an
// HMAC-checking bond verdict, a pairing ceremony that discloses a secret, the USB drive), and can
// be scripted per proc, or per (proc, body), to answer with given body bytes, raw payload bytes,
// Busy, another error code, or silence. It also makes the notifications a drafting device sends on
// its own. Put it behind a link with SimKeyboardChannel::start(executor, handler) or
// UmockdevSimKeyboard::attach(device, handler), `handler` being `sim.handler()`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"

namespace scrivanta::testing {

using SimBytes = std::vector<std::uint8_t>;

// The drafts model: what the device holds (proc 84 lists it, 85 reads it, 86 writes it; 87, 88
// and 92 archive, shred and open a draft). Defined in sim_drafting_drafts.cpp.
struct SimDraft {
  std::string slug;
  std::string title;
  std::string folder;
  std::string body;
  std::uint32_t revision = 1;
  std::uint32_t sync_state = 1;
  std::string body_updated_at = "2026-01-02T03:04:05Z";
  std::string last_synced_at = "2026-01-02T03:04:06Z";
  bool archived = false;
};

// One chunk of a draft write as the host sent it.
struct SimPutChunk {
  std::optional<std::string> slug;
  std::optional<std::string> folder;
  std::uint32_t offset = 0;
  std::string text;
  bool more = false;
};

struct SimDraftsModel {
  std::vector<SimDraft> drafts;
  // Firmware with revisions sends all six fields of a draft answer; without, five.
  bool revisions = true;
  // Entries per list page and body bytes per piece.
  std::size_t page_entries = 2;
  std::size_t piece_bytes = 256;
  // Piece requests at these offsets are answered with an empty piece.
  std::vector<std::uint32_t> empty_pieces_at;
  // A write chunk at this offset is answered "session lost" (once).
  std::optional<std::uint32_t> lose_session_at;
  // Archive and shred answer with the legacy text (empty on success) instead of a status.
  bool legacy_mutations = false;
  // Called with the model before each piece request is answered (slug, offset), to change a
  // draft between two pieces.
  std::function<void(SimDraftsModel&, std::string_view, std::uint32_t)> before_piece;
  // The write session of the current put stream.
  std::optional<SimPutChunk> writing;
  std::uint32_t next_slug = 1;
};

class SimDrafting {
 public:
  // The offline-update side of the device (procs 93 to 96 and 101), answered by
  // sim_drafting_offline.cpp: a transfer job that keeps chunks arriving at its checkpoint whose
  // SHA-256 matches, a paged plan, an attestation blob (signature, then chain) served in parts,
  // and release notes taken piece by piece.
  struct OfflinePlanRow {
    std::uint32_t origin = 1;
    std::string path;
    std::uint64_t size = 0;
    SimBytes sha256 = SimBytes(32, 0);
  };
  struct Offline {
    // proc 93: the status answer's fields (the first `status_fields` of them are sent).
    std::uint32_t state = 0, reason = 0, job = 0, job_kind = 0;
    std::uint64_t received = 0, expected = 0;
    std::uint32_t window = 4, chunk_size = 384, accepted_kinds = 0x6;
    std::string firmware_version = "3.1.0", target_version, udid = "U-1", model = "wendal-2";
    std::string distribution = "bookworm", arch = "arm64", install_version;
    std::uint32_t install_outcome = 0;
    std::size_t status_fields = 20;
    std::uint32_t next_job = 7;
    // What Begin, Commit and the cancel form carried.
    SimBytes begun_digest;
    std::string begun_version;
    std::uint32_t last_commit = 0, last_cancel = 0;
    // proc 94: the bytes the device kept, and the ordinals (0-based) of chunk requests whose
    // data is kept but whose answer is lost.
    SimBytes image;
    std::vector<std::size_t> lost_answers;
    std::size_t chunk_requests = 0;
    // proc 95: the plan, `plan_page_rows` rows a page; `plan_total` overrides the total, and an
    // endless plan makes up rows past its end.
    std::vector<OfflinePlanRow> plan;
    std::size_t plan_page_rows = 2;
    std::optional<std::uint32_t> plan_total;
    bool plan_endless = false;
    // proc 96: the offer's answer; the chain digest is the chain's SHA-256 unless given.
    std::uint32_t attest_status = 0, attestation = 9, algorithm = 2;
    SimBytes signature, chain;
    std::optional<SimBytes> chain_digest;
    std::size_t attest_part_bytes = 200;
    // proc 101: the notes kept so far; a non-zero `notes_status` answers every piece with it.
    std::string notes;
    std::uint32_t notes_status = 0;
  };

  struct State {
    // Host hello answer.
    std::uint64_t firmware_capabilities = 0;
    std::uint8_t family_code = 1;  // sarnetor 1, wendal 2, ostrel 3
    std::uint8_t class_code = 1;
    // The named capabilities, served in pages by the capability-names command.
    std::vector<std::string> capability_names;
    std::uint32_t version_major = 2, version_minor = 7, version_patch = 1;
    // proc 5: the fields of the device-state answer (as many as the answer carries).
    std::vector<std::uint32_t> state_fields{1, 0, 1, 1, 0, 80, 3900, 0, 0};
    // The writing session a pushed state notification adds after those fields.
    std::uint32_t session_seconds = 0, word_count = 0;
    // proc 6: the subscribe answer.
    std::uint32_t subscribe_ok = 1;
    // proc 17: the clock-hint status.
    std::uint32_t clock_hint_status = 1;
    // proc 83: the backlight as five fields (screen on, screen level, keyboard present,
    // keyboard on, keyboard level).
    std::uint32_t settings[5] = {1, 40, 1, 0, 0};
    // proc 80: the configuration answer body as sent (encode it with config_body()).
    SimBytes config_body;
    // With a configuration model, proc 80 answers it (and config_body is not used) and a write
    // changes the key it names (0 active keyboard layout, 1 font, 2 timezone, 3 sync folder,
    // 4 lock enabled, 5 stay awake connected, 6 and 7 the two timeouts; numbers written as
    // decimal text).
    struct Config {
      std::string active_keyboard_layout = "us";
      std::vector<std::string> keyboard_layouts{"us", "de"};
      std::uint32_t font = 2;
      std::string timezone = "UTC";
      std::string sync_folder = "/Drafts";
      std::uint32_t lock_enabled = 1, lock_can_enable = 1, plus_features = 3, stay_awake_connected = 0;
      std::uint32_t timeout_connected_min = 5, timeout_disconnected_min = 30;
      std::string refusal;
      std::uint32_t config_mask = 0;
    };
    std::optional<Config> config;
    // proc 81, 82, 89: answer bodies as sent.
    SimBytes stats_body;
    SimBytes account_match_body;
    SimBytes identity_body;
    // proc 99 and 100.
    std::string firmware_version_text = "2.7.1";
    std::string device_name = "Desk Sarnetor";
    // proc 91: the secret the device holds for its bond (none: every proof is refused) and the
    // challenge it issues.
    std::optional<SimBytes> bond_secret;
    SimBytes challenge = SimBytes(32, 0x5A);
    // proc 90: the status a poll answers and the secret a confirmed poll discloses.
    std::uint32_t pairing_poll_status = 1;
    SimBytes pairing_secret;
    // proc 97: whether the drive is shown; a hide-announce (0) answers this before the hide.
    bool drive_shown = false;
    std::uint32_t drive_status = 1;
    // proc 98: the keycodes arm answer.
    std::uint32_t keycodes_arm_answer = 1;
    // procs 93 to 96 and 101.
    Offline offline;
    // The drafts procs.
    SimDraftsModel drafts;
  };

  SimDrafting() = default;
  SimDrafting(const SimDrafting&) = delete;
  SimDrafting& operator=(const SimDrafting&) = delete;

  // Requests on `endpoint` (to node 1) take the scripted steps in turn, then `otherwise`. With
  // `body` given, only requests whose payload body (CRC byte removed) equals it are matched; a
  // script for the exact body wins over one for the whole endpoint.
  void script(std::uint16_t endpoint, std::vector<SimStep> steps, SimStep otherwise = {});
  void script_body(std::uint16_t endpoint, SimBytes body, std::vector<SimStep> steps, SimStep otherwise = {});
  void configure(const std::function<void(State&)>& change);
  State state() const;

  // One frame from the host; the frames to send back, in order.
  std::vector<SimBytes> handle(std::span<const std::uint8_t> frame);
  std::function<std::vector<SimBytes>(std::span<const std::uint8_t>)> handler();

  // A notification frame (kind Request, sequence number 0) from node 1 carrying `body` and its CRC.
  SimBytes notification(std::uint16_t endpoint, std::span<const std::uint8_t> body) const;
  // The same with a payload taken as is (to send a bad CRC or an empty payload).
  SimBytes raw_notification(std::uint16_t endpoint, std::span<const std::uint8_t> payload) const;
  // The device-state notification a subscribed device pushes: the state fields, then the
  // writing session's seconds and word count.
  static constexpr std::uint16_t kStateNotice = 0xfffb;
  SimBytes state_notification() const;

  // Whether received requests are kept for received() (on at first); a long benchmark run turns
  // it off so the device's memory does not grow with every request.
  void keep_received(bool keep);
  std::vector<SimReceivedFrame> received() const;
  // The received requests on `endpoint`.
  std::vector<SimReceivedFrame> received_on(std::uint16_t endpoint) const;
  // Notes the time of `clock` at which each request comes (none until this is called).
  void stamp_with(std::shared_ptr<runtime::Clock> clock);
  // The noted times of the requests on `endpoint`, in arrival order.
  std::vector<runtime::Clock::time_point> received_times_on(std::uint16_t endpoint) const;
  // Blocks the calling thread (never a runtime worker) until `count` requests on `endpoint` came;
  // false when they had not come within `limit`.
  [[nodiscard]] bool wait_received_on(std::uint16_t endpoint, std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // A step that answers with `body` followed by its CRC byte.
  static SimStep body_step(SimBytes body);
  // Body builders in the compact encoding.
  static void put_u32(SimBytes& out, std::uint64_t value);
  static void put_text(SimBytes& out, std::string_view text);
  static void put_bytes(SimBytes& out, std::span<const std::uint8_t> bytes);
  static SimBytes u32_body(std::initializer_list<std::uint64_t> values);
  static SimBytes with_crc(SimBytes body);
  // A draft write chunk (proc 86 payload with its CRC byte), or none when it does not read.
  static std::optional<SimPutChunk> parse_put_chunk(std::span<const std::uint8_t> payload);
  // The piece request (proc 85 payload with its CRC byte): slug and offset.
  static std::optional<std::pair<std::string, std::uint32_t>> parse_piece_request(
      std::span<const std::uint8_t> payload);
  // HMAC-SHA256, as the device checks a bond proof.
  static SimBytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

 private:
  std::vector<SimBytes> respond(const SimReceivedFrame& request, std::span<const std::uint8_t> body,
                                const SimStep& step);
  std::vector<SimBytes> model_answer(const SimReceivedFrame& request, std::span<const std::uint8_t> body);
  // The offline-update model's answer; none for the other endpoints.
  std::optional<SimBytes> offline_answer(std::uint16_t endpoint, std::span<const std::uint8_t> body, bool& lost);
  // The drafts procs' answer bodies; none for another proc.
  static std::optional<SimBytes> drafts_answer(SimDraftsModel& model, std::uint16_t proc,
                                               std::span<const std::uint8_t> body);
  SimBytes answer_frame(const SimReceivedFrame& request, korrin::wire::FrameKind kind,
                        std::span<const std::uint8_t> payload) const;

  struct Script {
    std::vector<SimStep> steps;
    std::size_t next = 0;
    SimStep otherwise;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  State state_;
  std::map<std::uint16_t, Script> scripts_;
  std::map<std::pair<std::uint16_t, SimBytes>, Script> body_scripts_;
  std::vector<SimReceivedFrame> received_;
  std::shared_ptr<runtime::Clock> stamp_clock_;
  std::vector<std::pair<std::uint16_t, runtime::Clock::time_point>> received_times_;
  std::uint32_t host_node_ = korrin::wire::kHostNode;
  bool keep_received_ = true;
};

}  // namespace scrivanta::testing
