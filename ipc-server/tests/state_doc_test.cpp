// State documents: versions, publishing under concurrency, the per-device cache, the snapshot
// writers and the get/subscribe/unsubscribe methods through the dispatcher.

#include "scrivanta/ipc_server/state_doc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scrivanta/ipc_server/state_doc_values.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::state_doc {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RouterHarness;

// Comparing serialised text rather than values also pins the order of the members: a record set as
// chosen, then active, is expected back with "active" first.
std::string text(const json::Value& v) { return json::to_text(v); }

// publish compares the new value with the current one. When they are equal it hands back the
// current snapshot and sends nothing; otherwise it installs a snapshot with the next version and
// sends that to the receivers.
TEST(StateDoc, PublishingMovesTheVersionOnlyForAChange) {
  auto doc = StateDoc<OutdatedDevices>::create({});
  EXPECT_EQ(doc->snapshot()->version, 1u);
  auto receiver = doc->subscribe();

  auto same = doc->publish({});
  EXPECT_EQ(same, doc->snapshot());  // the very snapshot, not a copy
  EXPECT_EQ(same->version, 1u);
  // A receiver must not be woken for an unchanged value, or each repeated publish would turn into
  // a notification to the clients.
  EXPECT_EQ(receiver.try_receive().error().status, runtime::BroadcastStatus::Empty);

  auto changed = doc->publish({{OutdatedUnit::sarnetor}});
  EXPECT_EQ(changed->version, 2u);
  auto got = receiver.try_receive();
  ASSERT_TRUE(got);
  // The receiver gets the snapshot that publish returned, so a value and its version reach a
  // follower together.
  EXPECT_EQ(*got, changed);
  EXPECT_EQ(receiver.try_receive().error().status, runtime::BroadcastStatus::Empty);

  // Nobody follows: still current, not an error.
  auto unheard = StateDoc<OutdatedDevices>::create({});
  EXPECT_EQ(unheard->publish({{OutdatedUnit::ostrel}})->version, 2u);
  EXPECT_EQ(unheard->snapshot()->value.units.size(), 1u);
}

// The four publishes trace the rule. The default value equals the initial one, so the version
// stays 1; setting chosen gives 2; the same record again stays at 2; filling active turns its JSON
// null into "kb-1" and gives 3.
TEST(StateDoc, RecordsWithoutEqualityCompareByTheirJsonForm) {
  auto doc = StateDoc<api::ActiveKeyboardValue>::create({});
  EXPECT_EQ(doc->publish({})->version, 1u);
  EXPECT_EQ(doc->publish({.chosen = "kb-1", .active = std::nullopt})->version, 2u);
  EXPECT_EQ(doc->publish({.chosen = "kb-1", .active = std::nullopt})->version, 2u);
  EXPECT_EQ(doc->publish({.chosen = "kb-1", .active = "kb-1"})->version, 3u);
}

