/*
 * Checks the keychain calls set_secret, get_secret and delete_secret against a real keyring daemon
 * on a private bus, then against a bus without a provider and an address where no bus listens. The
 * calls take no bus argument, so a test's private bus, keyring or address setting must be in place
 * before its first call. Failures are judged by KeychainError kind and text, and by how that error
 * is mapped for the session. The bus monitor here records the traffic of those calls from a second
 * process. The last test drives the D-Bus connection, message, reader and writer classes without
 * any keyring.
 */
#include "scrivanta/platform/os/keyring.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "scrivanta/platform/os/dbus_connection.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/dbus_session.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/keyring_daemon.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform {
namespace {

using testing::PrivateKeyring;
using testing::PrivateSessionBus;
using testing::TempDir;

class KeyringTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the bodies use keyring_ without
  // checking it. Each test gets its own fixture object, so no secret carries over from one test to
  // the next.
  void SetUp() override {
    std::string why;
    keyring_ = PrivateKeyring::start(&why);
    ASSERT_TRUE(keyring_) << why;
  }

  std::unique_ptr<PrivateKeyring> keyring_;
};

TEST_F(KeyringTest, MissingEntry) {
  auto secret = get_secret("device-bonds-key");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind(), KeychainError::Kind::NotFound);
  EXPECT_EQ(secret.error().display(), "keychain entry not found");
  // Deleting is idempotent while reading is not: the same missing account gives NotFound from
  // get_secret and success from delete_secret.
  EXPECT_TRUE(delete_secret("device-bonds-key")) << "deleting a missing entry succeeds";
}

TEST_F(KeyringTest, SetReplaceGetDelete) {
  ASSERT_TRUE(set_secret("parcelon-bearer", "first"));
  // Setting an account again replaces its value. The two escaped bytes are the UTF-8 form of one
  // accented letter, so the read below also shows that text outside ASCII comes back byte for
  // byte.
  ASSERT_TRUE(set_secret("parcelon-bearer", "second \xC3\xA9"));
  auto secret = get_secret("parcelon-bearer");
  ASSERT_TRUE(secret) << secret.error().display();
  EXPECT_EQ(*secret, "second \xC3\xA9");
  ASSERT_TRUE(set_secret("parcelon-refresh", "other"));
  EXPECT_EQ(get_secret("parcelon-refresh").value_or(""), "other");
  ASSERT_TRUE(delete_secret("parcelon-bearer"));
  EXPECT_EQ(get_secret("parcelon-bearer").error().kind(), KeychainError::Kind::NotFound);
  EXPECT_EQ(get_secret("parcelon-refresh").value_or(""), "other") << "other accounts stay";
}

// A daemon that goes in the middle of a test leaves its end and its own account of it behind, so a
// run that loses the keyring says why instead of only "recipient disconnected".
TEST_F(KeyringTest, ADaemonThatGoesSaysHowAndKeepsItsLog) {
  // A successful save first proves the daemon was working, so the failure at the end can only come
  // from its loss.
  ASSERT_TRUE(set_secret("parcelon-bearer", "first"));
  EXPECT_FALSE(keyring_->daemon().ended()) << keyring_->daemon().log();
  EXPECT_NE(keyring_->daemon().log().find("initialization complete"), std::string::npos) << keyring_->daemon().log();
  ASSERT_EQ(::kill(keyring_->daemon().pid(), SIGSEGV), 0);
  // kill() returns once the signal is sent, not once the process is gone, so the end has to be
  // polled for.
  ASSERT_TRUE(testing::eventually([&] { return keyring_->daemon().ended().has_value(); }));
  EXPECT_EQ(keyring_->daemon().ended().value_or(""), "signal SEGV");
  // A lost daemon must read as Unavailable and not as NotFound, or a caller would take a stored
  // secret for one that was never saved.
  EXPECT_EQ(get_secret("parcelon-bearer").error().kind(), KeychainError::Kind::Unavailable);
}

