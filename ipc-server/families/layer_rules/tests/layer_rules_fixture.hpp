/*
 * Sends JSON-RPC request texts through a method router to the layer-rules methods and parses the
 * reply text into an Answer that tests can compare. Behind the methods stand fake keyboards
 * registered with a device manager, a store rooted in a temporary folder and a broadcast channel
 * for changes. With the gated store, file reads and writes pass a shared WriteGate where a test
 * can park them, while time moves only through the fixture's manual clock. A test registers its
 * store first, then attaches a keyboard and makes calls; the fixture opens the gate again before
 * it shuts the runtime down.
 */
#pragma once
// The layer-rules methods behind the real dispatcher, over the real document engine in a temporary
// config folder, a device manager holding fake keyboards, and the change channel. Saves can be
// held and failed by hand: the document engine's writer for a folder can be made to wait until the
// test lets it go, then write or fail.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/layer_rules.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/layer_rules_doc.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/file_gate.hpp"
#include "scrivanta/testing/files.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::layer_rules::test {

namespace dd = scrivanta::device_driver;
namespace ds = scrivanta::platform::device_storage;
namespace json = protocol::json;
namespace rt = scrivanta::runtime;
using platform::MigrationError;
using protocol::AppGroup;
using protocol::AppSelector;
using protocol::LayerRule;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;

// A writer that, while held, waits for each write until the test releases it with an outcome; and
// a reader that, while held, waits likewise before it reads the file.
class WriteGate {
 public:
  enum class Outcome { write, fail };

  // Needs no notify: raising the flag can only make later readers wait. A reader that has already
  // passed the wait goes on undisturbed.
  void hold_reads() {
    std::lock_guard lock(mutex_);
    reads_held_ = true;
  }
  void release_reads() {
    std::lock_guard lock(mutex_);
    reads_held_ = false;
    changed_.notify_all();
  }
  // Folds the stored file into three answers: an error if reading failed, nullopt if there is no
  // file, otherwise just the document without the rest of what the reader returned.
  std::expected<std::optional<LayerRulesDocument>, MigrationError> read(const std::filesystem::path& path) {
    {
      // The inner scope drops the lock before the file is read, so the counters and the release
      // calls stay available during file access.
      std::unique_lock lock(mutex_);
      // Counted before the wait, so a count of 1 tells the test that a reader has arrived, even
      // while it is still parked.
      ++reads_;
      changed_.wait(lock, [&] { return !reads_held_; });
    }
    auto read = ds::read_layer_rules(path, {});
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::nullopt;
    return std::move((*read)->data);
  }
  std::size_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // The outcome outlasts this call: writes that later find the gate open use it too, until another
  // release replaces it. Calling release(fail) without a prior hold therefore makes the following
  // writes fail at once.
  void release(Outcome outcome) {
    std::lock_guard lock(mutex_);
    held_ = false;
    outcome_ = outcome;
    changed_.notify_all();
  }
  std::size_t entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // The failure a failed write answers.
  static MigrationError failure(const std::filesystem::path& path) { return scrivanta::testing::disk_full(path); }

