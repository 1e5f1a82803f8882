// The token store against the real Secret Service: gnome-keyring-daemon on a private bus,
// started, stopped or left out by each test, and secret-tool reading the entries back.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "scrivanta/parcelon_client/token_store.hpp"
#include "scrivanta/platform/os/keyring.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/dbus_session.hpp"
#include "scrivanta/testing/keyring_daemon.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::parcelon_client::token_store {
namespace {

namespace asio = boost::asio;

// Keeps two layers of failure apart: an operation that did not finish throws, which GoogleTest
// reports as a test failure, while an error the operation itself returns, such as a
// KeychainResult, comes back as the value.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> op) {
  auto r = rt.block_on(std::move(op));
  if (!r) throw std::runtime_error("the operation did not finish: " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Gives each test its own directory, bus and store, but no keyring: a test calls start_keyring at
// the point where the provider is to appear. The store is built with the fixture, before SetUp
// starts the bus.
class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = testing::PrivateSessionBus::start(dir_.path(), &why);
    // A fatal failure in SetUp keeps the test body from running, so the helpers below can use bus_
    // without a check.
    ASSERT_TRUE(bus_) << why;
  }
  // A failed ASSERT leaves just this helper; the calling test is marked as failed but goes on.
  void start_keyring() {
    std::string why;
    daemon_ = testing::KeyringDaemon::start(bus_->address(), dir_.path(), &why);
    ASSERT_TRUE(daemon_) << why;
  }
  // The bus stays up, so the provider alone disappears.
  void stop_keyring() { daemon_.reset(); }

  // Reads through secret-tool, past the store, so it shows what the keyring holds and not what the
  // store believes.
  std::optional<std::string> entry(std::string_view account) const {
    return testing::secret_tool_lookup(
        bus_->address(), {{"service", std::string(platform::kKeychainService)}, {"username", std::string(account)}});
  }
  void plant(std::string_view account, const std::string& secret) const {
    ASSERT_TRUE(testing::secret_tool_store(bus_->address(), "planted", secret,
                                           {{"service", std::string(platform::kKeychainService)},
                                            {"username", std::string(account)},
                                            {"target", "default"}}));
  }
  KeychainResult<void> confirm(WriteTicket& ticket) { return run(rt_, await_write(ticket, &runtime::steady_clock())); }
  // Has three outcomes: an error when the read failed, an empty optional when there is no session,
  // or the session.
  KeychainResult<std::optional<StoredSession>> read_session() {
    return run(rt_, load_session(store_, runtime::steady_clock()));
  }

  // Members are destroyed in reverse order: the store and the runtime first, then the daemon, its
  // bus, and last the directory both were given.
  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateSessionBus> bus_;
  std::unique_ptr<testing::KeyringDaemon> daemon_;
  runtime::Runtime rt_{{.worker_threads = 2}};
  TokenStore store_ = TokenStore::spawn_keychain_thread(std::make_unique<KeyringBackend>());
};

TEST_F(KeyringSession, StoresThePairWhereOtherProgramsReadIt) {
  start_keyring();
  WriteTicket first = store_.set_session({"bearer-one", "refresh-one"});
  auto written = confirm(first);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(entry(kBearerEntry), "bearer-one");
  EXPECT_EQ(entry(kRefreshEntry), "refresh-one");
  auto read = read_session();
  ASSERT_TRUE(read && *read) << (read ? "no session" : read.error().display());
  EXPECT_EQ((*read)->pair, (SessionPair{"bearer-one", "refresh-one"}));
  EXPECT_EQ((*read)->generation, 1u);
  EXPECT_TRUE((*read)->confirmed);

  // A pair without a refresh token takes the old refresh entry with it.
  auto rotated = store_.replace_pair(1, {"bearer-two", std::nullopt});
  ASSERT_TRUE(rotated);
  ASSERT_TRUE(confirm(*rotated));
  EXPECT_EQ(entry(kBearerEntry), "bearer-two");
  EXPECT_EQ(entry(kRefreshEntry), std::nullopt);

  // replace_pair left the generation at 1, so a clear that names 1 still applies.
  auto cleared = store_.clear_session(1);
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(confirm(*cleared));
  EXPECT_EQ(entry(kBearerEntry), std::nullopt);
  read = read_session();
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

// No provider has ever answered here, so the write is confirmed and kept in memory. Losing a
// provider that has answered is an error instead, as a later test shows.
TEST_F(KeyringSession, WithoutAProviderTheSessionLivesInMemory) {
  WriteTicket ticket = store_.set_session({"memory-bearer", "memory-refresh"});
  ASSERT_TRUE(confirm(ticket));
  auto status = run(rt_, probe_status(store_, runtime::steady_clock()));
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_TRUE(status->bearer_stored);
  EXPECT_TRUE(status->kept_in_memory);
  auto read = read_session();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->pair.bearer, "memory-bearer");
}