// Many publishers at once, each with one of two values: every version is installed by exactly
// one publish, consecutive versions always hold different values (an unchanged value never
// bumps the version), and every publish returns a snapshot holding the value it published.
TEST(StateDoc, ConcurrentPublishersRaiseTheVersionOncePerRealChange) {
  // The initial value equals neither a nor b, so whichever publish comes first is a real change
  // and no publish can ever return version 1.
  auto doc = StateDoc<UsbAccess>::create({{}, "cmd"});
  const UsbAccess a{{protocol::DeviceFamily::korrin}, "cmd"};
  const UsbAccess b{{protocol::DeviceFamily::wendal}, "cmd"};
  constexpr int kThreads = 8, kRounds = 4000;
  // Guards only the final merge. Each thread collects into its own map first, so the publishes
  // themselves are not slowed into taking turns by the test.
  std::mutex seen_mutex;
  std::map<std::uint32_t, UsbAccess> seen;
  std::atomic<int> mismatched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::map<std::uint32_t, UsbAccess> local;
      for (int i = 0; i < kRounds; ++i) {
        // Each thread publishes one value three times and then switches, and neighbouring threads
        // start on opposite values. Thread 0 sends b for i = 0 to 2 and a for i = 3 to 5, while
        // thread 1 starts with a. This mixes unchanged publishes with real changes.
        const UsbAccess& value = ((i / 3 + t) % 2) ? a : b;
        auto snapshot = doc->publish(value);
        // The returned snapshot has to be the one that holds this caller's value, even if another
        // thread has already replaced it as the current one.
        if (!(snapshot->value == value)) mismatched++;
        // emplace keeps the first entry for a version, so repeated publishes that got the same
        // snapshot count once.
        local.emplace(snapshot->version, snapshot->value);
      }
      std::lock_guard lock(seen_mutex);
      seen.merge(local);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatched, 0);
  // Read after the joins, when no publisher is left to raise it.
  const std::uint32_t last = doc->snapshot()->version;
  // Version 1 came from create and not from a publish, so it is added by hand to make the count
  // below come out even.
  seen.emplace(1u, UsbAccess{{}, "cmd"});
  EXPECT_EQ(seen.size(), last);  // every version from 1 to last was handed out
  // Starts at 2 because each step looks back at v - 1. Two equal neighbours would mean that a
  // publisher compared its value with a snapshot that was no longer current.
  for (std::uint32_t v = 2; v <= last; ++v) {
    ASSERT_TRUE(seen.contains(v - 1) && seen.contains(v)) << v;
    EXPECT_FALSE(seen[v - 1] == seen[v]) << "version " << v << " repeats the value of " << v - 1;
  }
  // The same value from every thread at once: one change, one version.
  auto doc2 = StateDoc<UsbAccess>::create({{}, "cmd"});
  // The joined threads may be destroyed; clearing a vector that held a joinable std::thread would
  // terminate the program.
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) doc2->publish(a);
    });
  for (auto& th : threads) th.join();
  // Of the 800 publishes, the first to get in changes the initial value and makes version 2; the
  // other 799 find their value already there.
  EXPECT_EQ(doc2->snapshot()->version, 2u);
}

TEST(StateDoc, ReceiversSeeVersionsInOrderAndLagPastSixteen) {
  auto doc = StateDoc<OutdatedDevices>::create({});
  auto receiver = doc->subscribe();
  // The list grows by one unit each time, so each of the 20 publishes is a change and the versions
  // run from 2 to 21.
  for (int i = 0; i < 20; ++i)
    doc->publish({std::vector<OutdatedUnit>(static_cast<std::size_t>(i + 1), OutdatedUnit::ostrel)});
  auto first = receiver.try_receive();
  ASSERT_FALSE(first);
  // The receiver can fall 16 snapshots behind. Of the 20 sent, the oldest 4 (versions 2 to 5) are
  // gone, and the lag is reported once as an error before the remaining snapshots are handed out.
  EXPECT_EQ(first.error(), (runtime::BroadcastError{runtime::BroadcastStatus::Lagged, 4}));
  std::uint32_t previous = 0;
  // After the lag report the receiver goes on with the oldest snapshot still held, version 6, and
  // drains up to the newest.
  for (;;) {
    auto next = receiver.try_receive();
    if (!next) break;
    EXPECT_GT((*next)->version, previous);
    previous = (*next)->version;
  }
  EXPECT_EQ(previous, 21u);
}

