#pragma once
// One shared handle per stored document: every read and write of the file runs on one worker on
// the runtime's blocking pool, saves are coalesced (only the newest value is written), loads are
// answered from memory while a save is on its way, and every wait is bounded by a deadline.
//
//   auto doc = StoredDocument<Flags>::create({.path = file}, read_flags, write_flags);
//   auto saved = co_await doc->save_within(flags, 5s);      // Saved, PendingSave, Slow or Failed
//   auto loaded = co_await doc->load_within(5s);            // the value, none, Slow or Failed
//
// A read-modify-write holds the gate across its load and submit:
//
//   auto gate = co_await doc->lock_within(deadline, wait);
//   auto current = co_await doc->load_until(deadline, wait, WithReceipt::yes);
//   auto answer = doc->submit(change(*current));
//   gate->unlock();
//   auto outcome = co_await doc->await_answer_until(std::move(answer), deadline);
//
// Generations: every accepted save takes the next number (the first is 1); a waiter of generation
// g is answered only by the outcome of a write of a generation of at least g.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::persistence {

namespace asio = boost::asio;

using SharedError = std::shared_ptr<const MigrationError>;
// What a write answers to its waiters.
using WriteAnswer = std::expected<void, SharedError>;
using AnswerReceiver = runtime::OneshotReceiver<WriteAnswer>;

// What the reader and writer of a document need; handed to them unchanged.
struct DocumentContext {
  std::filesystem::path path;
  std::optional<std::filesystem::path> history_path = std::nullopt;  // the keymap document's history file
  MigrationTable migrations = {};
};

// The wait every deadline-bounded use of the stored documents allows.
inline constexpr std::chrono::seconds kDocumentWait{5};

// "the document's worker ended without an answer", as the Io failure of `path`.
SharedError worker_ended_error(const std::filesystem::path& path);
// "the document's reader or writer panicked", as the Io failure of `path`.
SharedError panicked_error(const std::filesystem::path& path);

// A save whose answer has not been seen yet (or none, for a save that needs no waiting).
class PendingSave {
 public:
  PendingSave() = default;
  PendingSave(std::filesystem::path path, std::optional<AnswerReceiver> receiver)
      : path_(std::move(path)), receiver_(std::move(receiver)) {}
  PendingSave(PendingSave&&) noexcept = default;
  PendingSave& operator=(PendingSave&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  bool is_pending() const { return receiver_.has_value(); }

  // Waits, without a deadline, for the outcome of the write that covers the save.
  asio::awaitable<std::expected<void, PersistenceStatus>> wait();
  // Watches the outcome in the background; on a failure logs it and runs `recovery`. Outside a
  // runtime the outcome cannot be watched: a warning says so (the save itself still runs).
  void follow(std::function<asio::awaitable<void>()> recovery);
  // follow(), handing back the watching task (detached by follow()) so that its owner can wait for
  // it or stop it; none outside a runtime, after the same warning.
  std::optional<runtime::Task<void>> watch(std::function<asio::awaitable<void>()> recovery);

 private:
  std::filesystem::path path_;
  std::optional<AnswerReceiver> receiver_;
};

struct Saved {
  bool operator==(const Saved&) const = default;
};
// "saved", or still being saved (the write goes on).
using SaveProgress = std::variant<Saved, PendingSave>;
using SaveResult = std::expected<SaveProgress, PersistenceStatus>;

enum class WithReceipt { no, yes };

namespace detail {

using ErasedValue = std::shared_ptr<const void>;
// A null value means "no document".
using ErasedRead = std::function<std::expected<ErasedValue, MigrationError>(const DocumentContext&)>;
using ErasedWrite = std::function<std::expected<void, MigrationError>(const DocumentContext&, const void*)>;

struct ErasedLoad {
  ErasedValue value;  // null: no document
  std::optional<AnswerReceiver> receipt;
};

// The machinery every StoredDocument shares; values are immutable and shared by reference count.
class DocumentCore : public std::enable_shared_from_this<DocumentCore> {
 public:
  DocumentCore(DocumentContext context, ErasedRead read, ErasedWrite write, runtime::Clock& clock)
      : context_(std::move(context)), read_(std::move(read)), write_(std::move(write)), clock_(clock) {}

  const DocumentContext& context() const { return context_; }
  runtime::Clock& clock() const { return clock_; }