  // The outcome is looked at only after the wait and under the same lock, so a parked write takes
  // the one given by the release that let it go.
  std::expected<void, MigrationError> write(const std::filesystem::path& path, const LayerRulesDocument& doc) {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.wait(lock, [&] { return !held_; });
    // Fails before the file is touched, so what was stored earlier is still there to be read back.
    if (outcome_ == Outcome::fail) return std::unexpected(failure(path));
    // File access happens outside the lock; otherwise entered() and release() would block until
    // the write was done.
    lock.unlock();
    return ds::write_layer_rules(path, doc);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool reads_held_ = false;
  std::size_t reads_ = 0;
  Outcome outcome_ = Outcome::write;
  std::size_t entered_ = 0;
};

// The store over document handles whose writer goes through the gate and whose clock is the test's.
inline std::shared_ptr<LayerRulesStore> gated_store(std::filesystem::path root, rt::Clock& clock,
                                                    std::shared_ptr<WriteGate> gate) {
  // Shared ownership, because the lambda below outlives this function inside the store it is given
  // to.
  auto handles = std::make_shared<std::map<std::string, std::shared_ptr<ds::LayerRulesStoredDocument>>>();
  auto mutex = std::make_shared<std::mutex>();
  // The clock is captured by reference and has to outlive the store. The fixture ensures this for
  // its own members by declaring the clock before the store and the router.
  return std::make_shared<DocumentLayerRulesStore>(
      [root = std::move(root), &clock, gate, handles, mutex](std::string_view dir)
          -> std::expected<std::shared_ptr<ds::LayerRulesStoredDocument>, platform::DeviceStoreError> {
        auto path = ds::layer_rules_path(root, dir);
        if (!path) return std::unexpected(path.error());
        std::lock_guard lock(*mutex);
        // One document per folder name: a get that follows a set reaches the same handle, and so
        // sees a value whose write is still queued. The lock covers both lookup and creation, so
        // two concurrent calls cannot create two handles.
        auto& slot = (*handles)[std::string(dir)];
        if (!slot) {
          slot = ds::LayerRulesStoredDocument::create(
              {.path = *path}, [gate](const platform::persistence::DocumentContext& c) { return gate->read(c.path); },
              [gate](const platform::persistence::DocumentContext& c, const LayerRulesDocument& doc) {
                return gate->write(c.path, doc);
              },
              clock);
        }
        return slot;
      });
}

// Counts what reaches the store it wraps.
class CountingStore final : public LayerRulesStore {
 public:
  explicit CountingStore(std::shared_ptr<LayerRulesStore> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<LayerRulesDocument, LayerRulesStoreError>> load(std::string device_id) override {
    // Counted before the wrapped store is asked, so a load that fails counts as well.
    ++calls;
    co_return co_await inner_->load(std::move(device_id));
  }
  asio::awaitable<std::expected<LayerRulesSaveOutcome, LayerRulesStoreError>> save(std::string device_id,
                                                                                   LayerRulesDocument doc) override {
    ++calls;
    co_return co_await inner_->save(std::move(device_id), std::move(doc));
  }
  // Atomic, since calls run on the runtime's worker threads while the test thread reads the count.
  std::atomic<std::size_t> calls{0};

 private:
  std::shared_ptr<LayerRulesStore> inner_;
};

// Holds either a result or an error's code and message. When no readable reply came, it has no
// result, code 0 and an empty message.
struct Answer {
  std::optional<json::Value> result;
  std::int32_t code = 0;
  std::string message;

  std::string describe() const {
    return result ? "result " + json::to_text(*result) : fmt::format("error {} {}", code, message);
  }
  // Gives nullopt for an error answer and also for a result whose document cannot be parsed, so
  // comparing it with an expected document fails in both cases.
  std::optional<LayerRulesDocument> document() const {
    if (!result) return std::nullopt;
    auto doc = LayerRulesDocument::from_value((*result)["document"]);
    if (!doc) return std::nullopt;
    return std::move(*doc);
  }
};

inline LayerRule exact_rule(std::string app, std::uint8_t layer) { return {AppSelector::exact(std::move(app)), layer}; }
inline LayerRule group_rule(std::string group, std::uint8_t layer) {
  return {AppSelector::group(std::move(group)), layer};
}

class LayerRulesFixture : public ::testing::Test {
 public:
  LayerRulesFixture() { writer.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite}); }
  ~LayerRulesFixture() override {
    // A read or write still parked at the gate would keep its thread blocked, so both sides are
    // opened before the shutdown.
    gate->release(WriteGate::Outcome::write);
    gate->release_reads();
    manager.reset();
    runtime.shutdown();
  }

