// Subscriptions through the real server, over the Unix socket and over the WebSocket: answers,
// snapshots, events, unsubscribing and ownership, a client that stops reading beside one that
// reads, lag on a state topic and on an event topic, and the device event streams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/ipc_server/device_streams.hpp"
#include "scrivanta/ipc_server/event_bus.hpp"
#include "scrivanta/ipc_server/relay_event.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/ipc_server/toast.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "subscription_server.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::subscription {
namespace {

using json::Value;
using testing::Client;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::parse;
using testing::ServerHarness;
using ::testing::StartsWith;
using testing::Transport;
using namespace std::chrono_literals;
namespace dd = device_driver;

using scrivanta::testing::eventually;

// Reads until the answer to `id` came and `notifications` notifications with it, in any order.
struct Exchange {
  Value answer;
  std::vector<Value> notifications;
};
// Needed for state topics, whose first snapshot may arrive before or after the answer to the
// subscribe; reading a fixed order would fail at random.
Exchange exchange(Client& client, int id, std::size_t notifications) {
  Exchange out;
  bool answered = false;
  while (!answered || out.notifications.size() < notifications) {
    const std::string text = client.receive();
    // Stops on a closed connection, as no further frame can complete the exchange. The answer or
    // some notifications may then be missing from the result.
    if (text == "<closed>") {
      ADD_FAILURE() << "connection closed";
      break;
    }
    Value v = parse(text);
    // A notification has no id, so its empty optional never equals the number. Any frame without
    // the expected id is counted as a notification, so no second request may be pending meanwhile.
    if (v["id"].as_u64() == static_cast<std::uint64_t>(id)) {
      out.answer = std::move(v);
      answered = true;
    } else {
      out.notifications.push_back(std::move(v));
    }
  }
  return out;
}

// Folds code and message into one string for comparison. For an answer without an error it returns
// the whole answer, so a failed expectation shows what came instead.
std::string error_of(const Value& answer) {
  if (!answer["error"].as_object()) return "no error: " + protocol::json::to_text(answer);
  return fmt::format("{} {}", answer["error"]["code"].as_i64().value_or(0), *answer["error"]["message"].as_string());
}

// Uses request id 90, away from the small ids that the tests give their own calls. The
// session_token in the answer is taken as the sign of success.
void handshake(Client& client, std::string_view kind) {
  EXPECT_THAT(
      client.call(90, "system.handshake", fmt::format(R"({{"client_version":"1.0.1","client_kind":"{}"}})", kind)),
      HasSubstr("session_token"));
}

// ---- A test event topic with large events, and bursts published from inside one request ----

struct Tick {
  std::uint64_t i = 0;
  std::string source = "test";
};

// Shared by the request handlers, which run on the server's workers, and the test's own thread;
// the handlers hold it through a shared_ptr, so it lives as long as any of them.
struct Topics {
  // Room for 16384 ticks, more than the 10000 that the slow-subscriber test publishes, so a tick
  // relay cannot lag there and a missing event must have been dropped on the way to the client.
  std::shared_ptr<runtime::BroadcastSender<Tick>> ticks = std::make_shared<runtime::BroadcastSender<Tick>>(16384);
  RegistryHandle tick_registry = std::make_shared<SubscriptionRegistry>();
  // Events each tick relay has taken from the broadcast, by connection id.
  std::mutex mutex;
  // The mutex covers the maps, while the counters are atomic because the relays raise them without
  // taking it.
  std::map<std::uint64_t, std::shared_ptr<std::atomic<std::uint64_t>>> seen;
  std::map<std::uint64_t, dispatcher::NotificationSink> sinks;  // of the tick subscribers
  state_doc::StartupDocuments docs;
  event_bus::EventBus bus = event_bus::EventBus::create();
  std::shared_ptr<dd::DeviceManager> manager;