  AnswerReceiver submit(ErasedValue value);
  asio::awaitable<std::expected<ErasedLoad, PersistenceStatus>> load_until(runtime::Clock::time_point deadline,
                                                                           runtime::Clock::duration wait,
                                                                           WithReceipt with_receipt);
  asio::awaitable<std::expected<runtime::MutexGuard, PersistenceStatus>> lock_within(
      runtime::Clock::time_point deadline, runtime::Clock::duration wait);
  asio::awaitable<SaveResult> await_answer_until(AnswerReceiver receiver, runtime::Clock::time_point deadline);
  asio::awaitable<SaveResult> save_within(ErasedValue value, runtime::Clock::duration wait);

  // For tests: the number of the last accepted save, and whether a worker is running.
  std::uint64_t generation() const;
  bool worker_running() const;

 private:
  struct Latest {
    ErasedValue value;
    std::uint64_t generation = 0;
    bool dirty = true;
  };
  using ReadAnswer = std::expected<ErasedValue, SharedError>;

  void spawn_worker();
  void worker_loop();

  DocumentContext context_;
  ErasedRead read_;
  ErasedWrite write_;
  runtime::Clock& clock_;
  runtime::AsyncMutex gate_;

  mutable std::mutex state_mutex_;
  std::uint64_t generation_ = 0;
  std::optional<Latest> latest_;
  std::vector<std::pair<std::uint64_t, runtime::OneshotSender<WriteAnswer>>> waiters_;
  std::vector<runtime::OneshotSender<ReadAnswer>> readers_;
  bool worker_running_ = false;
};

}  // namespace detail

template <class T>
struct Loaded {
  std::optional<T> value;                 // none: no document
  std::optional<AnswerReceiver> receipt;  // only when the value came from a save not yet on disk
};

template <class T>
class StoredDocument {
 public:
  using Reader = std::function<std::expected<std::optional<T>, MigrationError>(const DocumentContext&)>;
  using Writer = std::function<std::expected<void, MigrationError>(const DocumentContext&, const T&)>;

  static std::shared_ptr<StoredDocument> create(DocumentContext context, Reader reader, Writer writer,
                                                runtime::Clock& clock = runtime::steady_clock()) {
    auto read =
        [reader = std::move(reader)](const DocumentContext& c) -> std::expected<detail::ErasedValue, MigrationError> {
      auto r = reader(c);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return detail::ErasedValue();
      return std::static_pointer_cast<const void>(std::make_shared<const T>(std::move(**r)));
    };
    auto write = [writer = std::move(writer)](const DocumentContext& c, const void* v) {
      return writer(c, *static_cast<const T*>(v));
    };
    return std::shared_ptr<StoredDocument>(new StoredDocument(
        std::make_shared<detail::DocumentCore>(std::move(context), std::move(read), std::move(write), clock)));
  }

  const std::filesystem::path& path() const { return core_->context().path; }
  const DocumentContext& context() const { return core_->context(); }
  runtime::Clock& clock() const { return core_->clock(); }

  // Queues the value as the newest save; never blocks beyond a short bookkeeping lock.
  AnswerReceiver submit(T value) { return core_->submit(std::make_shared<const T>(std::move(value))); }

  asio::awaitable<std::expected<Loaded<T>, PersistenceStatus>> load_until(runtime::Clock::time_point deadline,
                                                                          runtime::Clock::duration wait,
                                                                          WithReceipt with_receipt = WithReceipt::no) {
    SCRIVANTA_CO_TRY(auto r, co_await core_->load_until(deadline, wait, with_receipt));
    Loaded<T> out;
    if (r.value) out.value = *static_cast<const T*>(r.value.get());
    out.receipt = std::move(r.receipt);
    co_return out;
  }

  // The value or none; Slow or Failed. The gate is not taken.
  asio::awaitable<std::expected<std::optional<T>, PersistenceStatus>> load_within(runtime::Clock::duration wait) {
    SCRIVANTA_CO_TRY(auto r, co_await load_until(clock().now() + wait, wait, WithReceipt::no));
    co_return std::move(r.value);
  }

  asio::awaitable<std::expected<runtime::MutexGuard, PersistenceStatus>> lock_within(
      runtime::Clock::time_point deadline, runtime::Clock::duration wait) {
    return core_->lock_within(deadline, wait);
  }

  asio::awaitable<SaveResult> await_answer_until(AnswerReceiver receiver, runtime::Clock::time_point deadline) {
    return core_->await_answer_until(std::move(receiver), deadline);
  }

  asio::awaitable<SaveResult> save_within(T value, runtime::Clock::duration wait) {
    return core_->save_within(std::make_shared<const T>(std::move(value)), wait);
  }

  std::uint64_t generation() const { return core_->generation(); }
  bool worker_running() const { return core_->worker_running(); }

 private:
  explicit StoredDocument(std::shared_ptr<detail::DocumentCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::DocumentCore> core_;
};

}  // namespace scrivanta::platform::persistence