// Every message on the bus, as dbus-monitor prints them, read while the test runs.
class BusMonitor {
 public:
  // When the process doesn't start, no reader thread is created, and started() tells the test so.
  // The thread captures this, which is sound because the mutex member keeps the object from being
  // copied or moved. It starts in the constructor body, when the mutex and text declared after it
  // already exist.
  explicit BusMonitor(const std::string& address) {
    int out = -1;
    process_ = testing::TestProcess::start({"dbus-monitor", "--address", address}, {}, &out, true);
    if (!process_) return;
    reader_ = std::thread([this, out] {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(out, buffer, sizeof buffer)) > 0) {
        // The lock covers only the append, not the blocking read, so text() can take a copy while
        // the thread waits for more output.
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(out);
    });
  }
  // The order matters: stopping the process closes its end of the pipe, read() then returns 0 and
  // the thread leaves its loop. Joining first would wait for a monitor that never ends by itself.
  // The join also has to come before the members the thread uses are destroyed.
  ~BusMonitor() {
    if (process_) process_->stop();
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return process_.has_value(); }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The member of the first method call each sender made to `destination`.
  std::map<std::string, std::string> first_calls_to(const std::string& destination) const {
    // Works on a snapshot of the text. A line such as "method call time=1 sender=:1.5 ->
    // destination=org.freedesktop.secrets serial=2 path=/x; interface=a.B; member=Get" gives the
    // entry ":1.5" to "a.B.Get".
    std::map<std::string, std::string> first;
    std::istringstream lines(text());
    std::string line;
    while (std::getline(lines, line)) {
      // The space after the destination makes the name match whole, so a longer name that starts
      // the same way is passed over. Replies and signals fail the prefix test.
      if (!line.starts_with("method call ") || line.find(" destination=" + destination + " ") == std::string::npos) {
        continue;
      }
      const auto sender_at = line.find(" sender=");
      const auto member_at = line.find("; member=");
      if (sender_at == std::string::npos || member_at == std::string::npos) continue;
      // The offsets 8, 10 and 9 here and below are the lengths of " sender=", "interface=" and ";
      // member=". The sender ends at the next space, the member at the end of the line.
      const std::string sender = line.substr(sender_at + 8, line.find(' ', sender_at + 8) - (sender_at + 8));
      const auto interface_at = line.find("interface=");
      const std::string interface = line.substr(interface_at + 10, member_at - (interface_at + 10));
      // try_emplace leaves an existing entry alone, so later calls of the same sender don't
      // replace its first.
      first.try_emplace(sender, interface + "." + line.substr(member_at + 9));
    }
    return first;
  }

 private:
  std::optional<testing::TestProcess> process_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string text_;
};

// gnome-keyring learns of a new caller only after the caller's first call may already have run; a
// first call that needs the caller (OpenSession, SearchItems) can then abort the daemon. So each
// operation's connection starts with a call that needs no caller.
TEST_F(KeyringTest, EachConnectionFirstAsksWhatNeedsNoCallerOfTheKeyring) {
  BusMonitor monitor(keyring_->bus_address());
  ASSERT_TRUE(monitor.started());
  // NameLost in the output shows that the monitor is already receiving. Without this wait, the
  // first operation could run unseen and its sender would be missing below.
  ASSERT_TRUE(testing::eventually([&] { return monitor.text().find("member=NameLost") != std::string::npos; }));

  ASSERT_TRUE(set_secret("parcelon-bearer", "first"));
  ASSERT_TRUE(set_secret("parcelon-bearer", "second"));
  ASSERT_TRUE(get_secret("parcelon-bearer"));
  ASSERT_TRUE(delete_secret("parcelon-bearer"));
  // The output arrives through another process and a thread, so it lags behind the calls. Delete
  // belongs to the last operation, and the newline shows its line is complete, so the earlier
  // calls are in the text as well.
  ASSERT_TRUE(testing::eventually([&] { return monitor.text().find("member=Delete\n") != std::string::npos; }))
      << monitor.text();

  const auto first = monitor.first_calls_to("org.freedesktop.secrets");
  // Two saves, one read and one delete, each on its own connection with its own unique name, make
  // four senders. A shared connection would give fewer and hide the first call of the later
  // operations.
  EXPECT_EQ(first.size(), 4u) << monitor.text();
  for (const auto& [sender, call] : first) {
    EXPECT_EQ(call, "org.freedesktop.DBus.Properties.Get") << sender;
  }
}

// The bus itself works here, but nothing on it owns the Secret Service name. All three operations
// must report that as Unavailable, including delete_secret, which succeeds for a missing entry
// when a keyring is there.
TEST(KeyringNoProvider, EveryOperationIsUnavailable) {
  TempDir dir;
  std::string why;
  auto bus = PrivateSessionBus::start(dir.path(), &why);
  ASSERT_TRUE(bus) << why;
  auto get = get_secret("device-bonds-key");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind(), KeychainError::Kind::Unavailable);
  EXPECT_EQ(get.error().display(), "no keychain in this session (no Secret Service provider)");
  EXPECT_EQ(set_secret("device-bonds-key", "x").error().kind(), KeychainError::Kind::Unavailable);
  EXPECT_EQ(delete_secret("device-bonds-key").error().kind(), KeychainError::Kind::Unavailable);
}

TEST(KeyringNoProvider, UnreachableBusIsUnavailable) {
  TempDir dir;
  // The socket path lies in a new temporary folder where nothing listens, so connecting fails
  // before any provider could be asked for. The kind is the same as for a bus without a provider.
  testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus-here").string());
  EXPECT_EQ(get_secret("device-bonds-key").error().kind(), KeychainError::Kind::Unavailable);
}

