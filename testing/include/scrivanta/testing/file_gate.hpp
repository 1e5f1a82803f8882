#pragma once
// What the tests' fault-injecting document workers share: a gate each read and write of the real
// file passes through, where the test can hold either in the middle, make writes fail and wait
// until a number of them have arrived; and the failure such a write answers.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "scrivanta/platform/platform_errors.hpp"

namespace scrivanta::testing {

// The failure a write the test made fail answers: an I/O error "disk full" on `path`.
inline platform::MigrationError disk_full(const std::filesystem::path& path) {
  return platform::MigrationError(platform::MigrationError::Io{
      path, platform::SystemError(platform::IoError::custom(platform::IoErrorKind::Other, "disk full"))});
}

class FileGate {
 public:
  // A read counts itself, then waits while reads are held.
  void enter_read() {
    std::unique_lock lock(mutex_);
    ++reads_entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_reads_; });
  }
  // A write counts itself, waits while writes are held, and learns whether it is to fail.
  bool enter_write() {
    std::unique_lock lock(mutex_);
    ++writes_entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_writes_; });
    return fail_writes_;
  }

  void hold_writes(bool hold) {
    set([&] { hold_writes_ = hold; });
  }
  void hold_reads(bool hold) {
    set([&] { hold_reads_ = hold; });
  }
  void fail_writes(bool fail) {
    set([&] { fail_writes_ = fail; });
  }
  int writes_entered() const {
    std::lock_guard lock(mutex_);
    return writes_entered_;
  }
  int reads_entered() const {
    std::lock_guard lock(mutex_);
    return reads_entered_;
  }
  // Waits (30 s at most) until `n` writes or reads have reached the file.
  bool wait_writes_entered(int n) {
    return wait([&] { return writes_entered_ >= n; });
  }
  bool wait_reads_entered(int n) {
    return wait([&] { return reads_entered_ >= n; });
  }

 private:
  template <class F>
  void set(F f) {
    std::lock_guard lock(mutex_);
    f();
    changed_.notify_all();
  }
  template <class P>
  bool wait(P p) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), p);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_writes_ = false;
  bool hold_reads_ = false;
  bool fail_writes_ = false;
  int writes_entered_ = 0;
  int reads_entered_ = 0;
};

}  // namespace scrivanta::testing