  // A connection that never subscribed counts as 0, so a test can poll before the subscription
  // exists.
  std::uint64_t seen_by(std::uint64_t connection) {
    std::lock_guard lock(mutex);
    auto it = seen.find(connection);
    return it == seen.end() ? 0 : it->second->load();
  }
};

const std::string kPad(4000, 'p');  // big events fill a stalled client's socket buffers sooner

void register_test_topics(dispatcher::MethodRouter& router, std::shared_ptr<Topics> topics) {
  router.register_public(
      "test.ticks.subscribe",
      dispatcher::make_handler([topics](Value, const ConnectionInfo& connection) -> asio::awaitable<HandlerResult> {
        // Owned by both the map and the relay's filter, so the count can still be read after the
        // relay has ended.
        auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
        {
          // The inner block releases the mutex before the co_await further down; a std::mutex must
          // not stay locked over a suspension, as the coroutine may resume on another thread.
          std::lock_guard lock(topics->mutex);
          topics->seen[connection.connection_id] = counter;
          topics->sinks[connection.connection_id] = connection.notifications;
        }
        std::string id = make_subscription_id("ticks-");
        EventTopic<Tick> topic;
        topic.method = "test.ticks.event";
        topic.subscription_id = id;
        // The receiver is created before the answer goes out, so a tick published as soon as the
        // client has its answer is already held for it.
        topic.receiver = topics->ticks->subscribe();
        topic.sink = connection.notifications;
        // Lets every tick through and serves as a counter: it runs for each one the relay takes
        // from the broadcast, including those later dropped because the client does not read.
        topic.filter = [counter](const Tick&) {
          ++*counter;
          return true;
        };
        topic.encoder = [](const Tick& t) -> Encoded {
          return Value::object({{"i", t.i}, {"pad", kPad}, {"source", t.source}});
        };
        SCRIVANTA_CO_TRY_VOID(
            co_await start_relay(topics->tick_registry, id, connection, run_event_relay(std::move(topic))));
        co_return subscription_answer(std::move(id), "serialize test.ticks.subscribe: {}");
      }));
  // Uses the registry that start_relay was given above, since an unsubscribe can find only ids
  // entered in its own registry.
  register_unsubscribe(router, "test.ticks.unsubscribe", Access::Public, topics->tick_registry);
  router.register_public(
      "test.ticks.publish",
      dispatcher::make_handler([topics](Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
        // A missing or non-numeric member counts as 0, so a call without a count publishes nothing
        // and still answers ok.
        const std::uint64_t from = params["from"].as_u64().value_or(0);
        const std::uint64_t count = params["count"].as_u64().value_or(0);
        // There is no co_await in the loop, so the whole batch is sent before this handler gives
        // up its worker.
        for (std::uint64_t i = from; i < from + count; ++i) topics->ticks->send(Tick{i, "test"});
        co_return Value::object({{"ok", true}});
      }));
  // Changes of the outdated-devices document, all within one step of the handler.
  router.register_public(
      "test.outdated.burst",
      dispatcher::make_handler([topics](Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
        const std::uint64_t count = params["count"].as_u64().value_or(0);
        for (std::uint64_t i = 0; i < count; ++i) {
          state_doc::OutdatedDevices next;
          // Even steps hold one unit and odd steps none, so each publish in a burst differs from
          // the one before. Starting from the empty document, a count of 100 ends with i = 99, no
          // units and version 101.
          if (i % 2 == 0) next.units.push_back(state_doc::OutdatedUnit::sarnetor);
          topics->docs.outdated->publish(std::move(next));
        }
        co_return Value::object({{"ok", true}});
      }));
  router.register_public(
      "test.toast.burst",
      dispatcher::make_handler([topics](Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
        const std::uint64_t count = params["count"].as_u64().value_or(0);
        const std::string prefix = params["prefix"].as_string() ? *params["prefix"].as_string() : "t";
        for (std::uint64_t i = 0; i < count; ++i) {
          event_bus::Toast toast;
          // The number in the title lets a test tell which toasts arrived: with the default prefix
          // the burst yields t0, t1 and so on.
          toast.title = prefix + std::to_string(i);
          toast.severity = protocol::ToastLevel::warning;
          topics->bus.publish(std::move(toast));
        }
        co_return Value::object({{"ok", true}});
      }));
}

// A keyboard with a key-press stream and a drafting device with a keycode stream.
class StreamSession : public dd::KeyboardClassSurface, public dd::DraftingClassSurface {
 public:
  // The flag picks which of the two surfaces the session offers. Both are implemented below, but
  // just one is handed out, so a single class can stand for either kind of device.
  StreamSession(std::string serial, dd::DeviceFamily family, bool keyboard)
      : serial_(std::move(serial)), family_(family), keyboard_(keyboard) {}
  // Not the id that clients use: for serial K1 this gives usb-K1, while the manager registers the
  // keyboard as korrin:K1.
  std::string wire_id() const override { return "usb-" + serial_; }
  dd::DeviceFamily family() const override { return family_; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  dd::Transport transport() const override { return dd::Transport::Usb; }
  std::string display_name() const override { return "Test device"; }
  dd::AsyncOp<dd::DeviceInfo> snapshot() override {
    dd::DeviceInfo info;
    info.serial = serial_;
    co_return info;
  }
  // Hands back an empty handle and keeps no sender; key events travel through the two subscribe
  // methods instead.
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification>) override { return {}; }
  std::shared_ptr<dd::KeyboardClassSurface> as_keyboard_class() override {
    if (!keyboard_) return nullptr;
    // The aliasing constructor shares ownership of the whole session while pointing at one base of
    // it, so a caller holding just the surface keeps the session alive.
    return std::shared_ptr<dd::KeyboardClassSurface>(shared_from_this(), static_cast<dd::KeyboardClassSurface*>(this));
  }
  std::shared_ptr<dd::DraftingClassSurface> as_drafting_class() override {
    // A null surface is how a keyboard declines keycode streams; the server answers such a request
    // with "no such drafting device".
    if (keyboard_) return nullptr;
    return std::shared_ptr<dd::DraftingClassSurface>(shared_from_this(), static_cast<dd::DraftingClassSurface*>(this));
  }
  dd::AsyncOp<dd::Keymap> read_keymap() override {
    co_return std::unexpected(dd::unsupported_operation("read_keymap"));
  }
  dd::AsyncOp<void> write_keymap(dd::Keymap) override {
    co_return std::unexpected(dd::unsupported_operation("write_keymap"));
  }
  // Each subscriber gets its own queue of 64. The sending end stays here for press, the receiving
  // end goes to the caller.
  dd::EventStream<dd::KeyPressEvent> subscribe_key_presses() override {
    auto [tx, rx] = runtime::make_queue<dd::KeyPressEvent>(64);
    std::lock_guard lock(mutex_);
    presses_.push_back(std::move(tx));
    // The explicit move is needed: rx is a structured binding, which a return statement does not
    // move from by itself.
    return std::move(rx);
  }
  dd::EventStream<dd::KeycodeEvent> subscribe_keycodes() override {
    auto [tx, rx] = runtime::make_queue<dd::KeycodeEvent>(64);
    std::lock_guard lock(mutex_);
    keycodes_.push_back(std::move(tx));
    return std::move(rx);
  }
  dd::AsyncOp<dd::PairingStatus> pair_begin() override {
    co_return std::unexpected(dd::unsupported_operation("pair_begin"));
  }
  dd::AsyncOp<dd::PairingStatus> pair_poll() override {
    co_return std::unexpected(dd::unsupported_operation("pair_poll"));
  }
  dd::AsyncOp<dd::PairingStatus> pair_cancel() override {
    co_return std::unexpected(dd::unsupported_operation("pair_cancel"));
  }