TEST(KeychainErrorNames, MappingByExactName) {
  for (const char* name : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
                           "org.freedesktop.DBus.Error.NoServer", "org.freedesktop.DBus.Error.BadAddress",
                           "org.freedesktop.DBus.Error.FileNotFound"}) {
    EXPECT_TRUE(keychain_unavailable_error_name(name)) << name;
  }
  EXPECT_FALSE(keychain_unavailable_error_name("org.freedesktop.DBus.Error.AccessDenied"));
  // The comparison is case-sensitive: the lower-case spelling of the first accepted name is
  // refused.
  EXPECT_FALSE(keychain_unavailable_error_name("org.freedesktop.dbus.error.serviceunknown"));
  EXPECT_EQ(KeychainError::backend("org.freedesktop.DBus.Error.AccessDenied: no").display(),
            "keychain backend error: org.freedesktop.DBus.Error.AccessDenied: no");
}

// Only Unavailable gets an alternative of its own in the session's error. The other kinds keep
// their platform text behind a prefix, so "prompt dismissed" ends up behind two of them.
TEST(KeychainErrorNames, SessionViewOfEachFailure) {
  struct Case {
    KeychainError platform;
    const char* want;
  } cases[] = {
      {KeychainError::unavailable(), "no keychain in this session"},
      {KeychainError::not_found(), "keychain error: keychain entry not found"},
      {KeychainError::backend("prompt dismissed"), "keychain error: keychain backend error: prompt dismissed"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_keychain_error(c.platform).display(), c.want);
  EXPECT_TRUE(std::holds_alternative<scrivanta::protocol::KeychainError::NoKeychain>(
      session_keychain_error(KeychainError::unavailable()).value));
}

// The wrapper on its own: a call with container arguments, an error reply, and a signal match.
TEST(DbusWrapper, CallsErrorsAndSignals) {
  TempDir dir;
  std::string why;
  auto bus = PrivateSessionBus::start(dir.path(), &why);
  ASSERT_TRUE(bus) << why;
  auto connection = DbusConnection::open(DbusBus::Session);
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_TRUE(connection->unique_name().starts_with(":"));
  EXPECT_TRUE(connection->name_has_owner("org.freedesktop.DBus"));
  // No keyring was started on this bus, so the name has no owner, while the bus driver always owns
  // its own.
  EXPECT_FALSE(connection->name_has_owner("org.freedesktop.secrets"));

  DbusMessage list =
      DbusMessage::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames");
  auto names = connection->call(list);
  ASSERT_TRUE(names);
  auto read = names->reader().read_string_array();
  ASSERT_TRUE(read);
  EXPECT_NE(std::find(read->begin(), read->end(), connection->unique_name()), read->end());

  DbusMessage missing = DbusMessage::method_call("org.example.Nobody", "/", "org.example.Nobody", "Hello");
  auto error = connection->call(missing);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");

  // A signal from a second connection reaches the match; one for another member stays queued.
  auto other = DbusConnection::open(DbusBus::Session);
  ASSERT_TRUE(other);
  // Both matches are added before anything is sent, because the bus delivers a signal only to
  // connections whose match is already in place.
  auto match =
      DbusSignalMatch::add(*connection, {.path = "/org/example", .interface = "org.example.Test", .member = "Ping"});
  ASSERT_TRUE(match) << match.error().display();
  auto unrelated = DbusSignalMatch::add(*connection, {.interface = "org.example.Test", .member = "Other"});
  ASSERT_TRUE(unrelated);
  DbusMessage first = DbusMessage::signal("/org/example", "org.example.Test", "Other");
  first.writer().string("queued");
  DbusMessage ping = DbusMessage::signal("/org/example", "org.example.Test", "Ping");
  {
    DbusWriter w = ping.writer();
    // Builds a number and a one-entry dictionary whose value is a byte array in a variant. The
    // signature checked below is "ua{sv}", without "ay", because a variant carries its content's
    // type inside itself.
    w.uint32(7).open_array("{sv}").open_dict_entry().string("k").open_variant("ay").bytes(
        std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_TRUE(w.finish());
  }
  ASSERT_TRUE(other->send(first));
  ASSERT_TRUE(other->send(ping));
  // "Other" was sent first, so this wait has to pass over it and keep it for its own match.
  auto got = connection->wait_for_signal(*match, DbusConnection::kNoTimeout);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->signature(), "ua{sv}");
  DbusReader r = (*got)->reader();
  EXPECT_EQ(r.read_uint32().value_or(0), 7u);
  // The failed read must leave the reader where it was, since recurse() next enters the array at
  // that same position.
  EXPECT_FALSE(r.read_string()) << "a type mismatch is an error";
  auto dict = r.recurse();
  ASSERT_TRUE(dict);
  auto entry = dict->recurse();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->read_string().value_or(""), "k");
  auto variant = entry->recurse();
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->read_bytes().value_or(std::vector<std::uint8_t>{}), (std::vector<std::uint8_t>{1, 2, 3}));
  // Entering the array also moved the outer reader past it, and nothing follows.
  EXPECT_TRUE(r.at_end());
  // With a timeout of zero, only a signal that was already received and kept can satisfy this
  // call.
  auto queued = connection->wait_for_signal(*unrelated, std::chrono::milliseconds(0));
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->reader().read_string().value_or(""), "queued");
}

}  // namespace
}  // namespace scrivanta::platform
