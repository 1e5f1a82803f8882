/*
 * Stores one optional int as a document's contents and records what the document's callbacks do to
 * it. One mutex and one condition variable join the two sides: a callback announces its entry and
 * then sleeps while it is held, and the test flips switches through set(), which wakes the
 * sleepers. The usual order is hold, submit, wait for the entry count, check, release. A hold that
 * is never released leaves the callback's thread blocked.
 */
#pragma once
// An in-memory "file" behind a StoredDocument<int>, whose reader and writer the test can hold
// in the middle of their work and make fail.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "scrivanta/platform/documents/document.hpp"

namespace scrivanta::platform::test {

class FakeFile {
 public:
  struct Write {
    int value;
    bool ok;
  };

  // Both callbacks capture this, so the FakeFile has to outlive any work the document still does.
  // Each call makes a new document over the same contents.
  std::shared_ptr<persistence::StoredDocument<int>> document(runtime::Clock& clock = runtime::steady_clock()) {
    return persistence::StoredDocument<int>::create(
        {.path = "/fake/doc.json"},
        [this](const persistence::DocumentContext& c) -> std::expected<std::optional<int>, MigrationError> {
          std::unique_lock lock(mutex_);
          // Counted before the hold, while reads_ counts only reads that return a value, so a
          // held, failed or throwing read shows up here alone.
          ++reads_entered_;
          changed_.notify_all();
          // Sleeping gives up the mutex, so the test can change switches meanwhile. The failure
          // flags are looked at only afterwards and may therefore be set while a read is held.
          changed_.wait(lock, [&] { return !hold_reads_; });
          if (throw_on_read_) throw std::runtime_error("reader blew up");
          if (fail_reads_)
            return std::unexpected(MigrationError(
                MigrationError::Io{c.path, SystemError(IoError::custom(IoErrorKind::Other, "read refused"))}));
          ++reads_;
          return stored_;
        },
        [this](const persistence::DocumentContext& c, const int& value) -> std::expected<void, MigrationError> {
          std::unique_lock lock(mutex_);
          ++writes_entered_;
          changed_.notify_all();
          changed_.wait(lock, [&] { return !hold_writes_; });
          if (throw_on_write_) throw std::runtime_error("writer blew up");
          // Listed values and the predicate can each cause a failure. The predicate is tested for
          // emptiness first, as calling an empty std::function throws.
          const bool ok = !failing_.contains(value) && !(fail_when_ && fail_when_(value));
          // Refused attempts are recorded too, with ok false, but a throwing writer leaves no
          // entry.
          writes_.push_back({value, ok});
          if (!ok)
            return std::unexpected(MigrationError(
                MigrationError::Io{c.path, SystemError(IoError::custom(IoErrorKind::Other, "disk full"))}));
          stored_ = value;
          return {};
        },
        clock);
  }

  void hold_writes(bool hold) {
    set([&] { hold_writes_ = hold; });
  }
  void hold_reads(bool hold) {
    set([&] { hold_reads_ = hold; });
  }
  void fail_value(int v) {
    set([&] { failing_.insert(v); });
  }
  void fail_when(std::function<bool(int)> f) {
    set([&] { fail_when_ = std::move(f); });
  }
  void fail_reads(bool f) {
    set([&] { fail_reads_ = f; });
  }
  void throw_on_write(bool t) {
    set([&] { throw_on_write_ = t; });
  }
  void throw_on_read(bool t) {
    set([&] { throw_on_read_ = t; });
  }
  void store(std::optional<int> v) {
    set([&] { stored_ = v; });
  }

  // The count runs from construction and isn't reset by a hold, so n is a running total. There is
  // no time limit.
  void wait_writes_entered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return writes_entered_ >= n; });
  }
  void wait_reads_entered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reads_entered_ >= n; });
  }
  std::vector<Write> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::optional<int> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  // Wakes all sleepers because held callbacks and waiting tests share the condition variable;
  // waking just one could pick a thread whose condition is still false.
  template <class F>
  void set(F f) {
    std::lock_guard lock(mutex_);
    f();
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> stored_;
  std::vector<Write> writes_;
  std::set<int> failing_;
  std::function<bool(int)> fail_when_;
  int reads_ = 0, reads_entered_ = 0, writes_entered_ = 0;
  bool hold_writes_ = false, hold_reads_ = false, fail_reads_ = false, throw_on_write_ = false, throw_on_read_ = false;
};

}  // namespace scrivanta::platform::test
