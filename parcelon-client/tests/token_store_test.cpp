// The token store's bookkeeping and waits with a keychain that does not answer until it is let
// go, the one case the real keyring cannot be made to show on demand.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/token_store.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::parcelon_client::token_store {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Holds every call until opened (or lets a number of them through while closed); counts the
// reads that reached it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  int allowed = 0;  // calls still let through while closed
  int entered = 0;  // calls that reached the keyring
  int reads = 0;
  bool in_memory = false;  // the backend says the session lives in memory only
  std::optional<SessionPair> stored;

  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    opened = false;
  }
  void allow(int calls) {
    std::lock_guard lock(mutex);
    allowed += calls;
    opened_cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex);
    ++entered;
    opened_cv.notify_all();
    opened_cv.wait(lock, [&] { return opened || allowed > 0; });
    if (!opened) --allowed;
  }
  int read_count() {
    std::lock_guard lock(mutex);
    return reads;
  }
  void store_underneath(std::optional<SessionPair> pair) {
    std::lock_guard lock(mutex);
    stored = std::move(pair);
  }
  // Until `count` calls have reached the keyring (a generous bound, never a fixed sleep).
  bool wait_entered(int count) {
    std::unique_lock lock(mutex);
    return opened_cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= count; });
  }
};

class SilentBackend final : public KeychainBackend {
 public:
  explicit SilentBackend(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  KeychainResult<std::optional<SessionPair>> load_session() override {
    gate_->pass();
    std::lock_guard lock(gate_->mutex);
    ++gate_->reads;
    return gate_->stored;
  }
  KeychainResult<std::optional<std::string>> load_bearer() override {
    gate_->pass();
    std::lock_guard lock(gate_->mutex);
    ++gate_->reads;
    if (!gate_->stored) return std::optional<std::string>();
    return std::optional<std::string>(gate_->stored->bearer);
  }
  KeychainResult<void> write_session(const SessionPair& pair) override {
    gate_->pass();
    std::lock_guard lock(gate_->mutex);
    gate_->stored = pair;
    return {};
  }
  KeychainResult<void> clear_session() override {
    gate_->pass();
    std::lock_guard lock(gate_->mutex);
    gate_->stored.reset();
    return {};
  }
  bool kept_in_memory() override {
    std::lock_guard lock(gate_->mutex);
    return gate_->in_memory;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// The operation's own result, run to its end on the runtime.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> op) {
  auto r = rt.block_on(std::move(op));
  if (!r) throw std::runtime_error("the operation did not finish: " + r.error().message());
  return std::move(*r);
}
template <class T>
T finish(runtime::Runtime& rt, runtime::Task<T>& task) {
  auto r = rt.block_on(task.join());
  if (!r || !r->has_value()) throw std::runtime_error("the task did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

class SilentKeychain : public ::testing::Test {
 protected:
  ~SilentKeychain() override { gate->open(); }  // lets the keychain thread finish and end

  runtime::Runtime rt{{.worker_threads = 2}};
  runtime::ManualClock clock;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  TokenStore store = TokenStore::spawn_keychain_thread(std::make_unique<SilentBackend>(gate));
};

TEST_F(SilentKeychain, ReadsTimeOutAfterFifteenSecondsAndAbandonedReadsAreSkipped) {
  auto bearer = runtime::spawn(rt, load_bearer(store, clock));
  rt.block_on(clock.wait_for_sleepers(1));
  ASSERT_TRUE(gate->wait_entered(1));
  clock.advance(14999ms);
  EXPECT_FALSE(bearer.is_finished());
  clock.advance(1ms);
  auto got = finish(rt, bearer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (KeychainError{KeychainError::TimedOut{}}));

  auto session = runtime::spawn(rt, load_session(store, clock));
  rt.block_on(clock.wait_for_sleepers(1));
  clock.advance(15s);
  auto timed_out = finish(rt, session);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "the keychain didn't answer in time");

  // The first read is already inside the keyring call; the second one, whose waiter left, is
  // skipped once the keyring answers.
  gate->open();
  WriteTicket marker = store.set_session({"b", std::nullopt});
  auto written = run(rt, await_write(marker, nullptr));
  ASSERT_TRUE(written);
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->reads, 1);
}

TEST_F(SilentKeychain, AnUnconfirmedWriteStaysQueuedAndLandsLater) {
  WriteTicket ticket = store.set_session({"bearer-1", "refresh-1"});
  auto waited = runtime::spawn(rt, [](WriteTicket& t, runtime::Clock& c) -> asio::awaitable<KeychainResult<void>> {
    co_return co_await await_write(t, &c);
  }(ticket, clock));
  rt.block_on(clock.wait_for_sleepers(1));
  clock.advance(15s);
  auto first = finish(rt, waited);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (KeychainError{KeychainError::TimedOut{}}));
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->stored);
  }
  gate->open();
  auto second = run(rt, await_write(ticket, nullptr));
  ASSERT_TRUE(second) << second.error().display();
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->stored, (SessionPair{"bearer-1", "refresh-1"}));
  EXPECT_EQ(store.snapshot().stored_generation, ticket.generation);
}

