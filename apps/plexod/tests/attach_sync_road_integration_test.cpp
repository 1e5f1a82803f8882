// The keymap sync at attach through the real service, with a keyboard simulated below libusb by
// umockdev: a fresh keyboard that keeps a document hash gets the factory document established on
// it and saved as keymap.json without any client asking, once for that attach.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_doc.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/usb_service_session.hpp"

namespace {

// libusb must start inside umockdev's preloaded environment, in this program and in the service
// it starts (which inherits the preload and the testbed's folder).
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace json = scrivanta::protocol::json;
namespace ds = scrivanta::platform::device_storage;
using scrivanta::testing::Announce;
using scrivanta::testing::eventually;
using scrivanta::testing::listed_device_id;
using scrivanta::testing::RpcClient;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::UsbServiceSession;

// The keyboard's hello bits: the full keymap read, the document hash, the limits and disabled
// bindings.
constexpr std::uint64_t kKeymapBits =
    (std::uint64_t{1} << 16) | (std::uint64_t{1} << 17) | (std::uint64_t{1} << 18) | (std::uint64_t{1} << 60);

std::size_t occurrences(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(AttachSyncOverTheService, AFreshKeyboardGetsTheFactoryDocumentOnceWithoutAClientAsking) {
  UsbServiceSession road("attachsync");
  auto& home = road.home;
  auto& keyboard = road.keyboard;
  home.set("SCRIVANTA_LOG", "debug");
  // A fresh keyboard: four layers without overrides and no document hash.
  keyboard.configure([](SimKeyboard::State& s) {
    s.firmware_capabilities = kKeymapBits;
    s.hold_keymap(4);
  });
  ASSERT_TRUE(road.start());
  auto& service = road.service();
  // The service is watching already: the keyboard is served before it can be seen.
  keyboard.plug({.serial = "KB-0042"}, Announce::Yes);

  RpcClient client(home.socket(), 90s);
  ASSERT_TRUE(client.handshake());
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = listed_device_id(client, "KB-0042")).empty(); }, 60s)) << home.log_text();
  const auto keymap_path = ds::keymap_path(home.config(), ds::device_dir_name(id));
  ASSERT_TRUE(keymap_path);

  // No client asks for the keymap: the sync alone establishes the factory document.
  const std::string established = R"("outcome":"established")";
  ASSERT_TRUE(eventually([&] { return occurrences(home.log_text(), established) == 1; }, 60s)) << home.log_text();
  EXPECT_EQ(occurrences(home.log_text(), "keymap: established the factory document on a fresh keyboard"), 1u);
  EXPECT_TRUE(keyboard.state().keymap_doc_hash_set);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(*keymap_path); }, 30s));
  auto stored = ds::read_keymap_file(scrivanta::platform::persistence::DocumentContext{*keymap_path});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).layers, scrivanta::protocol::Keymap::factory_default(id).layers);

  // Asking for the keymap now finds this computer's copy in force: nothing more is written.
  const auto hash = keyboard.state().keymap_doc_hash;
  json::Value got = client.call("keymap.get", R"({"device_id":")" + id + R"("})");
  ASSERT_TRUE(got["result"]["keymap"].is_object()) << json::to_text(got);
  EXPECT_EQ(keyboard.state().keymap_doc_hash, hash);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait().exit_code, 0) << service.err();
  EXPECT_EQ(occurrences(home.log_text(), "\"keymap: sync at attach\""), 1u) << "one sync per attach";
}

}  // namespace