TEST(StateDoc, UpdateLockServesOnePublisherAtATime) {
  runtime::Runtime rt({.worker_threads = 2});
  auto doc = StateDoc<OutdatedDevices>::create({});
  // The document is a parameter and not a capture because a coroutine copies its parameters into
  // its frame, while captures stay in the lambda object, which may be gone when the coroutine
  // resumes.
  auto outcome = rt.block_on([](std::shared_ptr<StateDoc<OutdatedDevices>> doc) -> boost::asio::awaitable<bool> {
    auto held = co_await doc->lock_for_update();
    auto waiting = runtime::spawn(co_await boost::asio::this_coro::executor,
                                  [](std::shared_ptr<StateDoc<OutdatedDevices>> d) -> boost::asio::awaitable<int> {
                                    auto g = co_await d->lock_for_update();
                                    co_return 1;
                                  }(doc));
    // Gives the spawned task time to reach the lock and wait there; without the pause it might be
    // unfinished merely because it had not started.
    co_await runtime::sleep_for(runtime::steady_clock(), std::chrono::milliseconds(20));
    // Sampled while the lock is still held, since after the unlock the answer would depend on
    // timing.
    const bool blocked = !waiting.is_finished();
    // The unlock has to come before the join: the task being joined needs this lock, so the other
    // order would wait forever.
    held.unlock();
    auto joined = co_await waiting.join();
    co_return blocked&& joined&&* joined == 1;
  }(doc));
  // The outer check asks whether block_on produced a result at all; the inner one is what the
  // coroutine returned.
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

// Each USB device loop adds its own refused family with read, change, publish under the update
// lock: however they interleave, no refusal is lost and each one is one new version.
TEST(StateDoc, ConcurrentRefusalsUnderTheUpdateLockAreNeverLost) {
  using protocol::DeviceFamily;
  runtime::Runtime rt({.worker_threads = 4});
  // Listed in ascending enum order, because the refused families are sorted before they are
  // compared with this list. A new family has to be inserted at its place.
  const std::vector<DeviceFamily> families = {DeviceFamily::korrin,     DeviceFamily::velsto,   DeviceFamily::tamsel,
                                              DeviceFamily::dorvik_pad, DeviceFamily::sarnetor, DeviceFamily::wendal,
                                              DeviceFamily::ostrel};
  auto refuse = [](std::shared_ptr<StateDoc<UsbAccess>> d, DeviceFamily family) -> boost::asio::awaitable<void> {
    // Held until the coroutine ends, across the yield below. Without it two tasks could read the
    // same snapshot, and the later publish would overwrite the family that the earlier one had
    // added.
    auto guard = co_await d->lock_for_update();
    UsbAccess next = d->snapshot()->value;
    // A yield between reading and publishing gives every other publisher its chance to interleave.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // The second task for a family finds it already refused and publishes an equal value, which
    // leaves the version alone.
    if (std::find(next.refused.begin(), next.refused.end(), family) == next.refused.end())
      next.refused.push_back(family);
    // The lock is a convention among callers that read, change and publish. publish itself works
    // without it, as the tests above show.
    d->publish(std::move(next));
  };
  for (int round = 0; round < 20; ++round) {
    auto fresh = StateDoc<UsbAccess>::create({{}, usb_access_setup_command()});
    rt.block_on([](auto doc, auto families, auto refuse) -> boost::asio::awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      std::vector<runtime::Task<void>> tasks;
      // Two tasks for each of the 7 families make 14 publishes, of which 7 are changes, so the
      // round ends at version 8.
      for (int copy = 0; copy < 2; ++copy) {
        for (DeviceFamily f : families) tasks.push_back(runtime::spawn(executor, refuse(doc, f)));
      }
      // Every task is joined before the coroutine returns, so the snapshot read after block_on is
      // the final one.
      for (auto& t : tasks) co_await t.join();
    }(fresh, families, refuse));
    std::vector<DeviceFamily> refused = fresh->snapshot()->value.refused;
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, families) << "round " << round;
    EXPECT_EQ(fresh->snapshot()->version, 1u + families.size()) << "an unchanged value makes no version";
  }
}