  void press(dd::KeyPressEvent event) {
    std::lock_guard lock(mutex_);
    // try_send does not wait, and its result is ignored: a queue that is full or whose reader has
    // gone just misses the event. Senders are not removed from the list, so a press after an
    // unsubscribe still passes through here.
    for (auto& tx : presses_) (void)tx.try_send(event);
  }
  void keycode(dd::KeycodeEvent event) {
    std::lock_guard lock(mutex_);
    for (auto& tx : keycodes_) (void)tx.try_send(event);
  }

 private:
  std::string serial_;
  dd::DeviceFamily family_;
  bool keyboard_;
  // Guards both sender lists: subscribing happens on the server's workers while the tests press
  // keys from their own thread.
  std::mutex mutex_;
  std::vector<runtime::Sender<dd::KeyPressEvent>> presses_;
  std::vector<runtime::Sender<dd::KeycodeEvent>> keycodes_;
};

// The registered device's id.
asio::awaitable<std::string> register_device(std::shared_ptr<dd::DeviceManager> manager,
                                             std::shared_ptr<StreamSession> session) {
  // Returns the id that the manager assigned, which is what clients must send as device_id.
  auto snapshot = co_await manager->register_session(std::move(session));
  co_return snapshot.device_id;
}

class Fixture {
 public:
  // Four workers by default; the lag tests pass 1 so that a burst and the relay following it
  // cannot run at the same time.
  explicit Fixture(std::size_t workers = 4)
      : topics(std::make_shared<Topics>()),
        server(
            [this](dispatcher::MethodRouter& router, runtime::Runtime& runtime) {
              // Stores the documents that the router serves, so that the burst handler publishes
              // to the very ones clients subscribe to.
              topics->docs = state_doc::register_startup_documents(router);
              dispatcher::register_toast(dispatcher::ToastContext{topics->bus}, router);
              // Has to be created before the device streams are registered, because they are given
              // a copy of this pointer.
              topics->manager = dd::DeviceManager::create(
                  {.capacity = 64, .executor = runtime.executor(), .clock = nullptr, .wall_clock_ms = {}});
              register_device_streams(router, DeviceStreamsTopic{.manager = topics->manager});
              register_test_topics(router, topics);
            },
            {.worker_threads = workers}) {}