// A clear confirmed without a provider must also reach a keyring that turns up later. Otherwise
// the planted pair would bring a session back after the sign-out.
TEST_F(KeyringSession, SignedOutWithoutAProviderTheReturningKeyringIsClearedFirst) {
  WriteTicket in = store_.set_session({"b", "r"});
  ASSERT_TRUE(confirm(in));
  auto out = store_.clear_session(1);
  ASSERT_TRUE(out);
  ASSERT_TRUE(confirm(*out));
  start_keyring();
  plant(kBearerEntry, "stale-bearer");
  plant(kRefreshEntry, "stale-refresh");
  // The first read since the keyring appeared; by the time it answers, both planted entries are
  // gone.
  auto read = read_session();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(*read);
  EXPECT_EQ(entry(kBearerEntry), std::nullopt);
  EXPECT_EQ(entry(kRefreshEntry), std::nullopt);
}

// The pair exists in memory alone until the keyring starts. The next read answers with it and
// leaves both entries in the keyring.
TEST_F(KeyringSession, SignedInWithoutAProviderTheSessionMovesIntoTheReturningKeyring) {
  WriteTicket in = store_.set_session({"moved-bearer", "moved-refresh"});
  ASSERT_TRUE(confirm(in));
  start_keyring();
  testing::LogCapture logs;
  auto read = read_session();
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().display());
  EXPECT_EQ((*read)->pair, (SessionPair{"moved-bearer", "moved-refresh"}));
  EXPECT_EQ(entry(kBearerEntry), "moved-bearer");
  EXPECT_EQ(entry(kRefreshEntry), "moved-refresh");
  auto again = run(rt_, load_bearer(store_, runtime::steady_clock()));
  ASSERT_TRUE(again && *again) << (again ? "no bearer" : again.error().display());
  EXPECT_EQ(**again, "moved-bearer");
  // Two reads have run since the keyring came back, yet the move is logged once.
  EXPECT_EQ(logs.count("a keychain is available again; the Parcelon session is now kept in it"), 1u);
  auto status = run(rt_, probe_status(store_, runtime::steady_clock()));
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_FALSE(status->kept_in_memory);
}

// Once a provider has answered, the store does not fall back to memory when it goes: reads and
// writes both return the same error.
TEST_F(KeyringSession, AProviderThatGoesAfterAnsweringIsAnErrorAndARefusedWriteMovesTheGeneration) {
  start_keyring();
  WriteTicket first = store_.set_session({"b1", "r1"});
  ASSERT_TRUE(confirm(first));
  stop_keyring();
  const std::string gone = "keychain error: the keychain that held the session stopped answering";
  auto read = run(rt_, load_bearer(store_, runtime::steady_clock()));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), gone);

  testing::LogCapture logs;
  WriteTicket second = store_.set_session({"b2", "r2"});
  EXPECT_EQ(second.generation, 2u);
  auto refused = confirm(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), gone);
  const auto after = store_.snapshot();
  // The write took generation 2, and its refusal moved the state on to 3. Work bound to 2 is
  // therefore stale, which the scope check below shows by failing.
  EXPECT_EQ(after.current_generation, 3u);
  EXPECT_EQ(after.stored_generation, 3u);
  EXPECT_EQ(after.generation_counter, 3u);
  auto scoped = run(rt_, in_session_scope(std::optional<std::uint64_t>(2), [](TokenStore s) -> asio::awaitable<bool> {
                      co_return s.require_current_scope().has_value();
                    }(store_)));
  EXPECT_FALSE(scoped);
  const auto warned = logs.with_message("the keychain refused a Parcelon credential write");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "scrivanta_parcelon_client::token_store");
  EXPECT_EQ(warned[0].field("error"), gone);
}

// Linux keeps at most 15 characters of a thread name, and "parcelon-keycha" is exactly 15 long.
TEST_F(KeyringSession, TheKeychainThreadCarriesItsName) {
  auto named = [] {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return false;
    bool found = false;
    while (dirent* e = ::readdir(tasks)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      // If the thread has ended since readdir listed it, the file does not open, the name stays
      // empty and the entry is passed over.
      std::string name;
      std::getline(comm, name);
      if (name == "parcelon-keycha") found = true;
    }
    ::closedir(tasks);
    return found;
  };
  // The new thread may not carry its name yet at the first look, hence eventually and not a single
  // check.
  EXPECT_TRUE(testing::eventually(named));
}

}  // namespace
}  // namespace scrivanta::parcelon_client::token_store