TEST(DeviceDocCache, OneDocumentPerDeviceAndFailuresCacheNothing) {
  runtime::Runtime rt({.worker_threads = 4});
  DeviceDocCache<api::UsbDriveStatus> cache;
  std::atomic<int> loads{0};
  // Both first callers load at once (neither holds the cache's mutex while loading).
  auto loader =
      [&loads](const std::string& id) -> boost::asio::awaitable<std::expected<api::UsbDriveStatus, std::string>> {
    // The count makes the two loads differ: the first gives a record with true, the second one
    // with false. The wait that follows ends once both loads have begun, so a cache that kept its
    // mutex while loading would hang here.
    const int n = ++loads;
    while (loads < 2) co_await runtime::sleep_for(runtime::steady_clock(), std::chrono::milliseconds(1));
    co_return api::UsbDriveStatus{id, n == 1, false};
  };
  // The cache can be passed by reference because block_on does not return before the coroutine has
  // finished with it.
  auto both = rt.block_on([](DeviceDocCache<api::UsbDriveStatus>& cache, auto loader) -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto one = runtime::spawn(executor, cache.get_or_load("dev-1", "device.usbDrive.get", loader));
    auto two = runtime::spawn(executor, cache.get_or_load("dev-1", "device.usbDrive.get", loader));
    auto a = co_await one.join();
    auto b = co_await two.join();
    // The last comparison is between the two documents and not their contents: both callers must
    // get the same one, or later changes would reach only some of the followers.
    co_return a&& b&&* a&&* b&&** a == **b;
  }(cache, loader));
  ASSERT_TRUE(both);
  EXPECT_TRUE(*both);
  // Both loads ran, yet one document was kept; the caller that finished second was given the
  // stored one.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_TRUE(cache.get("dev-1"));
  // Still version 1: the result of the losing load is discarded and not published as a change to
  // the stored document.
  EXPECT_EQ((*cache.get("dev-1"))->snapshot()->version, 1u);

  int failing_loads = 0;
  auto failing =
      [&failing_loads](const std::string&) -> boost::asio::awaitable<std::expected<api::UsbDriveStatus, std::string>> {
    ++failing_loads;
    co_return std::unexpected(std::string("identity.json unreadable"));
  };
  for (int i = 0; i < 2; ++i) {
    auto failed = rt.block_on(cache.get_or_load("dev-2", "device.usbDrive.get", failing));
    // Two layers again: block_on succeeded, and the load inside it is what failed.
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    // -32603 is the JSON-RPC code for an internal error. The message is put together from the
    // method, the device id and the loader's own text.
    EXPECT_EQ(failed->error().code, -32603);
    EXPECT_EQ(failed->error().message, "device.usbDrive.get for dev-2: identity.json unreadable");
    EXPECT_FALSE(failed->error().data);
  }
  EXPECT_EQ(failing_loads, 2);  // tried again, nothing cached
  EXPECT_FALSE(cache.get("dev-2"));
}

TEST(SnapshotWriters, ExactForms) {
  EXPECT_EQ(text(*outdated_units_snapshot({3, {{OutdatedUnit::sarnetor, OutdatedUnit::ostrel}}})),
            R"({"value":{"units":["sarnetor","ostrel"]},"version":3})");
  EXPECT_EQ(text(*outdated_units_snapshot({1, {}})), R"({"value":{"units":[]},"version":1})");
  using protocol::DeviceFamily;
  // Lists the families to pin each wire name; dorvik_pad is the one whose wire name differs from
  // its enumerator, with a hyphen for the underscore.
  const UsbAccess all{{DeviceFamily::korrin, DeviceFamily::velsto, DeviceFamily::tamsel, DeviceFamily::dorvik_pad,
                       DeviceFamily::sarnetor, DeviceFamily::wendal, DeviceFamily::ostrel},
                      "x"};
  EXPECT_EQ(text(*usb_access_snapshot({2, all})),
            R"({"value":{"refused":["korrin","velsto","tamsel","dorvik-pad","sarnetor","wendal","ostrel"],)"
            R"("setup_command":"x"},"version":2})");
  EXPECT_EQ(text(*known_devices_snapshot({4, {.korrin = true}})), R"({"value":{"korrin":true},"version":4})");
  // An unset keyboard is written as null and not left out, so a client always finds the member.
  EXPECT_EQ(text(*active_keyboard_snapshot({1, {.chosen = "a", .active = std::nullopt}})),
            R"({"value":{"active":null,"chosen":"a"},"version":1})");
  // This writer is flat: the version sits beside the fields and there is no "value" member as in
  // the other snapshots.
  EXPECT_EQ(text(*usb_drive_snapshot({5, {"dev-1", true, false}})),
            R"({"device_id":"dev-1","removal_failed":false,"shown":true,"version":5})");
}

