// Runs the service with a simulated Sarnetor plugged in below libusb, for the front-end's browser
// suites (see sim_host.hpp for how the service is started and ended).
//
//   scrivanta-sim-drafting-host --drafts=250 --page-entries=100 [--firmware=2026.7.11]
//       [--announce=stats,usb-drive-switch,...] [--no-lock-password] [--config-answer-after=MS]
//       [--power-policy]
//       --ready=<discovery file> --out=<file> --err=<file> -- <service binary> [service arguments]
//
// The device is plugged in once the discovery file exists, so the service is watching for it.
// `--announce` names what the device offers beyond its drafts and configuration (see kAnnounced);
// `--firmware` is the version it reports; with `--no-lock-password` its lockscreen is off and it
// cannot turn it on (no password is set on it). With `--config-answer-after` the device answers a
// change of its configuration that many milliseconds (to a fifth of a second) after it came, as a
// slow device does: a client sees the save under way. With `--power-policy` its configuration
// says it has the power settings (staying awake while connected and the two sleep timeouts).

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/sim_host.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace {

namespace st = scrivanta::testing;

// The device's configuration procedure: a body starting with 1 changes one key.
constexpr std::uint16_t kConfig = 80;

// What a name given to --announce makes the device offer: a bit of its hello, a name it
// advertises, or both.
struct Announced {
  std::string_view name;
  std::uint64_t bits;
  std::string_view advertised;
};
constexpr Announced kAnnounced[] = {
    {"state-push", std::uint64_t{1} << 4, ""},
    {"stats", std::uint64_t{1} << 31, ""},
    {"backlight", std::uint64_t{1} << 33, ""},
    {"device-identity", std::uint64_t{1} << 36, ""},
    // The device then takes part in the host's bond store, so its snapshot has a pairing state.
    {"pairing", std::uint64_t{1} << 37, ""},
    {"usb-drive-switch", 0, "drive-mode-control"},
    {"keycode-stream", 0, "keycode-stream"},
};

struct Options {
  std::size_t drafts = 0;
  std::size_t page_entries = 100;
  std::vector<const Announced*> announced;
  std::optional<std::array<std::uint32_t, 3>> firmware;
  bool no_lock_password = false;
  bool power_policy = false;
  std::size_t config_answer_after_ms = 0;
};

bool read_announced(std::string_view list, std::vector<const Announced*>& into) {
  return st::SimHost::read_list(list, [&](std::string_view name) {
    const auto* found =
        std::find_if(std::begin(kAnnounced), std::end(kAnnounced), [&](const Announced& a) { return a.name == name; });
    if (found == std::end(kAnnounced)) return false;
    into.push_back(found);
    return true;
  });
}

// "major.minor.patch", each part a decimal number.
bool read_version(std::string_view text, std::optional<std::array<std::uint32_t, 3>>& into) {
  std::array<std::uint32_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto dot = text.find('.');
    if ((dot == std::string_view::npos) != (i + 1 == parts.size())) return false;
    std::size_t part = 0;
    if (!st::SimHost::read_count(text.substr(0, dot), part)) return false;
    parts[i] = static_cast<std::uint32_t>(part);
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  into = parts;
  return true;
}

// One of the host's own options.
bool take_option(std::string_view a, Options& o) {
  auto value = [&](std::string_view name) -> std::optional<std::string_view> {
    if (!a.starts_with(name)) return std::nullopt;
    return a.substr(name.size());
  };
  if (auto v = value("--drafts=")) return st::SimHost::read_count(*v, o.drafts);
  if (auto v = value("--page-entries=")) return st::SimHost::read_count(*v, o.page_entries) && o.page_entries != 0;
  if (auto v = value("--announce=")) return read_announced(*v, o.announced);
  if (auto v = value("--firmware=")) return read_version(*v, o.firmware);
  if (auto v = value("--config-answer-after=")) return st::SimHost::read_count(*v, o.config_answer_after_ms);
  if (a == "--no-lock-password") {
    o.no_lock_password = true;
    return true;
  }
  if (a == "--power-policy") {
    o.power_policy = true;
    return true;
  }
  return false;
}

// Drafts d-1 … d-n, newest first, one minute apart, each with a short body naming it.
std::vector<st::SimDraft> make_drafts(std::size_t n) {
  std::vector<st::SimDraft> drafts;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t minutes = n - i;
    const std::string stamp = fmt::format("2026-11-10T{:02}:{:02}:00Z", 8 + minutes / 60, minutes % 60);
    drafts.push_back(st::SimDraft{.slug = fmt::format("d-{}", i + 1),
                                  .title = fmt::format("Draft {}", i + 1),
                                  .folder = "",
                                  .body = fmt::format("Body of draft {}. {}", i + 1, std::string(600, 'w')),
                                  .body_updated_at = stamp,
                                  .last_synced_at = stamp});
  }
  return drafts;
}

}  // namespace

