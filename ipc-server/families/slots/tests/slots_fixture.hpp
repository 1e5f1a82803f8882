#pragma once
// What the slot-store tests share: a runtime and a manual clock, a configuration folder in a
// temporary directory, and slot-profiles documents that read and write the real files through a
// worker the test can hold in the middle of a read or a write, or make fail.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "scrivanta/ipc_server/slot_profiles_store.hpp"
#include "scrivanta/ipc_server/slot_service.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/file_gate.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::ipc_server::slots::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace persistence = platform::persistence;
using protocol::OsProfile;

// The slot-profiles files behind documents whose reads and writes the test can hold or fail.
class FaultySlotFiles : public scrivanta::testing::FileGate {
 public:
  SlotProfilesStore::DocumentMaker maker() {
    return [this](const fs::path& path, runtime::Clock& clock) {
      return SlotProfilesDocument::create(
          {.path = path},
          [this](const persistence::DocumentContext& c)
              -> std::expected<std::optional<StoredSlotProfiles>, platform::MigrationError> {
            enter_read();
            return read_slot_profiles_file(c.path);
          },
          [this](const persistence::DocumentContext& c,
                 const StoredSlotProfiles& profiles) -> std::expected<void, platform::MigrationError> {
            if (enter_write()) return std::unexpected(scrivanta::testing::disk_full(c.path));
            return write_slot_profiles_file(c.path, profiles);
          },
          clock);
    };
  }
};

inline StoredSlot slot(std::uint8_t index, OsProfile profile = OsProfile::unset,
                       std::optional<std::string> name = std::nullopt) {
  return StoredSlot{index, std::move(name), profile};
}

class SlotsTest : public ::testing::Test {
 protected:
  SlotsTest() : store(std::make_shared<SlotProfilesStore>(config.path(), clock, files.maker())) {}
  ~SlotsTest() override { runtime.shutdown(); }

  fs::path file_of(std::string_view device_key) const { return *store->document_path(device_key); }
  // The number of the last save accepted on the device's document.
  std::uint64_t document_generation(std::string_view device_key) {
    return (*store->document(device_key))->generation();
  }

  // Runs `op` on the runtime and answers its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto outcome = runtime.block_on(std::move(op));
    if (!outcome) {
      ADD_FAILURE() << outcome.error().message();
      if constexpr (!std::is_void_v<T>) return T{};
    }
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
  }

  // Starts `op` as a task of its own, so the test can hold its document meanwhile.
  template <class T>
  runtime::Task<T> start(asio::awaitable<T> op) {
    return runtime::spawn(runtime, std::move(op));
  }

  // Waits for a started task's end and answers its result.
  template <class T>
  T finish(runtime::Task<T> task) {
    auto outcome = run(task.join());
    if (!outcome) {
      ADD_FAILURE() << outcome.error().message();
      return T{};
    }
    return std::move(*outcome);
  }

  // Waits until a task sleeps on the manual clock, then moves the clock on by `by`.
  void advance_once_asleep(runtime::Clock::duration by, std::size_t sleepers = 1) {
    run(clock.wait_for_sleepers(sleepers));
    clock.advance(by);
  }

  testing::TempDir config;
  runtime::ManualClock clock;
  runtime::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
  FaultySlotFiles files;
  std::shared_ptr<SlotProfilesStore> store;
};

}  // namespace scrivanta::ipc_server::slots::test