  // Declared before server, whose set-up function fills it. Members are destroyed in reverse, so
  // the server is gone before the fixture lets go of its topics.
  std::shared_ptr<Topics> topics;
  ServerHarness server;
};

class SubscriptionOverTransport : public ::testing::TestWithParam<Transport> {};

// ---- Subscribe, snapshot, events, ownership, unsubscribe ----

TEST_P(SubscriptionOverTransport, StateTopicFromSubscribeToUnsubscribe) {
  Fixture f;
  auto owner = testing::connect(f.server, GetParam());
  auto other = testing::connect(f.server, GetParam());
  // Sent without waiting for the answer, since the first snapshot may overtake it; exchange then
  // sorts the two.
  owner->send(1, "devices.outdated.subscribe");
  auto first = exchange(*owner, 1, 1);
  const std::string id = *first.answer["result"]["subscription_id"].as_string();
  EXPECT_THAT(id,
              ::testing::MatchesRegex(
                  "devices\\.outdated\\.event-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(
      protocol::json::to_text(first.notifications[0]),
      R"({"jsonrpc":"2.0","method":"devices.outdated.event","params":{"value":{"units":[]},"version":1},"subscription":")" +
          id + R"("})");

  // Another connection can neither stop it nor disturb it.
  const Value refused = parse(other->call(2, "devices.outdated.unsubscribe", R"({"subscription_id":")" + id + "\"}"));
  // The refusal names the subscription and its owner's connection, and is an error, whereas an id
  // that is unknown gets ok false.
  const std::string refusal = error_of(refused);
  // The id contains dots, which would match any character in a pattern, so they are escaped first.
  // The owner's number is left open because the server assigns it.
  EXPECT_THAT(refusal,
              ::testing::MatchesRegex("-32602 subscription " + std::regex_replace(id, std::regex("\\."), "\\.") +
                                      " belongs to a different connection \\(owned by [0-9]+\\)"));
  EXPECT_FALSE(refused["error"].as_object()->contains("data"));
  EXPECT_EQ(other->call(3, "test.outdated.burst", R"({"count":1})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})");
  // Version 2 arriving at the owner shows that the refused unsubscribe left its relay running, and
  // that a change made through one connection reaches a subscriber on another.
  EXPECT_EQ(
      owner->receive(),
      R"({"jsonrpc":"2.0","method":"devices.outdated.event","params":{"value":{"units":["sarnetor"]},"version":2},"subscription":")" +
          id + R"("})");

  EXPECT_EQ(owner->call(4, "devices.outdated.unsubscribe", R"({"subscription_id":")" + id + "\"}"),
            R"({"jsonrpc":"2.0","id":4,"result":{"ok":true}})");
  // The first unsubscribe removed the id, so repeating it is harmless and answers false. It also
  // shows the array form of the params.
  EXPECT_EQ(owner->call(5, "devices.outdated.unsubscribe", "[\"" + id + "\"]"),
            R"({"jsonrpc":"2.0","id":5,"result":{"ok":false}})");
  // Leaving out the id is a mistake in the request and so an error, unlike an id that is no longer
  // known.
  EXPECT_EQ(error_of(parse(owner->call(6, "devices.outdated.unsubscribe", "{}"))),
            "-32602 devices.outdated.unsubscribe params: missing field `subscription_id`");
  // Stopped: a later change reaches nobody; the next frame is the next answer.
  EXPECT_EQ(other->call(7, "test.outdated.burst", R"({"count":1})"),
            R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})");
  EXPECT_THAT(owner->call(8, "system.version"), StartsWith(R"({"jsonrpc":"2.0","id":8,"result":)"));
}