int main(int argc, char** argv) {
  st::run_under_umockdev_preload();
  st::SimHost host;
  Options options;
  if (!host.parse(
          argc, argv, [&](std::string_view a) { return take_option(a, options); },
          "scrivanta-sim-drafting-host --drafts=N [--page-entries=N] [--firmware=X.Y.Z] [--announce=NAME,...] "
          "[--no-lock-password] [--config-answer-after=MS] [--power-policy]"))
    return 2;

  st::UmockdevTestbed bed;
  st::SimDrafting drafting;
  drafting.configure([&](st::SimDrafting::State& s) {
    s.family_code = 1;
    // device state, named capabilities, device configuration, drafts, their changes and opening
    s.firmware_capabilities = (std::uint64_t{1} << 3) | (std::uint64_t{1} << 11) | (std::uint64_t{1} << 30) |
                              (std::uint64_t{1} << 34) | (std::uint64_t{1} << 35) | (std::uint64_t{1} << 40);
    s.config = st::SimDrafting::State::Config{};
    if (options.no_lock_password) s.config->lock_enabled = s.config->lock_can_enable = 0;
    // The mask's bits of the power settings: staying awake while connected and the two timeouts.
    if (options.power_policy) s.config->config_mask |= 0xE0;
    s.capability_names = {"drafts", "drafts-mutate", "drafts-open"};
    s.drafts.drafts = make_drafts(options.drafts);
    s.drafts.page_entries = options.page_entries;
    for (const Announced* a : options.announced) {
      s.firmware_capabilities |= a->bits;
      if (!a->advertised.empty()) s.capability_names.emplace_back(a->advertised);
    }
    if (options.firmware) {
      s.version_major = (*options.firmware)[0];
      s.version_minor = (*options.firmware)[1];
      s.version_patch = (*options.firmware)[2];
    }
    // The writing session it reports, pushed and read, and the identity it discloses; its state
    // fields keep their defaults (awake, unlocked, signed in).
    s.session_seconds = 754;
    s.word_count = 1234;
    st::SimDrafting::put_u32(s.identity_body, 1);
    st::SimDrafting::put_u32(s.identity_body, 1);
    st::SimDrafting::put_text(s.identity_body, "writer@example.com");
    s.stats_body = st::SimDrafting::u32_body({s.session_seconds, s.word_count, 0, 0, 3});
  });

  // The answers to configuration changes kept back until they are due; the device takes each
  // change at once and only its answer waits.
  struct Late {
    std::chrono::steady_clock::time_point due;
    std::vector<st::SimBytes> frames;
  };
  std::mutex late_lock;
  std::vector<Late> late;
  const auto after = std::chrono::milliseconds(options.config_answer_after_ms);
  auto serve = [&](std::span<const std::uint8_t> frame) {
    auto frames = drafting.handle(frame);
    const auto header = korrin::wire::FrameHeader::decode(frame);
    const bool change = header && header->endpoint == kConfig && !header->payload.empty() && header->payload[0] == 1;
    if (after.count() == 0 || !change) return frames;
    std::lock_guard held(late_lock);
    late.push_back({std::chrono::steady_clock::now() + after, std::move(frames)});
    return std::vector<st::SimBytes>{};
  };

  if (int failed = host.start()) return failed;
  bed.announce_to(host.service_pid());
  const auto usb = st::plug_served(bed, {.vendor_id = 0x39B6, .product_id = 0x0013, .serial = "QZSIM00077"}, serve);

  // Each time the service subscribes to the device's state (again, after a reconnection), the
  // device pushes its state once, as a real one does.
  std::size_t subscriptions = 0;
  return host.serve([&] {
    const std::size_t now = drafting.received_on(6).size();
    if (now > subscriptions) usb.served->send_frame(drafting.state_notification());
    subscriptions = now;
    std::vector<st::SimBytes> due;
    {
      std::lock_guard held(late_lock);
      const auto at = std::chrono::steady_clock::now();
      std::erase_if(late, [&](Late& l) {
        if (l.due > at) return false;
        for (auto& f : l.frames) due.push_back(std::move(f));
        return true;
      });
    }
    for (const auto& f : due) usb.served->send_frame(f);
  });
}