  // Registers the methods over `over` (the gated store in the temporary folder by default).
  void register_over(std::shared_ptr<LayerRulesStore> over,
                     std::shared_ptr<const input_router::identities::AppIdentities> identities = nullptr) {
    // Also kept in the member, so that a test can hand the same store to other functions, such as
    // the read-back ones.
    store = std::move(over);
    register_methods(method_context(store, manager, changes, std::move(identities)), *router);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the test thread until the coroutine is done. The failure is reported with ADD_FAILURE
    // because the ASSERT macros cannot be used in a function that returns a value.
    auto result = runtime.block_on(std::move(op));
    if (!result) ADD_FAILURE() << "the operation did not finish";
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  std::string attach_keyboard(std::string serial) {
    auto fake = FakeSession::create(FakeSessionConfig::keyboard("WIRE-" + serial, serial));
    fakes.push_back(fake);
    return register_fake(fake);
  }
  // The device id the manager gave the session.
  std::string register_fake(std::shared_ptr<FakeSession> fake) {
    // Manager and session are passed as parameters, which are kept in the coroutine's frame;
    // lambda captures would live only as long as the lambda object.
    return run([](std::shared_ptr<dd::DeviceManager> m, dd::SessionHandle s) -> asio::awaitable<std::string> {
      auto snapshot = co_await m->register_session(std::move(s));
      co_return snapshot.device_id;
    }(manager, std::move(fake)));
  }

  // The params go in as raw JSON text, so the caller has to pass a complete object or array. The
  // doubled braces are fmt's escape for single ones.
  static std::string request_text(std::string_view method, std::string_view params) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, params);
  }

  static Answer read_answer(const std::optional<std::string>& text) {
    Answer answer;
    if (!text) {
      ADD_FAILURE() << "no answer";
      return answer;
    }
    auto value = json::parse(*text);
    if (!value) {
      ADD_FAILURE() << "unreadable answer " << *text;
      return answer;
    }
    // A reply counts as an error only if its error member is an object; otherwise the result
    // member is taken.
    if (const auto& error = (*value)["error"]; error.is_object()) {
      answer.code = static_cast<std::int32_t>(error["code"].as_i64().value_or(0));
      answer.message = error["message"].as_string() ? *error["message"].as_string() : "";
    } else {
      answer.result = (*value)["result"];
    }
    return answer;
  }

  Answer call(std::string_view method, std::string_view params) {
    return read_answer(run(ipc_server::testing::serve_text(*router, request_text(method, params), writer)));
  }
  // Starts the call in a task of its own; the answer is the task's.
  rt::Task<std::optional<std::string>> start_call(std::string_view method, std::string_view params) {
    // Leaves the test thread free while the call is waiting, so the test can advance the clock or
    // release the gate before it joins the task.
    return rt::spawn(runtime, ipc_server::testing::serve_text(*router, request_text(method, params), writer));
  }

  // The id is inserted without JSON escaping, so it must not contain quotes or backslashes.
  static std::string set_params(std::string_view device_id, const LayerRulesDocument& doc) {
    return fmt::format(R"({{"device_id":"{}","document":{}}})", device_id,
                       doc.to_text(json::TextWriter::Style::compact));
  }

  // The path is dereferenced unchecked: use this only with ids whose folder name layer_rules_path
  // accepts.
  std::filesystem::path rules_file(std::string_view device_id) const {
    return *ds::layer_rules_path(tmp.path(), ds::device_dir_name(device_id));
  }

  // Declared first: the manager's initializer below takes its executor from it, and as a member it
  // is destroyed last.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
  scrivanta::testing::TempDir tmp;
  rt::ManualClock clock;
  std::shared_ptr<WriteGate> gate = std::make_shared<WriteGate>();
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = runtime.executor();
    return dd::DeviceManager::create(std::move(options));
  }();
  ChangeSender changes = std::make_shared<rt::BroadcastSender<LayerRulesChange>>(kChangeSlots);
  std::shared_ptr<LayerRulesStore> store;
  // Starts without the layer-rules methods; register_over has to run before a test calls them.
  std::unique_ptr<dispatcher::MethodRouter> router =
      dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"));
  dispatcher::ConnectionInfo writer;
  std::vector<std::shared_ptr<FakeSession>> fakes;
};

}  // namespace scrivanta::ipc_server::layer_rules::test