TEST_F(SilentKeychain, WriteEventsCountFinishedJobs) {
  EXPECT_EQ(store.write_events(), 0u);
  auto changed = runtime::spawn(rt, store.write_events_changed(0));
  WriteTicket a = store.set_session({"a", std::nullopt});
  auto b = store.clear_session(a.generation);
  ASSERT_TRUE(b);
  EXPECT_FALSE(changed.is_finished());
  gate->open();
  auto count = finish(rt, changed);
  EXPECT_GE(count, 1u);
  ASSERT_TRUE(run(rt, await_write(*b, nullptr)));
  // The count moves just after the acknowledgement is sent.
  std::uint64_t seen = count;
  while (seen < 2) seen = run(rt, store.write_events_changed(seen));
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(store.write_events(), 2u);
}

TEST_F(SilentKeychain, GenerationsAndEpochs) {
  gate->open();
  EXPECT_EQ(store.snapshot(), (StateSnapshot{0, 0, 0, 0, 0}));

  // Two sign-ins race: the one that started second wins; the first one's store queues nothing.
  const auto first = store.begin_sign_in();
  const auto second = store.begin_sign_in();
  EXPECT_EQ(store.snapshot().state_version, 2u);
  EXPECT_FALSE(store.store_session(first, {"first", std::nullopt}));
  EXPECT_EQ(store.snapshot().state_version, 2u);
  auto stored = store.store_session(second, {"second", "r2"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->generation, 1u);
  EXPECT_EQ(stored->epoch, second + 1);
  ASSERT_TRUE(run(rt, await_write(*stored, nullptr)));

  // set_session during a sign-in in progress moves the epoch: that sign-in cannot store.
  const auto browser = store.begin_sign_in();
  auto set = store.set_session({"set", std::nullopt});
  EXPECT_EQ(set.generation, 2u);
  EXPECT_FALSE(store.store_session(browser, {"late", std::nullopt}));

  // A rotation keeps the generation, so a clear with the generation read before it applies.
  const auto before = store.current_generation();
  ASSERT_TRUE(store.replace_pair(before, {"rotated", "r"}));
  EXPECT_EQ(store.current_generation(), before);
  EXPECT_FALSE(store.replace_pair(std::nullopt, {"x", std::nullopt}));
  EXPECT_FALSE(store.replace_pair(7, {"x", std::nullopt}));
  EXPECT_FALSE(store.clear_session(1));  // from before the newer sign-in
  auto cleared = store.clear_session(before);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(store.current_generation(), std::nullopt);
  EXPECT_TRUE(store.clear_session(std::nullopt));  // both absent
  ASSERT_TRUE(run(rt, await_write(*cleared, nullptr)));
  auto read = run(rt, load_session(store, clock));
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST_F(SilentKeychain, SessionScopeChecksAndInheritance) {
  gate->open();
  const auto unset = store.check_scope(5);
  EXPECT_TRUE(unset);
  EXPECT_EQ(store.require_current_scope().error(), (Error{Error::SessionChanged{}}));

  struct Case {
    std::optional<std::uint64_t> scope;
    std::optional<std::uint64_t> generation;
    bool ok;
  } cases[] = {{std::nullopt, std::nullopt, true},
               {std::nullopt, 0, false},
               {0, 0, true},
               {0, std::nullopt, false},
               {3, 4, false},
               {4, 4, true}};
  for (const auto& c : cases) {
    auto checked = run(
        rt, in_session_scope(c.scope, [](const TokenStore& s, std::optional<std::uint64_t> g) -> asio::awaitable<bool> {
          co_return s.check_scope(g).has_value();
        }(store, c.generation)));
    EXPECT_EQ(checked, c.ok);
  }

  // Inside a scope bound to the current generation (0 at start); a spawned child sees it too.
  auto inner = [](TokenStore s) -> asio::awaitable<std::pair<bool, bool>> {
    const bool here = s.require_current_scope().has_value();
    auto child = runtime::spawn(
        co_await asio::this_coro::executor,
        [](TokenStore s2) -> asio::awaitable<bool> { co_return s2.require_current_scope().has_value(); }(s),
        runtime::TaskLocals::Inherited);
    auto there = co_await child.join();
    co_return std::pair{here, there && *there};
  };
  auto both = run(rt, in_session_scope(std::optional<std::uint64_t>(0), inner(store)));
  EXPECT_EQ(both, (std::pair{true, true}));
  auto signed_out = run(rt, in_session_scope(std::optional<std::uint64_t>(), inner(store)));
  EXPECT_EQ(signed_out, (std::pair{false, false}));
  // A new session makes the old scope stale.
  (void)store.set_session({"n", std::nullopt});
  auto stale = run(rt, in_session_scope(std::optional<std::uint64_t>(0), inner(store)));
  EXPECT_EQ(stale, (std::pair{false, false}));
}

// The session kept in memory: the keyring is read once, every change of the session drops what
// is kept before its write has run, and a finished write keeps the new pair.
TEST_F(SilentKeychain, TheConfirmedSessionIsKeptUntilAChangeDropsIt) {
  gate->open();
  gate->store_underneath(SessionPair{"stored", "r-stored"});
  EXPECT_FALSE(store.kept_session());
  for (int i = 0; i < 3; ++i) {
    auto read = run(rt, load_kept_session(store, clock));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->pair, (SessionPair{"stored", "r-stored"}));
    EXPECT_EQ((*read)->generation, 0u);
    EXPECT_TRUE((*read)->confirmed);
  }
  EXPECT_EQ(gate->read_count(), 1) << "only the first read reaches the keyring";

  struct Row {
    std::string_view change;
    std::function<std::optional<WriteTicket>()> make;
    std::optional<SessionPair> kept_after;
  };
  const Row rows[] = {
      {"rotation",
       [&] {
         return store.replace_pair(store.current_generation(), {"rotated", "r-rotated"});
       },
       SessionPair{"rotated", "r-rotated"}},
      {"set session",
       [&] {
         return std::optional(store.set_session({"set", std::nullopt}));
       },
       SessionPair{"set", std::nullopt}},
      {"sign-in",
       [&] {
         return store.store_session(store.begin_sign_in(), {"signed-in", "r-in"});
       },
       SessionPair{"signed-in", "r-in"}},
      {"clear", [&] { return store.clear_session(store.current_generation()); }, std::nullopt},
      {"set session again",
       [&] {
         return std::optional(store.set_session({"again", "r-again"}));
       },
       SessionPair{"again", "r-again"}},
      {"sign-out",
       [&] {
         store.forget_current_session();
         return store.clear_session(std::nullopt);
       },
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    gate->close();
    auto ticket = row.make();
    ASSERT_TRUE(ticket);
    EXPECT_FALSE(store.kept_session()) << "dropped before the keyring has written anything";
    gate->open();
    ASSERT_TRUE(run(rt, await_write(*ticket, nullptr)));
    const auto kept = store.kept_session();
    EXPECT_EQ(kept.has_value(), row.kept_after.has_value());
    if (kept && row.kept_after) {
      EXPECT_EQ(kept->pair, *row.kept_after);
      EXPECT_EQ(kept->generation, store.current_generation());
    }
  }
  // Signed out: a request reads the keyring, which holds nothing.
  const int before = gate->read_count();
  auto read = run(rt, load_kept_session(store, clock));
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_EQ(gate->read_count(), before + 1);
}

// A sign-out drops the kept session the moment it starts, before its clear is even queued.
TEST_F(SilentKeychain, ASignOutNeverLeavesTheSessionKept) {
  gate->open();
  WriteTicket signed_in = store.set_session({"b", "r"});
  ASSERT_TRUE(run(rt, await_write(signed_in, nullptr)));
  ASSERT_TRUE(store.kept_session());
  store.forget_current_session();
  EXPECT_FALSE(store.kept_session());
  // The keyring still holds the pair until the clear runs, but it is no confirmed session.
  auto read = run(rt, load_kept_session(store, clock));
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE((*read)->confirmed);
  EXPECT_FALSE(store.kept_session());
}

// A read that was inside the keyring when a write was queued answers what it read, and keeps
// nothing: the write may be about to change it.
TEST_F(SilentKeychain, AReadOverlappingAWriteKeepsNothing) {
  gate->store_underneath(SessionPair{"old", "r-old"});
  auto reading = runtime::spawn(rt, load_kept_session(store, clock));
  ASSERT_TRUE(gate->wait_entered(1));
  auto ticket = store.replace_pair(0, {"new", "r-new"});
  ASSERT_TRUE(ticket);
  gate->allow(1);  // the read only; the write waits at the keyring
  auto read = finish(rt, reading);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->pair.bearer, "old");
  ASSERT_TRUE(gate->wait_entered(2));
  EXPECT_FALSE(store.kept_session());
  gate->open();
  ASSERT_TRUE(run(rt, await_write(*ticket, nullptr)));
  const auto kept = store.kept_session();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pair, (SessionPair{"new", "r-new"}));
}

