// The keymap methods through the real service with a keyboard simulated below libusb by
// umockdev: keymap.get on a fresh keyboard establishes the factory document (on the keyboard and
// in keymap.json); keymap.set with the current expected_version lands on the keyboard, in the
// device manager's cache (the next keymap.get reads no binding from the keyboard) and in
// keymap.json, and a keymap.event follows; a stale expected_version answers -32002 with the
// current keymap and changes nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_doc.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/testing/usb_service_session.hpp"

namespace {

// libusb must start inside umockdev's preloaded environment, in this program and in the service
// it starts (which inherits the preload and the testbed's folder).
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace json = scrivanta::protocol::json;
namespace kw = korrin::wire;
namespace ds = scrivanta::platform::device_storage;
using scrivanta::protocol::Keymap;
using scrivanta::testing::Announce;
using scrivanta::testing::listed_device_id;
using scrivanta::testing::rpc_request;
using scrivanta::testing::RpcClient;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::UdsConnection;
using scrivanta::testing::UsbServiceSession;

// The keyboard's hello bits: the full keymap read, the document hash, the limits and disabled
// bindings.
constexpr std::uint64_t kKeymapBits =
    (std::uint64_t{1} << 16) | (std::uint64_t{1} << 17) | (std::uint64_t{1} << 18) | (std::uint64_t{1} << 60);

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

Keymap keymap_of(const json::Value& v) {
  auto keymap = Keymap::from_value(v);
  EXPECT_TRUE(keymap) << json::to_text(v);
  return keymap ? std::move(*keymap) : Keymap{};
}

std::filesystem::path keymap_file(const std::filesystem::path& config, const std::string& device_id) {
  auto path = ds::keymap_path(config, ds::device_dir_name(device_id));
  EXPECT_TRUE(path);
  return path ? *path : std::filesystem::path();
}

// keymap.json read the way its store reads it; none while there is no file.
std::optional<Keymap> stored_keymap(const std::filesystem::path& config, const std::string& device_id) {
  const auto path = keymap_file(config, device_id);
  if (!std::filesystem::exists(path)) return std::nullopt;
  auto keymap = ds::read_keymap_file(scrivanta::platform::persistence::DocumentContext{path});
  EXPECT_TRUE(keymap && *keymap);
  if (!keymap || !*keymap) return std::nullopt;
  return std::move(**keymap);
}

std::size_t binding_reads(const SimKeyboard& keyboard) {
  std::size_t n = 0;
  for (const auto& frame : keyboard.received()) {
    if (frame.dst == kw::kPrimaryNode && (frame.endpoint == kw::wire_id(kw::PrimaryEndpoint::KeymapGetAll) ||
                                          frame.endpoint == kw::wire_id(kw::PrimaryEndpoint::KeymapGet))) {
      ++n;
    }
  }
  return n;
}

std::size_t held_overrides(const SimKeyboard::State& state) {
  std::size_t held = 0;
  if (state.keymap_layers) {
    for (const auto& layer : *state.keymap_layers) held += layer.size();
  }
  return held;
}

TEST(KeymapOverTheService, AFreshKeyboardGetsItsFactoryDocumentThenAVersionedWrite) {
  UsbServiceSession road("kmroad");
  auto& home = road.home;
  auto& keyboard = road.keyboard;
  // A fresh keyboard: four layers without overrides and no document hash.
  keyboard.configure([](SimKeyboard::State& s) {
    s.firmware_capabilities = kKeymapBits;
    s.hold_keymap(4);
  });
  ASSERT_TRUE(road.start());
  keyboard.plug({.serial = "KB-0042"}, Announce::Yes);

  RpcClient client(home.socket(), 90s);
  ASSERT_TRUE(client.connection.connected());
  ASSERT_TRUE(client.handshake());
  std::string id;
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return !(id = listed_device_id(client, "KB-0042")).empty(); }, 60s))
      << home.log_text();
  const std::string id_params = R"({"device_id":")" + id + R"("})";

  // keymap.get: the factory document is established on the keyboard and saved as keymap.json
  // (by the attach sync or by this read, whichever took the lock first).
  json::Value got = client.call("keymap.get", id_params);
  ASSERT_TRUE(got["result"]["keymap"].is_object()) << json::to_text(got) << home.log_text();
  const Keymap read = keymap_of(got["result"]["keymap"]);
  EXPECT_EQ(read.device_id, id);
  EXPECT_EQ(read.layers.size(), 4u);
  EXPECT_EQ(read.factory_revision, 1u);
  EXPECT_TRUE(keyboard.state().keymap_doc_hash_set);
  std::optional<Keymap> stored;
  ASSERT_TRUE(
      scrivanta::testing::eventually([&] { return (stored = stored_keymap(home.config(), id)).has_value(); }, 30s));
  EXPECT_EQ(*stored, read);
  // The document as its store writes it, holding the factory layers.
  EXPECT_EQ(scrivanta::testing::file_text(keymap_file(home.config(), id)), ds::keymap_file_text(read));
  EXPECT_EQ(read.layers, Keymap::factory_default(id).layers);
  const auto factory_hash = keyboard.state().keymap_doc_hash;

  RpcClient watcher(home.socket(), 90s);
  ASSERT_TRUE(watcher.handshake());
  json::Value subscribed = watcher.call("keymap.subscribe", id_params);
  ASSERT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);
  auto first = watcher.next_notification_of("keymap.event", 60s);
  ASSERT_TRUE(first) << "no keymap.event for the current keymap";
  EXPECT_EQ(keymap_of((*first)["params"]["keymap"]), read);

  // keymap.set with the current version.
  Keymap changed = read;
  changed.layers[1].bindings[46].chain.primary = scrivanta::protocol::Action::Keycode{"b", {"ctrl"}};
  changed.version = 77;  // ignored: only expected_version counts
  const std::size_t held_before = held_overrides(keyboard.state());
  json::Value set =
      client.call("keymap.set", R"({"device_id":")" + id + R"(","keymap":)" + json::to_text(changed.to_value()) +
                                    R"(,"expected_version":)" + std::to_string(read.version) + "}");
  ASSERT_TRUE(set["result"].is_object()) << json::to_text(set) << home.log_text();
  const Keymap written = keymap_of(set["result"]["keymap"]);
  EXPECT_EQ(set["result"]["version"].as_u64(), read.version + 1);
  EXPECT_EQ(written.version, read.version + 1);
  EXPECT_EQ(set["result"]["host_copy_saved"].as_bool(), true);
  EXPECT_EQ(set["result"]["host_copy_pending"].as_bool(), false);
  // The service gives each writer action without a fallback keystroke the one the shipped
  // catalog's default application holds; everything else is as sent.
  Keymap expected = changed;
  std::size_t filled = 0;
  ASSERT_EQ(written.layers.size(), expected.layers.size());
  for (std::size_t l = 0; l < expected.layers.size(); ++l) {
    ASSERT_EQ(written.layers[l].bindings.size(), expected.layers[l].bindings.size());
    for (std::size_t b = 0; b < expected.layers[l].bindings.size(); ++b) {
      auto& sent = expected.layers[l].bindings[b].chain.primary;
      const auto& got = written.layers[l].bindings[b].chain.primary;
      auto* writer = sent ? sent->get_if<scrivanta::protocol::Action::WriterAction>() : nullptr;
      const auto* written_writer = got ? got->get_if<scrivanta::protocol::Action::WriterAction>() : nullptr;
      if (!writer || writer->fallback || !written_writer || !written_writer->fallback) continue;
      writer->fallback = written_writer->fallback;
      ++filled;
    }
  }
  EXPECT_GT(filled, 0u) << "no writer action got the catalog's fallback";
  EXPECT_EQ(written.layers, expected.layers);

  // On the keyboard: one more override and a new document hash.
  EXPECT_EQ(held_overrides(keyboard.state()), held_before + 1);
  EXPECT_TRUE(keyboard.state().keymap_doc_hash_set);
  EXPECT_NE(keyboard.state().keymap_doc_hash, factory_hash);
  // In keymap.json.
  stored = stored_keymap(home.config(), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, written);
  // In the manager's cache: the next read answers it without reading a binding.
  const std::size_t reads_before = binding_reads(keyboard);
  json::Value again = client.call("keymap.get", id_params);
  EXPECT_EQ(keymap_of(again["result"]["keymap"]), written) << json::to_text(again);
  EXPECT_EQ(binding_reads(keyboard), reads_before);
  // And the subscriber hears it.
  auto event = watcher.next_notification_of("keymap.event", 60s);
  ASSERT_TRUE(event) << "no keymap.event after the write";
  EXPECT_EQ(text_of((*event)["params"]["device_id"]), id);
  EXPECT_EQ(keymap_of((*event)["params"]["keymap"]), written);

  // A stale version: -32002 with the current keymap, nothing written.
  const auto hash_before = keyboard.state().keymap_doc_hash;
  Keymap stale = written;
  stale.layers[2].bindings[10].chain.primary = scrivanta::protocol::Action::Keycode{"c", {}};
  json::Value conflict = client.call("keymap.set", R"([")" + id + R"(",)" + json::to_text(stale.to_value()) + "," +
                                                       std::to_string(read.version) + "]");
  ASSERT_TRUE(conflict["error"].is_object()) << json::to_text(conflict);
  EXPECT_EQ(conflict["error"]["code"].as_i64(), -32002);
  EXPECT_EQ(text_of(conflict["error"]["message"]),
            "keymap version conflict for " + id + " (current: " + std::to_string(written.version) + ")");
  EXPECT_EQ(keymap_of(conflict["error"]["data"]), written);
  EXPECT_EQ(keyboard.state().keymap_doc_hash, hash_before);
  EXPECT_EQ(stored_keymap(home.config(), id), written);
}

}  // namespace
