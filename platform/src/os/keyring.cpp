/*
 * Stores, reads and deletes secrets by account name in the desktop keyring, over the Secret
 * Service D-Bus interface. Each of these three operations opens its own connection and session,
 * looks up the account's single item, unlocks it if needed and then makes its own call. The
 * helpers build a message with a writer, check finish() before sending and turn a D-Bus failure
 * into a KeychainError. Where the service answers with a prompt, the operation blocks until that
 * prompt is completed or dismissed.
 */
#include "scrivanta/platform/os/keyring.hpp"

#include <optional>
#include <vector>

#include <fmt/core.h>

#include "scrivanta/platform/os/dbus_connection.hpp"
#include "scrivanta/runtime/try.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform {
namespace {

constexpr std::string_view kSecretsBus = "org.freedesktop.secrets";
constexpr std::string_view kSecretsPath = "/org/freedesktop/secrets";
constexpr std::string_view kServiceInterface = "org.freedesktop.Secret.Service";
constexpr std::string_view kItemInterface = "org.freedesktop.Secret.Item";
constexpr std::string_view kPromptInterface = "org.freedesktop.Secret.Prompt";
// The service returns this path where it has no object to name: no collection, no item or no
// prompt.
constexpr std::string_view kNoObject = "/";

// These errors mean that no provider could be reached, as opposed to one that answered with a
// failure. from_dbus uses them to choose between Unavailable and Backend.
constexpr std::string_view kUnavailableNames[] = {
    "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.NoServer",       "org.freedesktop.DBus.Error.BadAddress",
    "org.freedesktop.DBus.Error.FileNotFound",
};

KeychainError from_dbus(const DbusError& error) {
  if (keychain_unavailable_error_name(error.name)) return KeychainError::unavailable();
  return KeychainError::backend(error.display());
}

template <typename T>
using Result = std::expected<T, KeychainError>;

// Expands to a declaration followed by an if, so it has to stand in a block and cannot be the body
// of an if without braces. The variable remains the std::expected; its value is reached with *var.
#define SCRIVANTA_TRY_DBUS(var, expr) \
  auto var = (expr);                  \
  if (!var) return std::unexpected(from_dbus(var.error()))

// The service ties a session to the connection that opened it, so the two are kept and moved
// together.
struct Session {
  DbusConnection connection;
  std::string path;  // the Secret Service session for transferring secrets in plain form
};

// gnome-keyring registers a new caller in a task it queues below the caller's first method call;
// a busy daemon can run that call first, and OpenSession or SearchItems then finds no caller,
// fails an assertion and takes the daemon down with every caller's pending call. A first call
// that needs no caller (reading the service's Collections) lets the registration run before any
// call that needs it.
Result<void> introduce(DbusConnection& connection) {
  DbusMessage call = DbusMessage::method_call(kSecretsBus, kSecretsPath, "org.freedesktop.DBus.Properties", "Get");
  {
    DbusWriter w = call.writer();
    w.string(kServiceInterface).string("Collections");
    // Errors from the whole chain of writes surface here, before anything is sent.
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(reply, connection.call(call));
  return {};
}

Result<Session> open_session() {
  auto connection = DbusConnection::open(DbusBus::Session);
  // Without a session bus there is no Secret Service provider to reach.
  if (!connection) return std::unexpected(KeychainError::unavailable());
  SCRIVANTA_TRY(introduce(*connection));
  DbusMessage call = DbusMessage::method_call(kSecretsBus, kSecretsPath, kServiceInterface, "OpenSession");
  {
    DbusWriter w = call.writer();
    w.string("plain").open_variant("s").string("").close();
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(reply, connection->call(call));
  DbusReader r = reply->reader();
  r.skip();  // the algorithm's output: nothing for "plain"
  SCRIVANTA_TRY_DBUS(path, r.read_string());
  return Session{std::move(*connection), std::move(*path)};
}

// Searching and creating both use this set, so an item that set_secret creates is one that
// search() finds. If a key or a fixed value here changed, entries stored earlier would no longer
// match.
void write_attributes(DbusWriter& w, std::string_view account) {
  w.open_array("{ss}");
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"service", kKeychainService},
                                   {"username", account},
                                   {"target", "default"}}) {
    w.open_dict_entry().string(key).string(value).close();
  }
  w.close();
}

struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  std::size_t count() const { return unlocked.size() + locked.size(); }
};

Result<Found> search(Session& session, std::string_view account) {
  DbusMessage call = DbusMessage::method_call(kSecretsBus, kSecretsPath, kServiceInterface, "SearchItems");
  {
    DbusWriter w = call.writer();
    write_attributes(w, account);
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(reply, session.connection.call(call));
  DbusReader r = reply->reader();
  // The reply holds two arrays of object paths, the unlocked items first. read_string_array
  // accepts object paths as well as strings.
  SCRIVANTA_TRY_DBUS(unlocked, r.read_string_array());
  SCRIVANTA_TRY_DBUS(locked, r.read_string_array());
  return Found{std::move(*unlocked), std::move(*locked)};
}

// Runs a prompt the service asked for and waits for its Completed signal; true when the user
// (or the keyring) completed it, false when it was dismissed.
Result<bool> run_prompt(Session& session, const std::string& prompt_path) {
  // A prompt that was not needed counts as completed, so a caller can pass on whatever path it
  // got, as delete_secret does.
  if (prompt_path.empty() || prompt_path == kNoObject) return true;
  // The match is added before Prompt is called; a keyring that completes at once could otherwise
  // send its signal before anyone listens.
  SCRIVANTA_TRY_DBUS(match, DbusSignalMatch::add(session.connection, {.sender = std::string(kSecretsBus),
                                                                      .path = prompt_path,
                                                                      .interface = std::string(kPromptInterface),
                                                                      .member = "Completed"}));
  DbusMessage call = DbusMessage::method_call(kSecretsBus, prompt_path, kPromptInterface, "Prompt");
  {
    DbusWriter w = call.writer();
    w.string("");
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(reply, session.connection.call(call));
  // As long as the keyring needs, for instance while the user answers an unlock prompt.
  SCRIVANTA_TRY_DBUS(signal, session.connection.wait_for_signal(*match, DbusConnection::kNoTimeout));
  // No signal is treated like a dismissed prompt.
  if (!*signal) return false;
  DbusReader r = (*signal)->reader();
  SCRIVANTA_TRY_DBUS(dismissed, r.read_bool());
  return !*dismissed;
}

Result<void> unlock(Session& session, const std::vector<std::string>& objects) {
  if (objects.empty()) return {};
  DbusMessage call = DbusMessage::method_call(kSecretsBus, kSecretsPath, kServiceInterface, "Unlock");
  {
    DbusWriter w = call.writer();
    w.open_array("o");
    for (const std::string& o : objects) w.object_path(o);
    w.close();
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(reply, session.connection.call(call));
  DbusReader r = reply->reader();
  SCRIVANTA_TRY_DBUS(unlocked, r.read_string_array());
  SCRIVANTA_TRY_DBUS(prompt, r.read_string());
  // Either the service needs a prompt, and the answer to it decides, or it has already unlocked
  // what it could. With two objects, one unlocked and no prompt, 1 < 2 gives the error.
  if (*prompt != kNoObject) {
    auto completed = SCRIVANTA_TRY(run_prompt(session, *prompt));
    if (!completed) return std::unexpected(KeychainError::backend("unlocking the keyring was refused"));
  } else if (unlocked->size() < objects.size()) {
    return std::unexpected(KeychainError::backend("the keyring could not be unlocked"));
  }
  return {};
}

// The one matching item, unlocked; none when there is no entry.
Result<std::optional<std::string>> find_single_item(Session& session, std::string_view account) {
  auto found = SCRIVANTA_TRY(search(session, account));
  if (found.count() == 0) return std::optional<std::string>();
  // With several matches nothing tells which one is meant, so reading, replacing and deleting all
  // refuse instead of picking one.
  if (found.count() > 1) {
    return std::unexpected(KeychainError::backend(
        fmt::format("{} keyring entries match the account {}", found.count(), std::string(account))));
  }
  SCRIVANTA_TRY(unlock(session, found.locked));
  // One item was found in total, so exactly one of the lists holds it; a path from the locked list
  // has just been unlocked.
  return std::optional<std::string>(found.unlocked.empty() ? found.locked.front() : found.unlocked.front());
}

// Writes the service's secret struct, of type (oayays): session path, algorithm parameters, value
// and content type. The parameters stay empty, because the "plain" algorithm has none. get_secret
// reads the same layout back by position, so the order matters.
void write_secret(DbusWriter& w, const std::string& session_path, std::string_view secret) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret.data());
  w.open_struct()
      .object_path(session_path)
      .bytes({})
      .bytes(std::span<const std::uint8_t>(bytes, secret.size()))
      .string("text/plain")
      .close();
}

Result<std::string> default_collection(Session& session) {
  DbusMessage call = DbusMessage::method_call(kSecretsBus, kSecretsPath, kServiceInterface, "ReadAlias");
  {
    DbusWriter w = call.writer();
    w.string("default");
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(reply, session.connection.call(call));
  DbusReader r = reply->reader();
  SCRIVANTA_TRY_DBUS(path, r.read_string());
  if (*path != kNoObject) return *path;

  // A keyring without a default collection yet: ask for one (the keyring may prompt).
  DbusMessage create = DbusMessage::method_call(kSecretsBus, kSecretsPath, kServiceInterface, "CreateCollection");
  {
    DbusWriter w = create.writer();
    w.open_array("{sv}")
        .open_dict_entry()
        .string("org.freedesktop.Secret.Collection.Label")
        .open_variant("s")
        .string("Login")
        .close()
        .close()
        .close();
    // The alias for the new collection. With it the second ReadAlias below, and those of later
    // calls, find the collection.
    w.string("default");
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(created, session.connection.call(create));
  DbusReader cr = created->reader();
  SCRIVANTA_TRY_DBUS(collection, cr.read_string());
  SCRIVANTA_TRY_DBUS(prompt, cr.read_string());
  // A real path means that the collection was created at once; otherwise the prompt has to be
  // completed before it exists.
  if (*collection != kNoObject) return *collection;
  auto completed = SCRIVANTA_TRY(run_prompt(session, *prompt));
  if (!completed) return std::unexpected(KeychainError::backend("creating the default keyring was refused"));
  // The prompt's result names the collection; reading the alias again is simpler and exact.
  SCRIVANTA_TRY_DBUS(again, session.connection.call(call));
  DbusReader ar = again->reader();
  SCRIVANTA_TRY_DBUS(final_path, ar.read_string());
  if (*final_path == kNoObject) return std::unexpected(KeychainError::backend("the keyring has no default collection"));
  return *final_path;
}

Result<bool> collection_locked(Session& session, const std::string& collection) {
  DbusMessage call = DbusMessage::method_call(kSecretsBus, collection, "org.freedesktop.DBus.Properties", "Get");
  {
    DbusWriter w = call.writer();
    w.string("org.freedesktop.Secret.Collection").string("Locked");
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(reply, session.connection.call(call));
  DbusReader r = reply->reader();
  // Properties.Get wraps the value in a variant, so the boolean lies one level down.
  SCRIVANTA_TRY_DBUS(variant, r.recurse());
  SCRIVANTA_TRY_DBUS(locked, variant->read_bool());
  return *locked;
}

}  // namespace

std::string KeychainError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "keychain entry not found";
    case Kind::Unavailable: return "no keychain in this session (no Secret Service provider)";
    case Kind::Backend: return fmt::format("keychain backend error: {}", description_);
  }
  return {};
}

// Only the lack of a keychain keeps a kind of its own here; the other errors, a missing entry
// included, become Other with their display text.
protocol::KeychainError session_keychain_error(const KeychainError& error) {
  if (error.kind() == KeychainError::Kind::Unavailable) return {protocol::KeychainError::NoKeychain{}};
  return {protocol::KeychainError::Other{error.display()}};
}

bool keychain_unavailable_error_name(std::string_view name) {
  for (std::string_view n : kUnavailableNames) {
    if (name == n) return true;
  }
  return false;
}

std::expected<std::string, KeychainError> get_secret(std::string_view account) {
  auto session = SCRIVANTA_TRY(open_session());
  auto item = SCRIVANTA_TRY(find_single_item(session, account));
  if (!item) return std::unexpected(KeychainError::not_found());
  DbusMessage call = DbusMessage::method_call(kSecretsBus, *item, kItemInterface, "GetSecret");
  {
    DbusWriter w = call.writer();
    w.object_path(session.path);
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(reply, session.connection.call(call));
  DbusReader r = reply->reader();
  // The reply is one struct, laid out as in write_secret; its first two fields are skipped to
  // reach the value.
  SCRIVANTA_TRY_DBUS(secret, r.recurse());
  secret->skip();  // session
  secret->skip();  // parameters
  SCRIVANTA_TRY_DBUS(value, secret->read_bytes());
  std::string text(value->begin(), value->end());
  // The keyring stores plain bytes, and another program may have written them, so text is not a
  // given.
  if (!utf8::is_valid(text)) return std::unexpected(KeychainError::backend("the stored secret is not UTF-8 text"));
  return text;
}

std::expected<void, KeychainError> set_secret(std::string_view account, std::string_view secret) {
  auto session = SCRIVANTA_TRY(open_session());
  auto item = SCRIVANTA_TRY(find_single_item(session, account));
  // An existing item gets its new value in place and keeps its label and attributes. Creating
  // another one beside it would make later lookups fail with more than one match.
  if (item) {
    DbusMessage call = DbusMessage::method_call(kSecretsBus, *item, kItemInterface, "SetSecret");
    {
      DbusWriter w = call.writer();
      write_secret(w, session.path, secret);
      if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
    }
    SCRIVANTA_TRY_DBUS(reply, session.connection.call(call));
    return {};
  }
  auto collection = SCRIVANTA_TRY(default_collection(session));
  auto locked = SCRIVANTA_TRY(collection_locked(session, collection));
  // The collection has to be unlocked before an item can be created in it.
  if (locked) {
    SCRIVANTA_TRY(unlock(session, {collection}));
  }
  DbusMessage call =
      DbusMessage::method_call(kSecretsBus, collection, "org.freedesktop.Secret.Collection", "CreateItem");
  {
    DbusWriter w = call.writer();
    w.open_array("{sv}");
    w.open_dict_entry()
        .string("org.freedesktop.Secret.Item.Label")
        .open_variant("s")
        .string(fmt::format("Password for '{}' on '{}'", std::string(account), kKeychainService))
        .close()
        .close();
    w.open_dict_entry().string("org.freedesktop.Secret.Item.Attributes").open_variant("a{ss}");
    write_attributes(w, account);
    // write_attributes has closed its own array, so these two calls end the variant and the dict
    // entry; the close() after them ends the array of properties.
    w.close().close();
    w.close();
    write_secret(w, session.path, secret);
    // Asks the service to replace an item with the same attributes. If one was created since the
    // search above, it is overwritten and no second match arises.
    w.boolean(true);
    if (auto done = w.finish(); !done) return std::unexpected(from_dbus(done.error()));
  }
  SCRIVANTA_TRY_DBUS(reply, session.connection.call(call));
  DbusReader r = reply->reader();
  SCRIVANTA_TRY_DBUS(created, r.read_string());
  SCRIVANTA_TRY_DBUS(prompt, r.read_string());
  // The service names no item when it has to prompt before storing it; the prompt's answer then
  // decides.
  if (*created == kNoObject) {
    auto completed = SCRIVANTA_TRY(run_prompt(session, *prompt));
    if (!completed) return std::unexpected(KeychainError::backend("storing the secret was refused"));
  }
  return {};
}

std::expected<void, KeychainError> delete_secret(std::string_view account) {
  auto session = SCRIVANTA_TRY(open_session());
  auto item = SCRIVANTA_TRY(find_single_item(session, account));
  // Deleting an entry that does not exist succeeds, so the call can be repeated.
  if (!item) return {};
  DbusMessage call = DbusMessage::method_call(kSecretsBus, *item, kItemInterface, "Delete");
  SCRIVANTA_TRY_DBUS(reply, session.connection.call(call));
  DbusReader r = reply->reader();
  SCRIVANTA_TRY_DBUS(prompt, r.read_string());
  auto completed = SCRIVANTA_TRY(run_prompt(session, *prompt));
  if (!completed) return std::unexpected(KeychainError::backend("deleting the secret was refused"));
  return {};
}

}  // namespace scrivanta::platform