// Another program changing the keyring underneath is seen by every read that reaches it: a
// bearer or status read that finds something else drops the kept session, a session read keeps
// what it found.
TEST_F(SilentKeychain, AKeyringReadThatFindsAnotherSessionReplacesTheKeptOne) {
  gate->open();
  WriteTicket signed_in = store.set_session({"mine", "r-mine"});
  ASSERT_TRUE(run(rt, await_write(signed_in, nullptr)));
  ASSERT_TRUE(store.kept_session());

  // The same bearer: kept.
  ASSERT_TRUE(run(rt, load_bearer(store, clock)));
  ASSERT_TRUE(store.kept_session());

  gate->store_underneath(SessionPair{"theirs", "r-theirs"});
  auto bearer = run(rt, load_bearer(store, clock));
  ASSERT_TRUE(bearer && *bearer);
  EXPECT_EQ(**bearer, "theirs");
  EXPECT_FALSE(store.kept_session());
  auto read = run(rt, load_kept_session(store, clock));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->pair.bearer, "theirs");
  ASSERT_TRUE(store.kept_session());
  EXPECT_EQ(store.kept_session()->pair, (SessionPair{"theirs", "r-theirs"}));

  gate->store_underneath(std::nullopt);
  auto probe = run(rt, probe_status(store, clock));
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->bearer_stored);
  EXPECT_FALSE(store.kept_session());

  gate->store_underneath(SessionPair{"third", std::nullopt});
  auto plain = run(rt, load_session(store, clock));
  ASSERT_TRUE(plain && *plain);
  ASSERT_TRUE(store.kept_session());
  EXPECT_EQ(store.kept_session()->pair.bearer, "third");
}