TEST(SnapshotWriters, SetupCommandIsBuiltFromTheRulesAlone) {
  // printf receives the rule in single quotes, so its double quotes reach the file unchanged. tee
  // runs under sudo because a plain redirect would be opened by the user's own shell without the
  // rights. The rules are reloaded before the trigger, which applies them to devices already
  // plugged in.
  EXPECT_EQ(usb_access_setup_command(),
            "printf '%s\\n' 'SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"39b6\", "
            "ATTR{idProduct}==\"0013|0021|0031|0041|0141\", TAG+=\"uaccess\"' | sudo tee "
            "/etc/udev/rules.d/70-scrivanta-plexo.rules >/dev/null && sudo udevadm control --reload-rules && "
            "sudo udevadm trigger --subsystem-match=usb --attr-match=idVendor=39b6");
  // The rules text is the comments and that one rule line.
  EXPECT_THAT(std::string(usb_access_rules_text()), HasSubstr("\nSUBSYSTEM==\"usb\", ENV{DEVTYPE}"));
  EXPECT_EQ(usb_access_rules_text().front(), '#');
}

// ---- Through the dispatcher ----

class StartupTopics : public ::testing::Test {
 protected:
  // Must stay above docs: members are initialised in the order of declaration, and docs is made
  // from this harness's router.
  RouterHarness h;
  StartupDocuments docs = register_startup_documents(*h.router);
};

TEST_F(StartupTopics, GetAnswersTheCurrentSnapshotWhateverTheParams) {
  // Covers null, an empty and a filled array, a bare number and an object: the get method must not
  // reject or interpret any of them.
  for (const char* params : {"null", "[]", "7", R"({"x":1})", R"(["a"])"}) {
    EXPECT_EQ(h.call("devices.outdated.get", params),
              R"({"jsonrpc":"2.0","id":1,"result":{"value":{"units":[]},"version":1}})")
        << params;
  }
  // publish replaces the whole value, so the setup command is carried over from the current
  // snapshot; leaving it out would blank it for the clients.
  docs.usb_access->publish({{protocol::DeviceFamily::ostrel}, docs.usb_access->snapshot()->value.setup_command});
  const auto answer = h.result("devices.usbAccess.get");
  EXPECT_EQ(answer["version"], json::Value(2));
  EXPECT_EQ(text(answer["value"]["refused"]), R"(["ostrel"])");
  EXPECT_EQ(*answer["value"]["setup_command"].as_string(), usb_access_setup_command());
}

TEST_F(StartupTopics, SubscribeSendsTheCurrentSnapshotThenEveryNewerOne) {
  // Published before the subscribe, so that the first notification shows the current version 2 and
  // not the initial one.
  docs.outdated->publish({{OutdatedUnit::ostrel}});
  const auto answer = h.result("devices.outdated.subscribe", R"({"x":1})");
  const std::string id = *answer["subscription_id"].as_string();
  // The id is the event method, a hyphen and a version 4 UUID: the fixed 4 is the version digit
  // and [89ab] the variant.
  EXPECT_THAT(
      id,
      MatchesRegex("devices\\.outdated\\.event-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  auto first = h.next_notification();
  ASSERT_TRUE(first);
  EXPECT_EQ(
      *permission::notification_frame(*first),
      R"({"jsonrpc":"2.0","method":"devices.outdated.event","params":{"value":{"units":["ostrel"]},"version":2},"subscription":")" +
          id + R"("})");
  for (int i = 0; i < 20; ++i) {
    // The list switches between two and three units, so no publish repeats the value before it and
    // the 20 of them give versions 3 to 22.
    docs.outdated->publish({std::vector<OutdatedUnit>(static_cast<std::size_t>(i % 2 + 2), OutdatedUnit::sarnetor)});
  }
  std::uint32_t last = 2;
  // Loops on the version and not on a count of notifications, since a relay that falls more than
  // 16 behind skips versions and sends a fresh snapshot.
  while (last < docs.outdated->snapshot()->version) {
    auto next = h.next_notification();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->subscription, id);
    const std::uint32_t version = static_cast<std::uint32_t>(*next->params["version"].as_u64());
    EXPECT_GE(version, last);  // never goes down (a resync may repeat the last one)
    last = version;
  }
  EXPECT_EQ(last, 22u);
}

