#pragma once
// Identity documents over the real identity.json files of a temporary folder, on a clock the test
// moves, whose writes the test can hold in the middle and make fail, and whose reads it can make
// fail. One handle per path, as the service's own documents are.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "scrivanta/ipc_server/keycap_store.hpp"
#include "scrivanta/platform/stores/device_identity.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::keycaps::test {

class IdentityFiles {
 public:
  explicit IdentityFiles(runtime::Clock& clock) : state_(std::make_shared<State>()), clock_(clock) {}
  // The documents hold the state their reads and writes look at: letting go of them here breaks
  // that cycle (they are destroyed outside the state's lock, which a write may still wait on).
  ~IdentityFiles() {
    std::map<std::filesystem::path, std::shared_ptr<IdentityDocument>> gone;
    std::lock_guard lock(state_->mutex);
    gone.swap(state_->documents);
  }
  IdentityFiles(const IdentityFiles&) = delete;
  IdentityFiles& operator=(const IdentityFiles&) = delete;

  IdentityDocuments documents() {
    return [state = state_, &clock = clock_](const std::filesystem::path& path) {
      std::lock_guard lock(state->mutex);
      auto& slot = state->documents[path];
      if (!slot) slot = make_document(state, path, clock);
      return slot;
    };
  }

  void hold_writes(bool hold) {
    set([&] { state_->hold_writes = hold; });
  }
  void fail_writes(bool fail) {
    set([&] { state_->fail_writes = fail; });
  }
  void fail_reads(bool fail) {
    set([&] { state_->fail_reads = fail; });
  }
  // Blocks until `n` writes have started (and are held, when writes are held).
  void wait_writes_entered(int n) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->writes_entered >= n; });
  }
  int writes_entered() const {
    std::lock_guard lock(state_->mutex);
    return state_->writes_entered;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::filesystem::path, std::shared_ptr<IdentityDocument>> documents;
    bool hold_writes = false, fail_writes = false, fail_reads = false;
    int writes_entered = 0;
  };

  static std::shared_ptr<IdentityDocument> make_document(std::shared_ptr<State> state,
                                                         const std::filesystem::path& path, runtime::Clock& clock) {
    using platform::IoError;
    using platform::IoErrorKind;
    using platform::MigrationError;
    using platform::SystemError;
    auto refused = [](const std::filesystem::path& p, const char* what) {
      return MigrationError(MigrationError::Io{p, SystemError(IoError::custom(IoErrorKind::Other, what))});
    };
    return IdentityDocument::create(
        {.path = path},
        [state, refused](const platform::persistence::DocumentContext& c)
            -> std::expected<std::optional<DeviceIdentityDoc>, MigrationError> {
          {
            std::lock_guard lock(state->mutex);
            if (state->fail_reads) return std::unexpected(refused(c.path, "read refused"));
          }
          return platform::device_storage::read_identity(c.path);
        },
        [state, refused](const platform::persistence::DocumentContext& c,
                         const DeviceIdentityDoc& doc) -> std::expected<void, MigrationError> {
          {
            std::unique_lock lock(state->mutex);
            ++state->writes_entered;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return !state->hold_writes; });
            if (state->fail_writes) return std::unexpected(refused(c.path, "disk full"));
          }
          return platform::device_storage::write_identity(c.path, doc);
        },
        clock);
  }

  template <class F>
  void set(F f) {
    std::lock_guard lock(state_->mutex);
    f();
    state_->changed.notify_all();
  }

  std::shared_ptr<State> state_;
  runtime::Clock& clock_;
};

}  // namespace scrivanta::ipc_server::keycaps::test