// While the session lives in memory only, every read goes to the backend, which moves the
// session into a keyring that comes back.
TEST_F(SilentKeychain, NothingIsKeptWhileTheSessionLivesInMemoryOnly) {
  gate->open();
  {
    std::lock_guard lock(gate->mutex);
    gate->in_memory = true;
  }
  WriteTicket signed_in = store.set_session({"b", "r"});
  ASSERT_TRUE(run(rt, await_write(signed_in, nullptr)));
  EXPECT_FALSE(store.kept_session());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(rt, load_kept_session(store, clock)));
  EXPECT_EQ(gate->read_count(), 2);
  EXPECT_FALSE(store.kept_session());
}

long keychain_threads() {
  const std::string name(kThreadName.substr(0, 15));
  long count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// The backend above, noting the name and id of the thread each call runs on.
class ThreadNoting final : public KeychainBackend {
 public:
  ThreadNoting(std::unique_ptr<KeychainBackend> inner, std::shared_ptr<std::vector<std::string>> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  KeychainResult<std::optional<SessionPair>> load_session() override {
    note();
    return inner_->load_session();
  }
  KeychainResult<std::optional<std::string>> load_bearer() override {
    note();
    return inner_->load_bearer();
  }
  KeychainResult<void> write_session(const SessionPair& pair) override {
    note();
    return inner_->write_session(pair);
  }
  KeychainResult<void> clear_session() override {
    note();
    return inner_->clear_session();
  }
  bool kept_in_memory() override { return inner_->kept_in_memory(); }

 private:
  void note() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::ostringstream id;
    id << std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    seen_->push_back(std::string(name) + " " + id.str());
  }
  std::unique_ptr<KeychainBackend> inner_;
  std::shared_ptr<std::vector<std::string>> seen_;
  std::mutex mutex_;
};

// A held store starts no thread for its jobs: they wait in order and are served, first come
// first served, once the thread starts.
TEST(KeychainThread, AHeldStoreKeepsItsJobsUntilTheThreadStarts) {
  runtime::Runtime rt{{.worker_threads = 2}};
  runtime::ManualClock clock;
  auto gate = std::make_shared<Gate>();
  gate->open();
  gate->store_underneath(SessionPair{"bearer-1", "refresh-1"});
  auto seen = std::make_shared<std::vector<std::string>>();
  const long before = keychain_threads();
  TokenStore store = TokenStore::spawn_keychain_thread(
      std::make_unique<ThreadNoting>(std::make_unique<SilentBackend>(gate), seen), KeychainStart::held);
  auto bearer = runtime::spawn(rt, load_bearer(store, clock));
  auto session = runtime::spawn(rt, load_session(store, clock));
  rt.block_on(clock.wait_for_sleepers(2));
  EXPECT_LE(keychain_threads(), before) << "no thread while held";
  EXPECT_EQ(gate->read_count(), 0);

  store.start_keychain_thread();
  auto read = finish(rt, bearer);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::optional<std::string>("bearer-1"));
  auto pair = finish(rt, session);
  ASSERT_TRUE(pair.has_value() && pair->has_value());
  EXPECT_EQ((*pair)->pair, (SessionPair{"bearer-1", "refresh-1"}));
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_TRUE((*seen)[0].starts_with(std::string(kThreadName.substr(0, 15)) + " ")) << (*seen)[0];
  EXPECT_EQ((*seen)[1], (*seen)[0]);
  store.start_keychain_thread();  // started already: nothing more
  EXPECT_TRUE(run(rt, load_bearer(store, clock)).has_value());
  EXPECT_EQ(seen->size(), 3u);
  EXPECT_EQ((*seen)[2], (*seen)[0]);
}

TEST(SilentKeychainClient, AnAuthorisedRequestGivesUpAfterFifteenSeconds) {
  runtime::Runtime rt{{.worker_threads = 2}};
  runtime::ManualClock clock;
  auto gate = std::make_shared<Gate>();
  auto client = ParcelonClient::create({"http://127.0.0.1:9", "http://127.0.0.1:9", "id"},
                                       std::make_unique<SilentBackend>(gate), {.clock = &clock});
  auto request = runtime::spawn(rt, bearer_for_request(*client));
  rt.block_on(clock.wait_for_sleepers(1));
  clock.advance(15s);
  auto got = finish(rt, request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display_text(),
            "the stored Parcelon credential couldn't be read: the keychain didn't answer in time");
  gate->open();
}

}  // namespace
}  // namespace scrivanta::parcelon_client::token_store
