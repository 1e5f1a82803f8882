#pragma once
// What the keymap transaction tests share: a multi-thread runtime and a manual clock, a device
// manager holding one scriptable keyboard ("korrin:S1") that keeps what it is written and hashes
// keymap documents, and a device store in a temporary folder whose keymap documents write through
// a file the test can hold in the middle of a write or a read, or make fail.
//
// The three copies of the keyboard's keymap are read back with keyboard_copy (the keyboard),
// cached_copy (the manager's cache) and disk_copy (keymap.json as the file holds it).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_doc.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/file_gate.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::keymap::test {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace ds = scrivanta::platform::device_storage;
namespace persistence = scrivanta::platform::persistence;
namespace protocol = scrivanta::protocol;
namespace steps = scrivanta::testing::steps;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using Hash = std::array<std::uint8_t, 32>;

inline constexpr char kDeviceId[] = "korrin:S1";

// A stand-in for the keyboard driver's hashing: what the keyboard holds of the keymap (not its
// version or device id) digested under a salt, so different rule sets give different hashes of
// one keymap and keymaps that compile alike equal hashes.
inline Hash fake_hash(const protocol::Keymap& keymap, std::uint8_t salt) {
  protocol::Keymap bindings = keymap;
  bindings.version = 0;
  bindings.device_id.clear();
  const std::string text = protocol::json::to_text(bindings);
  std::uint64_t h = 1469598103934665603ull ^ salt;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  Hash out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull;
    out[i] = static_cast<std::uint8_t>(h >> 56);
  }
  return out;
}
inline Hash compiled_hash(const protocol::Keymap& keymap) { return fake_hash(keymap, 0); }
inline Hash earlier_hash(const protocol::Keymap& keymap) { return fake_hash(keymap, 1); }

// keymap.json behind a worker whose writes and reads the test can hold or make fail.
class FaultyKeymapFile : public scrivanta::testing::FileGate {
 public:
  ds::DeviceStorage::KeymapDocumentMaker maker() {
    return [this](persistence::DocumentContext context, runtime::Clock& clock) {
      return ds::KeymapDocument::create(
          std::move(context),
          [this](const persistence::DocumentContext& c)
              -> std::expected<std::optional<ds::KeymapSaveRequest>, platform::MigrationError> {
            enter_read();
            auto keymap = ds::read_keymap_file(c);
            if (!keymap) return std::unexpected(std::move(keymap.error()));
            if (!*keymap) return std::nullopt;
            return ds::KeymapSaveRequest{std::move(**keymap), {}, {}};
          },
          [this](const persistence::DocumentContext& c,
                 const ds::KeymapSaveRequest& request) -> std::expected<void, platform::MigrationError> {
            if (enter_write()) return std::unexpected(scrivanta::testing::disk_full(c.path));
            return ds::write_keymap_file(c, request);
          },
          clock);
    };
  }
};

// Lets every other ready handler run once; no clock involved.
inline asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

class KeymapTxnTest : public ::testing::Test {
 protected:
  KeymapTxnTest() {
    kb->snapshot_script.set_default(steps::value(info_with_serial("S1")));
    kb->set_doc_hashing(compiled_hash, [](const protocol::Keymap& k) { return std::vector<Hash>{earlier_hash(k)}; });
    // A keyboard fresh from the factory: the factory layers, no document hash yet.
    keyboard_holds(factory_keymap_document(kDeviceId));
    kb->set_doc_hash_state(dd::DocumentHashState::absent());
    run(manager->register_session(kb));
  }
  ~KeymapTxnTest() override { runtime.shutdown(); }

  static dd::DeviceInfo info_with_serial(std::string serial) {
    dd::DeviceInfo info;
    info.serial = std::move(serial);
    return info;
  }
  static FakeSessionConfig keeping_keyboard() {
    auto config = FakeSessionConfig::keyboard("KB-1", "S1");
    config.keeps_keymap = true;
    return config;
  }

