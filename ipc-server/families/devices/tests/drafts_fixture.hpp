/*
 * Runs a whole drafts call in one process, from a client socket to a simulated device and back as
 * one comparable string. The server's router callback fills methods and builds the handlers from
 * it; SetUp then links the device to an actor and a drafting session, and registers that session
 * and a keyboard with the manager. Tests work on both ends: they set up and inspect device and
 * methods directly, and send requests through call. The device ids exist only once SetUp has run,
 * and TearDown takes the chain apart starting from the client.
 */
#pragma once
// What the drafts calls' tests share: the in-process server with the seven calls registered under
// their access classes, a device manager holding a real drafting session on a channel link to the
// simulated drafting device and a fake keyboard, a receiver of the draft-progress broadcast, a
// Developer Mode switch, and a connection that has passed the handshake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/lane.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"
#include "subscription_server.hpp"

namespace scrivanta::ipc_server::devices::testing {

namespace dd = device_driver;
using dispatcher::Access;
using dispatcher::Capability;
using protocol::json::Value;
using scrivanta::testing::SimDraft;
using scrivanta::testing::SimDrafting;

class DeveloperModeSwitch final : public DeveloperModeGate {
 public:
  bool enabled() const override { return on.load(); }
  std::atomic<bool> on{false};
};

// The access class each call is registered with.
inline Access drafts_access(std::string_view method) {
  // Three reads are named; a method under another name falls through to DeviceWrite, so a new read
  // has to be added here.
  if (method == "device.drafts.list" || method == "device.drafts.get" || method == "device.drafts.head") {
    return Access::Requires(Capability::Documents);
  }
  return Access::Requires(Capability::DeviceWrite);
}

inline SimDraft sim_draft(std::string slug, std::string body, std::uint32_t revision = 1) {
  SimDraft d;
  d.slug = slug;
  d.title = "Title of " + slug;
  d.folder = "inbox";
  d.body = std::move(body);
  d.revision = revision;
  return d;
}

// Answers as "<code> <message>" for an error, "ok <result>" for a result.
inline std::string outcome(const Value& answer) {
  // The message is dereferenced unchecked, so an error must carry one as a string; a code that is
  // missing shows as 0.
  if (answer["error"].as_object()) {
    return std::to_string(answer["error"]["code"].as_i64().value_or(0)) + " " + *answer["error"]["message"].as_string();
  }
  return "ok " + protocol::json::to_text(answer["result"]);
}

class DraftsServer : public ::testing::Test {
 protected:
  // `developer_mode_gate`: whether the put handler is given the Developer Mode setting at all.
  explicit DraftsServer(bool developer_mode_gate = true)
      : server([this, developer_mode_gate](dispatcher::MethodRouter& router, runtime::Runtime& runtime) {
          dd::ManagerOptions options;
          options.executor = runtime.executor();
          manager = dd::DeviceManager::create(std::move(options));
          methods.manager = manager;
          methods.registry = std::make_shared<subscription::SubscriptionRegistry>();
          methods.draft_progress = std::make_shared<DraftProgressSender>(kDraftProgressCapacity);
          if (developer_mode_gate) methods.developer_mode = developer_mode;
          // methods must be complete by now, as the handlers are built from it. Without the gate
          // its developer_mode stays null.
          for (auto& handler : drafts_handlers(methods)) {
            router.register_method(handler.name, drafts_access(handler.name), handler.handler);
          }
        }) {}

  void SetUp() override {
    // One end of the link goes to the actor that the session is built on; the far end answers from
    // device and is kept in channel until TearDown.
    auto [link, far_end] = scrivanta::testing::SimKeyboardChannel::start(server.runtime().executor(), device.handler());
    channel = std::move(far_end);
    actor.emplace(korrin::host::start_actor(server.runtime().executor(), std::move(link)));
    drafting = drafting_driver::new_drafting_session(drafting_driver::DraftingSessionOptions{
        "ostrel:usb:39b6:0031:D", dd::DeviceFamily::ostrel, *actor, std::string("D"), nullptr, dd::Transport::Usb});
    drafting->set_capability_bits(drafting_driver::kDraftsCapabilityBit | drafting_driver::kDraftsMutateCapabilityBit |
                                  drafting_driver::kDraftsOpenCapabilityBit);
    drafting_id = register_session(drafting);
    // A registered device without a drafting surface, for calls that find their device and still
    // have to be refused.
    keyboard = scrivanta::testing::FakeSession::create(scrivanta::testing::FakeSessionConfig::keyboard("KB-1", "K1"));
    keyboard_id = register_session(keyboard);
    client = std::make_unique<ipc_server::testing::UdsClient>(server.socket_path());
    // The id 1000 stays clear of the ids from call, which count up from 1.
    EXPECT_THAT(client->call(1000, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})"),
                ::testing::HasSubstr("session_token"));
  }

  void TearDown() override {
    // The connection closes first and the sessions are detached while the manager and the actor
    // still exist; the actor goes only after the drafting session built on it.
    client.reset();
    for (const auto& wire : wires) (void)server.runtime().block_on(manager->detach_session(wire));
    drafting.reset();
    keyboard.reset();
    actor.reset();
    channel.reset();
  }

  std::string register_session(dd::SessionHandle session) {
    // Read before the handle is moved away on the next line. It is recorded even if registration
    // fails, and TearDown ignores the result of detaching it.
    wires.push_back(session->wire_id());
    auto snapshot = server.runtime().block_on(manager->register_session(std::move(session)));
    EXPECT_TRUE(snapshot);
    return snapshot ? snapshot->device_id : std::string();
  }

  // One call on the handshaken connection; the whole answer.
  Value call(std::string_view method, std::string_view params) {
    const int id = ++next_id;
    return ipc_server::testing::parse(client->call(id, method, params));
  }
  std::string call_outcome(std::string_view method, std::string_view params) { return outcome(call(method, params)); }

  void hold_drafts(std::vector<SimDraft> drafts) {
    // The lambda moves out of the parameter by reference, so configure has to run it before it
    // returns. The device's earlier drafts are replaced, not added to.
    device.configure([&](SimDrafting::State& s) { s.drafts.drafts = std::move(drafts); });
  }

  // Every event the receiver holds now.
  std::vector<DraftProgressEvent> drain(runtime::BroadcastReceiver<std::shared_ptr<const DraftProgressEvent>>& rx) {
    std::vector<DraftProgressEvent> out;
    for (;;) {
      // Does not wait, so an event counts only if it was sent before this point.
      auto item = rx.try_receive();
      if (!item) break;
      out.push_back(**item);
    }
    return out;
  }

  std::shared_ptr<DeveloperModeSwitch> developer_mode = std::make_shared<DeveloperModeSwitch>();
  std::shared_ptr<dd::DeviceManager> manager;
  DeviceMethods methods;
  SimDrafting device;
  // Must stay below manager, methods and developer_mode: members are built in declaration order,
  // and the callback given to server uses them.
  scrivanta::testing::ServerHarness server;
  std::unique_ptr<scrivanta::testing::SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> actor;
  std::shared_ptr<drafting_driver::DraftingSession> drafting;
  std::shared_ptr<scrivanta::testing::FakeSession> keyboard;
  std::vector<std::string> wires;
  std::string drafting_id;
  std::string keyboard_id;
  std::unique_ptr<ipc_server::testing::Client> client;
  int next_id = 0;
};

}  // namespace scrivanta::ipc_server::devices::testing