// Two subscribes of one connection to a topic are two subscriptions: two ids, the snapshot under
// each, and an unsubscribe that ends one alone; each family has its own registry.
TEST_F(StartupTopics, EverySubscribeIsItsOwnSubscriptionAndEachFamilyHasItsOwnRegistry) {
  const std::string one = *h.result("devices.usbAccess.subscribe")["subscription_id"].as_string();
  const std::string two = *h.result("devices.usbAccess.subscribe")["subscription_id"].as_string();
  EXPECT_NE(one, two);
  std::vector<std::string> snapshots;
  // The two subscriptions are served independently, so their snapshots may come in either order;
  // the ids are collected and compared without regard to it.
  for (int call = 0; call < 2; ++call) {
    auto n = h.next_notification();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->method, "devices.usbAccess.event");
    snapshots.push_back(n->subscription.value_or(""));
  }
  EXPECT_THAT(snapshots, ::testing::UnorderedElementsAre(one, two));
  const std::string outdated = *h.result("devices.outdated.subscribe")["subscription_id"].as_string();
  EXPECT_NE(outdated, one);
  // An id from another family's registry is simply unknown here, which gives false and not an
  // error. The next call shows that the subscription itself was left running.
  EXPECT_EQ(text(h.result("devices.usbAccess.unsubscribe", R"({"subscription_id":")" + outdated + "\"}")),
            R"({"ok":false})");
  EXPECT_EQ(text(h.result("devices.outdated.unsubscribe", "[\"" + outdated + "\"]")), R"({"ok":true})");
  EXPECT_EQ(text(h.result("devices.outdated.unsubscribe", "[\"" + outdated + "\"]")), R"({"ok":false})");
  for (const std::string& id : {one, two}) {
    EXPECT_EQ(text(h.result("devices.usbAccess.unsubscribe", "[\"" + id + "\"]")), R"({"ok":true})");
    EXPECT_EQ(text(h.result("devices.usbAccess.unsubscribe", "[\"" + id + "\"]")), R"({"ok":false})");
  }
}

TEST(KnownDevicesTopic, PreferencesStyleIdsAndAnswers) {
  RouterHarness h;
  auto prefs = StateDoc<api::Preferences>::create(api::Preferences{});
  register_state_doc_topic(
      *h.router, StateDocMethods<api::Preferences>{prefs, std::make_shared<subscription::SubscriptionRegistry>(),
                                                   kPreferencesTopic, preferences_snapshot});
  // The bare number 3 as params is ignored, as with the get methods.
  const std::string id = *h.result("preferences.subscribe", "3")["subscription_id"].as_string();
  EXPECT_THAT(id, MatchesRegex("preferences\\.event-.{36}"));
  auto first = h.next_notification();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "preferences.event");
  EXPECT_EQ(first->params["version"], json::Value(1));
  // The event and the get answer have to carry the same text for the same version, so a client can
  // use either as its starting point.
  EXPECT_EQ(text(first->params["value"]), text(h.result("preferences.get")["value"]));
  // auto makes a copy, so the change below does not touch the snapshot that others may still be
  // reading.
  auto next = prefs->snapshot()->value;
  next.theme = protocol::Theme::dark;
  prefs->publish(next);
  auto second = h.next_notification();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->params["version"], json::Value(2));
  EXPECT_EQ(second->params["value"]["theme"], json::Value("dark"));
  // The unsubscribe also accepts the spelling subscriptionId, besides subscription_id and an array
  // holding just the id.
  EXPECT_EQ(text(h.result("preferences.unsubscribe", R"({"subscriptionId":")" + id + "\"}")), R"({"ok":true})");
}

}  // namespace
}  // namespace scrivanta::ipc_server::state_doc