TEST_P(SubscriptionOverTransport, EventTopicDeliversOnlyWhatFollowsTheSubscription) {
  Fixture f;
  auto follower = testing::connect(f.server, GetParam());
  auto sender = testing::connect(f.server, GetParam());
  // A plain call is enough here: an event topic sends no snapshot, so the first frame after the
  // request is the answer.
  const std::string id = *parse(follower->call(1, "system.toast.subscribe"))["result"]["subscription_id"].as_string();
  EXPECT_THAT(id, StartsWith("toast-"));
  EXPECT_EQ(sender->call(2, "test.toast.burst", R"({"count":2,"prefix":"hello"})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  // Both toasts must arrive in the order they were published, each as a whole frame under the
  // follower's id.
  for (const char* title : {"hello0", "hello1"}) {
    EXPECT_EQ(
        follower->receive(),
        fmt::format(
            R"({{"jsonrpc":"2.0","method":"system.toast.event","params":{{"severity":"warning","title":"{}"}},"subscription":"{}"}})",
            title, id));
  }
  // The owner's own unsubscribe, then nothing more.
  EXPECT_EQ(follower->call(3, "system.toast.unsubscribe", R"({"subscriptionId":")" + id + "\"}"),
            R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})");
  EXPECT_EQ(sender->call(4, "test.toast.burst", R"({"count":1})"), R"({"jsonrpc":"2.0","id":4,"result":{"ok":true}})");
  // The toast above was published before this request, so if it were still being delivered it
  // would be expected ahead of the answer.
  EXPECT_THAT(follower->call(5, "system.version"), StartsWith(R"({"jsonrpc":"2.0","id":5,"result":)"));
}

// ---- A client that stops reading beside one that reads ----