  // Runs `op` on the runtime and answers its result (boxed, so large results stay off the frames).
  template <typename T>
  T run(asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      auto outcome = runtime.block_on(std::move(op));
      if (!outcome) ADD_FAILURE() << outcome.error().message();
    } else {
      auto outcome = runtime.block_on(boxed(std::move(op)));
      if (!outcome || !*outcome) {
        if (!outcome) ADD_FAILURE() << outcome.error().message();
        return T{};
      }
      return std::move(**outcome);
    }
  }
  template <typename T>
  static asio::awaitable<std::unique_ptr<T>> boxed(asio::awaitable<T> op) {
    T value = co_await std::move(op);
    co_return std::make_unique<T>(std::move(value));
  }
  template <typename T>
  runtime::Task<T> start(asio::awaitable<T> op) {
    return runtime::spawn(runtime.executor(), std::move(op));
  }
  // Waits for a started task's result.
  template <typename T>
  T finish(runtime::Task<T>& task) {
    auto joined = run(task.join());
    if (!joined) {
      ADD_FAILURE() << "the task ended without a result";
      return T{};
    }
    return std::move(*joined);
  }
  // Advances the clock once `sleepers` tasks sleep on it.
  void advance_when_asleep(std::size_t sleepers, runtime::Clock::duration by) {
    run([](runtime::ManualClock& clock, std::size_t n, runtime::Clock::duration by) -> asio::awaitable<void> {
      co_await clock.wait_for_sleepers(n);
      clock.advance(by);
    }(clock, sleepers, by));
  }

  // ---- The transactions as a starter runs them ----
  asio::awaitable<std::expected<ReconcileAnswer, TransactionLost>> reconcile() {
    KeymapContext ctx = context;
    return run_keymap_transaction<ReconcileAnswer>(runtime.executor(),
                                                   [ctx](runtime::OneshotSender<ReconcileAnswer> reply) {
                                                     return reconcile_body(ctx, kDeviceId, std::move(reply));
                                                   });
  }
  asio::awaitable<std::expected<PersistAnswer, TransactionLost>> set(protocol::Keymap keymap,
                                                                     std::optional<std::uint32_t> expected = {}) {
    KeymapContext ctx = context;
    KeymapWriteRequest request{std::move(keymap), expected};
    return run_keymap_transaction<PersistAnswer>(runtime.executor(),
                                                 [ctx, request](runtime::OneshotSender<PersistAnswer> reply) {
                                                   return set_body(ctx, kDeviceId, request, std::move(reply));
                                                 });
  }

  // ---- The three copies ----
  std::optional<protocol::Keymap> keyboard_copy() {
    auto read = run(kb->read_keymap());
    if (!read) return std::nullopt;
    return *read;
  }
  std::optional<protocol::Keymap> cached_copy() { return run(manager->peek_cached_keymap(kDeviceId)); }
  std::optional<protocol::Keymap> disk_copy() {
    auto read = ds::read_keymap_file({.path = keymap_path()});
    EXPECT_TRUE(read) << read.error().display();
    return read ? *read : std::nullopt;
  }
  std::filesystem::path device_dir() const { return root() / "devices" / "S1"; }
  std::filesystem::path keymap_path() const { return device_dir() / "keymap.json"; }
  std::filesystem::path history_path() const { return device_dir() / "history" / "keymap.jsonl"; }
  std::filesystem::path root() const { return home.path() / "config"; }

  // A keymap that differs from the factory document in one binding of the base layer.
  static protocol::Keymap edited(std::string label) {
    protocol::Keymap k = factory_keymap_document(kDeviceId);
    k.layers.at(1).bindings.at(0).chain.primary = protocol::Action(protocol::Action::Keycode{std::move(label), {}});
    return k;
  }
  // Holds the keyboard's keymap (as the fake reads it back) and, when `cache`, the manager's cache.
  void keyboard_holds(const protocol::Keymap& keymap) { kb->read_keymap_script.set_default(steps::value(keymap)); }
  // Puts `keymap` on disk as this computer's copy, written the way the store writes it.
  void store_holds(const protocol::Keymap& keymap) {
    auto wrote = ds::write_keymap_file({.path = keymap_path(), .history_path = history_path()},
                                       ds::KeymapSaveRequest{keymap, "test", {}});
    ASSERT_TRUE(wrote) << wrote.error().display();
  }

  runtime::ManualClock clock;
  scrivanta::testing::LogCapture logs{platform::LogLevel::Debug};
  runtime::Runtime runtime{{.worker_threads = 4, .blocking_threads = 2}};
  scrivanta::testing::TempDir home;
  FaultyKeymapFile file;
  std::shared_ptr<ds::DeviceStorage> storage = std::make_shared<ds::DeviceStorage>(root(), clock, file.maker());
  std::shared_ptr<dd::DeviceManager> manager =
      dd::DeviceManager::create({.capacity = 64,
                                 .executor = runtime.executor(),
                                 .clock = &clock,
                                 .wall_clock_ms = [] { return std::uint64_t{1'700'000'000'000}; },
                                 .family_surface = {}});
  std::shared_ptr<FakeSession> kb = FakeSession::create(keeping_keyboard());
  KeymapContext context{manager, storage};
};

}  // namespace scrivanta::ipc_server::keymap::test