TEST_P(SubscriptionOverTransport, ASlowSubscriberIsDroppedFromEventsWhileAFastOneGetsEveryEvent) {
  // Opened before the server starts and, being declared first, closed after it has stopped, so
  // warnings from its whole life are caught.
  LogCapture log;
  Fixture f;
  auto fast = testing::connect(f.server, GetParam());
  auto slow = testing::connect(f.server, GetParam(), 4096);
  auto control = testing::connect(f.server, GetParam());
  ASSERT_THAT(fast->call(1, "test.ticks.subscribe"), HasSubstr("ticks-"));
  ASSERT_THAT(slow->call(1, "test.ticks.subscribe"), HasSubstr("ticks-"));  // and then it stops reading
  std::uint64_t slow_connection = 0;
  {
    std::lock_guard lock(f.topics->mutex);
    ASSERT_EQ(f.topics->seen.size(), 2u);
    // The map is ordered by connection id and the slow client connected after the fast one, so its
    // entry is the last. The control connection is newer still, but it never subscribes and has no
    // entry.
    slow_connection = f.topics->seen.rbegin()->first;  // connection ids grow
  }
  // The 10000 ticks go out in 20 batches of 500.
  constexpr std::uint64_t kTotal = 10000, kBatch = 500;
  std::uint64_t expected = 0;
  for (std::uint64_t from = 0; from < kTotal; from += kBatch) {
    ASSERT_EQ(control->call(2, "test.ticks.publish", fmt::format(R"({{"from":{},"count":{}}})", from, kBatch)),
              R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
    // The fast client reads a whole batch before the next is published, so it is never more than
    // 500 ticks behind and has no reason to lose one.
    for (std::uint64_t k = 0; k < kBatch; ++k) {
      const Value n = parse(fast->receive());
      ASSERT_EQ(n["method"], Value("test.ticks.event"));
      // Compares with a running number that goes on across the batches, so a gap, a repeat or a
      // swap would all fail.
      ASSERT_EQ(n["params"]["i"].as_u64(), expected) << "the fast subscriber lost an event";
      ++expected;
    }
  }
  // Until the slow client's relay has taken all 10000 ticks, the number of drops can still grow
  // and the arithmetic below would be premature.
  ASSERT_TRUE(eventually([&] { return f.topics->seen_by(slow_connection) == kTotal; }));
  // The drops since the last warning line are reported now rather than when the connection ends.
  {
    // The sinks map is shared with the subscribe handler, so it is read under the mutex here as
    // well.
    std::lock_guard lock(f.topics->mutex);
    f.topics->sinks.at(slow_connection).report_held_back_drops();
  }
  // Few lines, each naming one drop and counting the others since the line before.
  const auto lines = log.with_message("notification dropped (slow client)");
  // Thousands of drops must not flood the log: at most 8 lines may cover them all.
  EXPECT_LE(lines.size(), 8u);
  std::uint64_t dropped = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.target, "scrivanta_ipc_server::dispatcher");
    // A line stands for the drop it names plus those held back before it; one with suppressed 499
    // accounts for 500. Summed over the lines this gives the full number of drops.
    if (line.field("method") == "test.ticks.event") dropped += 1 + std::stoull(line.field("suppressed"));
  }
  // Bounded: the server held no more than its queue and the socket buffers; the rest was dropped.
  ASSERT_GT(dropped, 0u);
  // What was not dropped was delivered, and that has to be less than 5000 ticks: a server that
  // queued without limit for a stalled client would fail here.
  EXPECT_LT(kTotal - dropped, kTotal / 2);
  std::uint64_t last = 0;
  // Reads exactly the number of ticks that were not dropped. If the log had counted too few drops,
  // this loop would wait for frames that never come; if too many, leftover ticks would stand
  // before the version answer below.
  for (std::uint64_t k = 0; k < kTotal - dropped; ++k) {
    const Value n = parse(slow->receive());
    ASSERT_EQ(n["method"], Value("test.ticks.event"));
    const std::uint64_t i = *n["params"]["i"].as_u64();
    // The first tick has nothing to be compared with. After it the numbers may jump over dropped
    // ticks but must keep rising.
    if (k > 0) {
      EXPECT_GT(i, last);
    }
    last = i;
  }
  // Everything it was sent was either delivered or dropped with a warning; the connection lives.
  EXPECT_THAT(slow->call(3, "system.version"), StartsWith(R"({"jsonrpc":"2.0","id":3,"result":)"));
}

// ---- Lag: a state topic resends one fresh snapshot, an event topic logs and goes on ----

TEST_P(SubscriptionOverTransport, AStateTopicAfterLagDeliversExactlyOneFreshSnapshot) {
  LogCapture log;
  Fixture f(1);  // one worker: the relay cannot run while the burst is published
  auto client = testing::connect(f.server, GetParam());
  auto control = testing::connect(f.server, GetParam());
  client->send(1, "devices.outdated.subscribe");
  auto first = exchange(*client, 1, 1);
  const std::string id = *first.answer["result"]["subscription_id"].as_string();
  ASSERT_EQ(first.notifications[0]["params"]["version"].as_u64(), 1u);
  ASSERT_EQ(control->call(2, "test.outdated.burst", R"({"count":100})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  // Version 101 is the initial one plus 100 changes, and its list is empty because the last step,
  // 99, is odd. It has to be the first frame after the burst, with no older version ahead of it.
  EXPECT_EQ(
      client->receive(),
      R"({"jsonrpc":"2.0","method":"devices.outdated.event","params":{"value":{"units":[]},"version":101},"subscription":")" +
          id + R"("})");
  // After the fresh snapshot, the 16 versions that the receiver still held (86 to 101) must not
  // follow, or the client would be taken back to an older state.
  EXPECT_THAT(client->call(3, "system.version"), StartsWith(R"({"jsonrpc":"2.0","id":3,"result":)"));  // no replay
  auto lag = log.with_message("subscriber lagged; scheduling resync");
  ASSERT_EQ(lag.size(), 1u);
  // The burst sent 100 snapshots and the receiver holds 16, which leaves 84 lost.
  EXPECT_EQ(lag[0].field("lagged"), "84");
  EXPECT_EQ(lag[0].field("subscription_id"), id);
  EXPECT_EQ(lag[0].field("method"), "devices.outdated.event");
}

TEST_P(SubscriptionOverTransport, AnEventTopicAfterLagLogsItAndGoesOn) {
  LogCapture log;
  // One worker again, so the handler publishes its whole burst before the toast relay gets a turn.
  Fixture f(1);
  auto client = testing::connect(f.server, GetParam());
  auto control = testing::connect(f.server, GetParam());
  const std::string id = *parse(client->call(1, "system.toast.subscribe"))["result"]["subscription_id"].as_string();
  ASSERT_EQ(control->call(2, "test.toast.burst", R"({"count":100})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  // Unlike a state topic, an event topic delivers what is left: toasts cannot be replaced by a
  // newer one, so the relay resumes at the oldest still held, 100 - 32 = 68.
  for (int i = 68; i < 100; ++i) {  // the 32 the bus still held
    ASSERT_EQ(parse(client->receive())["params"]["title"], Value("t" + std::to_string(i)));
  }
  auto lag = log.with_message("subscriber lagged; some events were dropped");
  ASSERT_EQ(lag.size(), 1u);
  EXPECT_EQ(lag[0].field("lagged"), "68");
  EXPECT_EQ(lag[0].field("subscription_id"), id);
  // One more toast shows that the lag did not end the subscription.
  ASSERT_EQ(control->call(3, "test.toast.burst", R"({"count":1,"prefix":"after"})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})");
  EXPECT_EQ(parse(client->receive())["params"]["title"], Value("after0"));
}

// ---- Device event streams: handshake and DeviceWrite ----

TEST_P(SubscriptionOverTransport, DeviceStreamsRequireAHandshakeWithDeviceWrite) {
  Fixture f;
  // The last argument makes this one the keyboard and the next the drafting device, so each has a
  // stream that the other lacks.
  auto keyboard = std::make_shared<StreamSession>("K1", dd::DeviceFamily::korrin, true);
  auto drafting = std::make_shared<StreamSession>("D1", dd::DeviceFamily::velsto, false);
  const std::string keyboard_id = *f.server.runtime().block_on(register_device(f.topics->manager, keyboard));
  const std::string drafting_id = *f.server.runtime().block_on(register_device(f.topics->manager, drafting));
  // The assigned id is the family name, a colon and the serial.
  ASSERT_EQ(keyboard_id, "korrin:K1");

  // Never performs a handshake, while the plugin client below does but is not granted DeviceWrite.
  // Both are refused with the same error.
  auto anonymous = testing::connect(f.server, GetParam());
  auto plugin = testing::connect_as(f.server, GetParam(), protocol::ClientKind::plugin);
  handshake(*plugin, "plugin");
  const std::string on_keyboard = R"({"device_id":")" + keyboard_id + "\"}";
  const std::string on_drafting = R"({"device_id":")" + drafting_id + "\"}";
  // The params name existing devices of the right kind, so nothing but the missing capability can
  // cause these refusals.
  for (Client* refused : {anonymous.get(), plugin.get()}) {
    EXPECT_EQ(error_of(parse(refused->call(1, "device.keyPresses.subscribe", on_keyboard))),
              "-32004 method `device.keyPresses.subscribe` requires capability DeviceWrite");
    EXPECT_EQ(error_of(parse(refused->call(2, "device.keycodes.subscribe", on_drafting))),
              "-32004 method `device.keycodes.subscribe` requires capability DeviceWrite");
  }

  auto app = testing::connect(f.server, GetParam());
  handshake(*app, "plexo-ui");
  struct Refusal {
    const char* method;
    std::string params;
    std::string error;
  };
  // Covers an unknown id, a registered device without the wanted surface in both directions, and
  // missing params. A device of the wrong kind is answered as if it did not exist.
  const std::vector<Refusal> refusals = {
      {"device.keyPresses.subscribe", R"({"device_id":"korrin:ZZ"})", "-32602 no such device: korrin:ZZ"},
      {"device.keycodes.subscribe", on_keyboard, "-32602 no such drafting device: " + keyboard_id},
      {"device.keyPresses.subscribe", on_drafting, "-32602 no such device: " + drafting_id},
      {"device.keyPresses.subscribe", "{}", "-32602 device.keyPresses.subscribe params: missing field `device_id`"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(error_of(parse(app->call(3, r.method, r.params))), r.error) << r.method << r.params;
  // These ids are malformed rather than unknown, and the different message shows that their form
  // is checked apart from whether such a device is registered.
  for (const char* bad : {"x:..", "a/b", ""}) {
    EXPECT_THAT(
        error_of(parse(app->call(4, "device.keyPresses.subscribe", fmt::format(R"({{"device_id":"{}"}})", bad)))),
        StartsWith("-32602 device.keyPresses.subscribe: invalid device id: "))
        << bad;
  }

  const Value presses = parse(app->call(5, "device.keyPresses.subscribe", on_keyboard));
  const std::string press_id = *presses["result"]["subscription_id"].as_string();
  // A device stream's id is a bare UUID, without the topic prefix that state and toast
  // subscriptions carry.
  EXPECT_THAT(press_id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const std::string code_id =
      *parse(app->call(6, "device.keycodes.subscribe", on_drafting))["result"]["subscription_id"].as_string();
  // Pressed only after the subscribe was answered: press reaches queues that already exist and
  // keeps nothing for later subscribers.
  keyboard->press({.down = true, .row = 2, .col = 3});
  // The field called down in the event goes out as "pressed", and the members are written in
  // alphabetical order.
  EXPECT_EQ(
      app->receive(),
      R"({"jsonrpc":"2.0","method":"device.keyPresses.event","params":{"col":3,"pressed":true,"row":2},"subscription":")" +
          press_id + R"("})");
  drafting->keycode({.code = 30, .down = false});
  EXPECT_EQ(
      app->receive(),
      R"({"jsonrpc":"2.0","method":"device.keycodes.event","params":{"code":30,"pressed":false},"subscription":")" +
          code_id + R"("})");
  // Only the owner stops it; then presses reach nobody.
  EXPECT_THAT(
      error_of(parse(plugin->call(7, "device.keyPresses.unsubscribe", R"({"subscription_id":")" + press_id + "\"}"))),
      HasSubstr("belongs to a different connection"));
  EXPECT_EQ(app->call(8, "device.keyPresses.unsubscribe", R"({"subscription_id":")" + press_id + "\"}"),
            R"({"jsonrpc":"2.0","id":8,"result":{"ok":true}})");
  keyboard->press({.down = false, .row = 2, .col = 3});
  // Sent after the key press on purpose: the next frame must be this keycode, so a press still
  // being delivered would be expected to show up in its place. It also shows that ending one
  // stream leaves the other running.
  drafting->keycode({.code = 31, .down = true});
  EXPECT_EQ(
      app->receive(),
      R"({"jsonrpc":"2.0","method":"device.keycodes.event","params":{"code":31,"pressed":true},"subscription":")" +
          code_id + R"("})");
}

// Runs each test above once per transport, so both must give the same frames, ids and errors.
INSTANTIATE_TEST_SUITE_P(Both, SubscriptionOverTransport,
                         ::testing::Values(Transport::UnixSocket, Transport::WebSocket), testing::transport_name);

}  // namespace
}  // namespace scrivanta::ipc_server::subscription
