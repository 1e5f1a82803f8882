/*
 * Stores pairing secrets in a JSON document, sealed with a key that lives in the system keyring.
 * The keyring is read on a background thread, and operations that need secrets first settle the
 * first read, waiting for it up to a deadline. Shared holds the document, the key and the opened
 * secrets under one mutex, and the reader thread keeps it alive. Without a key, new secrets are
 * written as plain hex, and reseal converts them once a key is present. Sealed pairings that
 * cannot be opened stay in the document but read as absent.
 */
#include "scrivanta/platform/stores/device_bonds.hpp"

#include <pthread.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/panic_hook.hpp"
#include "scrivanta/platform/os/keyring.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/runtime/try.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform::device_bonds {

namespace fs = std::filesystem;
namespace json = protocol::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "scrivanta_platform::device_bonds";
// Builds that read each other's files must hash the same label.
constexpr std::string_view kKeyIdLabel = "scrivanta-plexo device-bond key id v1";
static_assert(kKeyIdLabel.size() == 37);
constexpr std::string_view kReaderThreadName = "device-bonds-keychain";

constexpr std::string_view kUnavailableReport =
    "the keychain is unavailable for the device-bond key; pairings are stored unsealed or read as absent until it "
    "answers";
constexpr std::string_view kSealedWithoutKeyReport =
    "device-bond secrets are sealed but the keychain holds no key for them; those pairings read as absent";
constexpr std::string_view kMismatchReport =
    "the keychain's device-bond key is not the one these pairings were sealed under; they read as absent until that "
    "key is back";
constexpr std::string_view kNotStoredReport =
    "could not store the device-bond key in the keychain; pairings are stored unsealed until it answers";

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Sealed text on disk depends on these sizes: the nonce, then the ciphertext, then the tag, so a
// secret of n bytes takes n + 40 bytes before hex.
static_assert(kNonceBytes == 24 && kTagBytes == 16);

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from where it stopped. After false the buffer must not be used.
bool random_bytes(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A plain memset on memory that is about to be freed may be optimised away; sodium_memzero is made
// not to be.
void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }
void wipe(std::vector<std::uint8_t>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
}
void wipe(std::map<std::string, std::vector<std::uint8_t>>& m) {
  for (auto& [k, v] : m) wipe(v);
}

// sodium_memcmp compares equally long buffers, so the sizes are checked first. Its running time
// does not show where the first difference lies.
bool bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string system_host_name() {
  // gethostname is told of one byte less than there is, so the last byte stays zero even when the
  // name is cut at the limit.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "This computer";
  std::string name = utf8::lossy(std::string_view(buf, ::strnlen(buf, sizeof buf)));
  return name.empty() ? "This computer" : name;
}

}  // namespace

// ---- document

const json::Type& json_type(json::TypeTag<DeviceBondsDoc>) {
  // key_id names the key that the sealed bonds belong to, which lets apply notice that the keyring
  // holds a different one.
  static const json::RecordType type =
      json::record<DeviceBondsDoc>("DeviceBondsDoc")
          .field("schema_version", &DeviceBondsDoc::schema_version)
          .field("host_id", &DeviceBondsDoc::host_id,
                 {.presence = json::Presence::defaulted, .omit = json::Omit::when_absent})
          .field("host_name", &DeviceBondsDoc::host_name,
                 {.presence = json::Presence::defaulted, .omit = json::Omit::when_absent})
          .field("key_id", &DeviceBondsDoc::key_id,
                 {.presence = json::Presence::defaulted, .omit = json::Omit::when_absent})
          .field("bonds", &DeviceBondsDoc::bonds, json::defaulted);
  return type;
}

std::expected<DeviceBondsDoc, json::Error> DeviceBondsDoc::read_json_text(std::string_view text) {
  return json::from_text<DeviceBondsDoc>(text);
}

std::string DeviceBondsDoc::write_pretty_json() const { return json::to_text(*this, json::TextWriter::Style::pretty); }

// Keeps the outcomes apart because opening treats them differently: a missing file starts an empty
// document, a malformed one is set aside, and an I/O error is returned.
DocRead read_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::NotFound) return DocMissing{};
    return bytes.error();
  }
  auto doc = DeviceBondsDoc::read_json_text(*bytes);
  if (!doc) return DocMalformed{std::move(doc.error())};
  return std::move(*doc);
}

// ---- sealing

std::string key_id_for(const SealKey& key) {
  // Hashes 37 label bytes, one zero byte and the key, which is 70 bytes for a 32-byte key, and
  // keeps the first 16 bytes of the digest as 32 hex digits. The file can then name the key
  // without containing it.
  std::string input(kKeyIdLabel);
  input.push_back('\0');
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  auto digest = crypto::digest(crypto::DigestAlgorithm::Sha256, input);
  // The buffer holds a copy of the raw key, so it is wiped before either way out.
  wipe(input.data(), input.size());
  // SHA-256 cannot fail short of a broken crypto library; a made-up key id would pair a bond
  // with the wrong key.
  if (!digest) logs::panic("SHA-256 of the bond key id failed: " + digest.error().display());
  return protocol::hex_lower(std::span<const std::uint8_t>(digest->data(), 16));
}

// Returns hex of nonce, ciphertext and tag: a 32-byte secret gives 24 + 32 + 16 = 72 bytes, or 144
// digits. bond_key goes in as associated data, so it is authenticated but not stored, and sealed
// text copied under another bond key does not open.
std::optional<std::string> seal_secret(std::string_view bond_key, std::span<const std::uint8_t> secret,
                                       const SealKey& key) {
  // sodium_init returns 1 when the library is already initialised, so a negative result alone
  // means failure.
  if (sodium_init() < 0) return std::nullopt;
  std::vector<std::uint8_t> out(kNonceBytes + secret.size() + kTagBytes);
  // Every sealing needs a fresh nonce, because using one twice under the same key breaks the
  // cipher's guarantees. Sealing the same secret again therefore gives different text.
  if (!random_bytes(out.data(), kNonceBytes)) return std::nullopt;
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written, secret.data(), secret.size(),
                                             reinterpret_cast<const unsigned char*>(bond_key.data()), bond_key.size(),
                                             nullptr, out.data(), key.data());
  return protocol::hex_lower(std::span<const std::uint8_t>(out));
}

// Reverses seal_secret and needs the same bond_key and key. Bad hex, input that is too short and a
// failed tag check all give the same empty result.
std::optional<std::vector<std::uint8_t>> open_secret(std::string_view bond_key, std::string_view sealed_hex,
                                                     const SealKey& key) {
  if (sodium_init() < 0) return std::nullopt;
  auto bytes = protocol::hex_decode(sealed_hex);
  // Anything under 40 bytes would make the subtraction below wrap round to a huge size; exactly 40
  // bytes is a sealed empty secret.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return std::nullopt;
  std::vector<std::uint8_t> secret(bytes->size() - kNonceBytes - kTagBytes);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          secret.data(), &len, nullptr, bytes->data() + kNonceBytes, bytes->size() - kNonceBytes,
          reinterpret_cast<const unsigned char*>(bond_key.data()), bond_key.size(), bytes->data(), key.data()) != 0) {
    wipe(secret);
    return std::nullopt;
  }
  secret.resize(static_cast<std::size_t>(len));
  return secret;
}

// ---- keyring key store

KeyLoad KeychainKeyStore::load_key() {
  // The three kinds of answer steer apply: NoKey can lead to a new key being created, a string
  // means the keyring could not give a usable answer and blocks that, and a SealKey is the key
  // itself.
  auto secret = get_secret(kKeyAccount);
  if (!secret) {
    switch (secret.error().kind()) {
      case KeychainError::Kind::NotFound: return NoKey{};
      case KeychainError::Kind::Unavailable:
        return std::string("no keychain in this session (no Secret Service provider)");
      case KeychainError::Kind::Backend: break;
    }
    return secret.error().display();
  }
  std::string_view text = utf8::trim(*secret);
  auto bytes = protocol::hex_decode(text);
  // text is a view into this buffer, so it must not be used after the wipe.
  wipe(secret->data(), secret->size());
  if (!bytes || bytes->size() != 32) {
    if (bytes) wipe(*bytes);
    // Reported as a failure and not as NoKey, so that a damaged entry is not overwritten by a
    // newly created key.
    return std::string("the stored bond key is malformed");
  }
  SealKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  wipe(*bytes);
  return key;
}

// An empty result means success, and a string gives the reason for a failure. The key is stored as
// lower-case hex, which load_key decodes.
std::optional<std::string> KeychainKeyStore::store_key(const SealKey& key) {
  std::string text = protocol::hex_lower(std::span<const std::uint8_t>(key));
  auto stored = set_secret(kKeyAccount, text);
  wipe(text.data(), text.size());
  if (stored) return std::nullopt;
  switch (stored.error().kind()) {
    case KeychainError::Kind::NotFound: return std::string("keychain entry not found");
    case KeychainError::Kind::Unavailable:
      return std::string("no keychain in this session (no Secret Service provider)");
    case KeychainError::Kind::Backend: break;
  }
  return stored.error().display();
}

// ---- the shared state

struct DeviceBondStore::Shared {
  // Present means that key holds the key. NotCreated allows a new one to be made, while
  // Unavailable forbids it, because the keyring may still hold a key that sealed secrets depend
  // on.
  enum class KeyState { Present, NotCreated, Unavailable };

  ServiceDirs dirs;
  fs::path path;
  std::shared_ptr<DeviceKeyStore> key_store;
  // Times the retries and can be supplied through the options. The deadline of the first read uses
  // Clock::now() instead, because the condition variable waits in real time.
  std::function<Clock::time_point()> now;
  std::function<void(std::string_view)> crash_message;

  std::mutex mutex;                  // the store's lock: the whole state below
  std::mutex creation_mutex;         // one new key at a time (never taken while `mutex` is held)
  std::condition_variable answered;  // a background read delivered

  // The current state, which is ahead of the file after a failed save.
  DeviceBondsDoc doc;
  // Set when rewriting the document sealed has failed; poll tries again from this time on.
  std::optional<Clock::time_point> reseal_retry;
  KeyState key_state = KeyState::NotCreated;
  SealKey key{};
  // The earliest time at which poll starts another keyring read while the key is unavailable.
  Clock::time_point retry_at{};
  bool read_in_flight = false;
  // An answer that the reader thread has delivered and nobody has applied yet.
  std::optional<KeyLoad> pending;
  // The plain secrets by bond key. A bond that is in doc but has no entry here could not be opened
  // and reads as absent.
  std::map<std::string, std::vector<std::uint8_t>> open;
  bool reported = false;
  // True while memory holds changes that the last save did not get to disk; forget uses it to know
  // that a save is still owed.
  bool unsaved = false;
  // The first keyring read: begun (at opening, by start_keyring_read or by the first operation
  // that needs the key) and settled (answered, or given up on at its deadline).
  std::chrono::steady_clock::duration startup_key_wait = kStartupKeyringWait;
  bool first_read_begun = false;
  bool first_read_settled = false;
  // Begun by start_keyring_read: the reader's thread settles it when its answer comes.
  bool reader_settles_first_read = false;
  Clock::time_point first_read_deadline{};

  ~Shared() {
    wipe(key.data(), key.size());
    wipe(open);
  }

  bool any_sealed() const {
    return std::any_of(doc.bonds.begin(), doc.bonds.end(),
                       [](const auto& b) { return b.second.secret_sealed.has_value(); });
  }

  void report(std::string_view text) {
    log_event(LogLevel::Error, kTarget, text);
    // crash_message hears of the first problem alone, while the log gets each one.
    if (!reported) {
      reported = true;
      if (crash_message) crash_message(text);
    }
  }

  // Also clears read_in_flight, so that poll may start a new read once the retry time has come.
  // Opened secrets are left alone; callers that need them dropped run rebuild_open.
  void become_unavailable() {
    if (key_state == KeyState::Present) wipe(key.data(), key.size());
    key_state = KeyState::Unavailable;
    retry_at = now() + kKeyringRetry;
    read_in_flight = false;
  }

  std::expected<void, DeviceBondError> save() {
    if (auto made = dirs.create_all(); !made)
      return std::unexpected(DeviceBondError(PathsError(SystemError(made.error()))));
    // A newer build's file keeps what this build would drop: its pairings stay in memory instead.
    if (auto newer = persistence::refuse_newer_document(path, kNewDocumentVersion); !newer)
      return std::unexpected(
          DeviceBondError(SystemError(IoError::custom(IoErrorKind::Other, newer.error().display()))));
    if (auto wrote = write_atomically(path, doc.write_pretty_json(), FileVisibility::Private); !wrote)
      return std::unexpected(DeviceBondError(SystemError(wrote.error())));
    return {};
  }

  // For changes that stay in memory whether or not the save works. reseal calls save directly,
  // because it undoes its change on failure.
  std::expected<void, DeviceBondError> save_tracked() {
    auto saved = save();
    unsaved = !saved;
    return saved;
  }

  void persist_after_update() {
    if (auto saved = save_tracked(); !saved)
      log_event(LogLevel::Warn, kTarget, "could not persist device-bonds state; keeping in-memory",
                {{"error", saved.error().display()}});
  }

  // Returns (opened, failed) counts of the sealed pairings.
  std::pair<int, int> rebuild_open() {
    // Builds a fresh map and then swaps it in, so secrets the current key no longer opens
    // disappear. Plain hex secrets are taken over with or without a key and are not counted.
    std::map<std::string, std::vector<std::uint8_t>> fresh;
    int opened = 0, failed = 0;
    for (const auto& [bond_key, bond] : doc.bonds) {
      if (bond.secret_sealed) {
        // Without a key nothing was tried, so these bonds count as neither opened nor failed.
        if (key_state != KeyState::Present) continue;
        if (auto secret = open_secret(bond_key, *bond.secret_sealed, key)) {
          fresh.emplace(bond_key, std::move(*secret));
          ++opened;
        } else {
          ++failed;
          log_event(LogLevel::Warn, kTarget, "a sealed device-bond secret did not open; that pairing reads as absent",
                    {{"device_key", bond_key}});
        }
      } else if (bond.secret_hex) {
        if (auto bytes = protocol::hex_decode(*bond.secret_hex)) fresh.emplace(bond_key, std::move(*bytes));
      }
    }
    // The old secrets are overwritten before the map that owns them is replaced and their memory
    // freed.
    wipe(open);
    open = std::move(fresh);
    return {opened, failed};
  }

  // The key for sealing, without touching the keyring: none unless one is present.
  const SealKey* key_for_sealing() {
    if (key_state != KeyState::Present) return nullptr;
    // The first sealing under a key also records its id, so the next save stores it next to the
    // sealed secrets.
    if (!doc.key_id) doc.key_id = key_id_for(key);
    return &key;
  }

  // True when a bond is stored as plain hex that could be decoded. Hex that does not decode has no
  // entry in open, so it does not cause a key to be created.
  bool reseal_needed() const {
    return std::any_of(doc.bonds.begin(), doc.bonds.end(),
                       [&](const auto& b) { return b.second.secret_hex && open.contains(b.first); });
  }

  void reseal() {
    if (!reseal_needed()) return;
    const SealKey* k = key_for_sealing();
    if (!k) return;
    // Works on a copy so that a failed save can be undone by swapping back. Otherwise memory would
    // claim that secrets are sealed while the file still has them in hex.
    DeviceBondsDoc copy = doc;
    bool changed = false;
    for (auto& [bond_key, bond] : copy.bonds) {
      if (!bond.secret_hex) continue;
      auto secret = open.find(bond_key);
      if (secret == open.end()) continue;
      // A secret that fails to seal keeps its hex form and does not stop the others.
      if (auto sealed = seal_secret(bond_key, secret->second, *k)) {
        bond.secret_sealed = std::move(*sealed);
        bond.secret_hex.reset();
        changed = true;
      }
    }
    if (!changed) return;
    std::swap(doc, copy);
    if (auto saved = save(); !saved) {
      std::swap(doc, copy);
      log_event(LogLevel::Warn, kTarget, "could not rewrite device-bonds sealed; keeping the old file",
                {{"error", saved.error().display()}});
      reseal_retry = now() + kKeyringRetry;
      return;
    }
    reseal_retry.reset();
    // The document just written was the whole state in memory, so it also covered changes that
    // earlier saves had failed to store.
    unsaved = false;
  }

  // Takes over one keyring answer: sets key_state, reopens the secrets and seals those still
  // stored in hex. The caller holds mutex.
  void apply(KeyLoad answer) {
    const bool sealed = any_sealed();
    if (key_state == KeyState::Present) wipe(key.data(), key.size());
    std::optional<std::string> id;
    if (auto* text = std::get_if<std::string>(&answer)) {
      log_event(LogLevel::Warn, kTarget, "keychain unavailable for the device-bond key", {{"error", *text}});
      report(kUnavailableReport);
      become_unavailable();
    } else if (std::holds_alternative<NoKey>(answer)) {
      // A new key could not open what is already sealed, so a keyring without the key counts as
      // unavailable as long as sealed bonds exist. With none, the way is free to create one.
      if (sealed) {
        report(kSealedWithoutKeyReport);
        become_unavailable();
      } else {
        key_state = KeyState::NotCreated;
      }
    } else {
      SealKey& k = std::get<SealKey>(answer);
      id = key_id_for(k);
      // Detected by id before any secret is tried. The sealed bonds are kept as they are, so they
      // open again if the right key comes back.
      if (sealed && doc.key_id && *doc.key_id != *id) {
        report(kMismatchReport);
        become_unavailable();
      } else {
        key = k;
        key_state = KeyState::Present;
      }
      // k refers to the key inside answer, so this clears the answer's copy after the one in
      // Shared has been taken.
      wipe(k.data(), k.size());
    }
    auto [opened, failed] = rebuild_open();
    // A document with sealed bonds but no key_id leaves just the secrets to judge the key by. If
    // one of three opens, the key is right and its id is recorded; if none opens and some failed,
    // it is the wrong key.
    if (key_state == KeyState::Present && sealed && !doc.key_id) {
      if (failed > 0 && opened == 0) {
        report(kMismatchReport);
        become_unavailable();
      } else {
        doc.key_id = *id;
        persist_after_update();
      }
    }
    reseal();
  }

  // The caller holds mutex. The retry time is set before the thread is started, so a thread that
  // cannot start is not attempted again on every poll.
  void start_background_read(const std::shared_ptr<Shared>& self) {
    retry_at = now() + kKeyringRetry;
    try {
      // The captured shared pointer keeps this state alive for a detached thread that may outlast
      // the store.
      std::thread reader([self] {
        // Thread names hold 15 bytes; the rest of "device-bonds-keychain" is cut.
        pthread_setname_np(pthread_self(), std::string(kReaderThreadName.substr(0, 15)).c_str());
        // Runs without the lock, because a keyring can take long to answer and other operations
        // must go on meanwhile.
        KeyLoad answer = self->key_store->load_key();
        std::unique_lock lock(self->mutex);
        self->pending = std::move(answer);
        if (self->key_state == KeyState::Unavailable) self->read_in_flight = false;
        self->answered.notify_all();
        // For a read begun by start_keyring_read the answer is applied here, unless an operation
        // has settled the first read already. An answer after the deadline stays in pending for
        // the next poll.
        if (self->reader_settles_first_read && !self->first_read_settled)
          self->settle_first_read_with(lock, Clock::now() <= self->first_read_deadline);
      });
      reader.detach();
      // Setting this after the start is in order: the caller still holds mutex, so the reader
      // cannot reach the line that clears the flag before then.
      read_in_flight = true;
    } catch (const std::system_error&) {
      // Not started: the next poll after the retry time tries again.
    }
  }

  void begin_first_read(const std::shared_ptr<Shared>& self) {
    if (first_read_begun) return;
    first_read_begun = true;
    // Until the answer is in, the key must count as unavailable and not as absent, or an operation
    // could create a second key beside an existing one.
    key_state = KeyState::Unavailable;
    first_read_deadline = Clock::now() + startup_key_wait;
    start_background_read(self);
  }

  // Waits for the first keyring read until its deadline (beginning it when nobody has), then takes
  // its answer; one that does not come in time leaves the key unavailable until a later read. A
  // keyring that does not answer holds up the first operation only that long, never every one.
  // `lock` holds `mutex` on entry and on return.
  void settle_first_read(const std::shared_ptr<Shared>& self, std::unique_lock<std::mutex>& lock) {
    if (first_read_settled) return;
    begin_first_read(self);
    // The read may have answered already (its thread needs only the lock that was let go since it
    // began), or not be running at all (its thread did not start).
    answered.wait_until(lock, first_read_deadline,
                        [&] { return pending.has_value() || first_read_settled || !read_in_flight; });
    if (first_read_settled) return;  // another operation took the answer meanwhile
    settle_first_read_with(lock, pending.has_value());
  }

  // Settles the first read: with the answer in `pending` when it came in time, else without the
  // key; a late answer stays pending for a later poll, as if it had been given up on at the
  // deadline. `lock` holds `mutex` on entry and on return.
  void settle_first_read_with(std::unique_lock<std::mutex>& lock, bool answered_in_time) {
    // Set before create_key_if_needed lets the lock go, so that another operation does not settle
    // the first read a second time.
    first_read_settled = true;
    if (answered_in_time) {
      KeyLoad answer = std::move(*pending);
      pending.reset();
      key_state = KeyState::NotCreated;
      apply(std::move(answer));
      create_key_if_needed(lock, false);
      // apply has sealed what it could with a key from the keyring; this covers a key that was
      // created just now.
      reseal();
    } else {
      log_event(LogLevel::Warn, kTarget,
                "the keychain did not answer in time for the device-bond key; asking again later",
                {{"waited", short_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(startup_key_wait))}});
      // Without a key this opens the bonds stored in hex, so those pairings work while the sealed
      // ones read as absent.
      rebuild_open();
    }
  }

  // Then, with the lock let go only around the keyring, creates a key when one is wanted and seals
  // what waits for it.
  void poll(const std::shared_ptr<Shared>& self, std::unique_lock<std::mutex>& lock, bool for_recording) {
    // An answer that is waiting is used before a new read is considered. for_recording asks for a
    // key even when nothing stored needs sealing yet.
    if (pending) {
      KeyLoad answer = std::move(*pending);
      pending.reset();
      apply(std::move(answer));
      create_key_if_needed(lock, for_recording);
      reseal();
      if (key_state == KeyState::Present)
        log_event(LogLevel::Info, kTarget, "the keychain answered; device-bond secrets are sealed again");
      return;
    }
    // Starts a read when one is due but does not wait for it; this call goes on without a key, and
    // a later poll picks up the answer.
    if (key_state == KeyState::Unavailable) {
      if (!read_in_flight && now() >= retry_at) start_background_read(self);
      return;
    }
    create_key_if_needed(lock, for_recording);
    if (reseal_retry && now() >= *reseal_retry) reseal();
  }

  // Creates and stores a new key when none exists yet and one is wanted; the keyring write runs with
  // the store unlocked. `lock` holds `mutex` on entry and on return.
  void create_key_if_needed(std::unique_lock<std::mutex>& lock, bool for_recording) {
    // A key is made just when there is something to seal, so looking up a bond in an empty store
    // does not write to the keyring.
    if (key_state != KeyState::NotCreated || !(for_recording || reseal_needed())) return;
    lock.unlock();
    // mutex is let go first and taken again afterwards. Waiting for creation_mutex with mutex held
    // could deadlock with a creator that is waiting to get mutex back.
    std::lock_guard creating(creation_mutex);
    lock.lock();
    // Another thread may have finished creating a key while this one waited; a second key would
    // overwrite the one already in use.
    if (key_state != KeyState::NotCreated) return;
    SealKey candidate{};
    if (!random_bytes(candidate.data(), candidate.size())) return;
    lock.unlock();
    std::optional<std::string> failure = key_store->store_key(candidate);
    lock.lock();
    // The state changed during the keyring write, so the candidate is dropped and the state found
    // here stands.
    if (key_state != KeyState::NotCreated) {
      wipe(candidate.data(), candidate.size());
      return;
    }
    if (failure) {
      wipe(candidate.data(), candidate.size());
      log_event(LogLevel::Warn, kTarget, "could not store the device-bond key in the keychain", {{"error", *failure}});
      report(kNotStoredReport);
      become_unavailable();
      return;
    }
    // The key is put to use after the keyring has accepted it. Sealing with it earlier could leave
    // secrets that nothing can open after a restart.
    key = candidate;
    wipe(candidate.data(), candidate.size());
    key_state = KeyState::Present;
    // Changes the document in memory; a later save writes the id to the file.
    doc.key_id = key_id_for(key);
  }
};

// ---- opening

std::expected<std::shared_ptr<DeviceBondStore>, DeviceBondError> DeviceBondStore::open(const ServiceDirs& dirs) {
  return open_with_options(dirs, {});
}

std::expected<std::shared_ptr<DeviceBondStore>, DeviceBondError> DeviceBondStore::open_with_key_store(
    const ServiceDirs& dirs, std::shared_ptr<DeviceKeyStore> key_store) {
  BondStoreOptions options;
  options.key_store = std::move(key_store);
  return open_with_options(dirs, std::move(options));
}

std::expected<std::shared_ptr<DeviceBondStore>, DeviceBondError> DeviceBondStore::open_with_options(
    const ServiceDirs& dirs, BondStoreOptions options) {
  if (auto made = dirs.create_all(); !made)
    return std::unexpected(DeviceBondError(PathsError(SystemError(made.error()))));
  const fs::path path = dirs.config / kFileName;
  std::optional<DeviceBondsDoc> doc;
  // A round that finds a malformed file, then sees something else under the lock, leaves doc empty
  // and reads again. The limit ends this when the file keeps changing.
  for (int attempt = 0; attempt < kOpenAttempts && !doc; ++attempt) {
    DocRead read = read_file(path);
    if (std::holds_alternative<DocMissing>(read)) {
      doc = DeviceBondsDoc{};
    } else if (auto* io = std::get_if<IoError>(&read)) {
      return std::unexpected(DeviceBondError(SystemError(*io)));
    } else if (auto* found = std::get_if<DeviceBondsDoc>(&read)) {
      doc = std::move(*found);
    } else {
      auto lock = lock_sibling(path);
      if (!lock) return std::unexpected(DeviceBondError(SystemError(lock.error())));
      // Another process may have replaced the file before the lock was obtained, so it is set
      // aside only if it is still malformed now.
      DocRead again = read_file(path);
      if (auto* still = std::get_if<DocMalformed>(&again)) {
        auto set_aside = set_aside_and_rebuild(path, still->error.text(), std::nullopt);
        if (!set_aside) return std::unexpected(DeviceBondError(SystemError(set_aside.error())));
        doc = DeviceBondsDoc{};
      }
    }
  }
  if (!doc)
    return std::unexpected(DeviceBondError(
        SystemError(IoError::custom(IoErrorKind::Other, path_text(path) + " kept changing while being read"))));

  auto shared = std::make_shared<Shared>();
  shared->dirs = dirs;
  shared->path = path;
  shared->key_store = options.key_store ? std::move(options.key_store) : std::make_shared<KeychainKeyStore>();
  shared->now = options.now ? std::move(options.now) : [] { return Clock::now(); };
  shared->crash_message = std::move(options.crash_message);
  shared->doc = std::move(*doc);

  shared->startup_key_wait = options.startup_key_wait;
  // With at_open the caller waits here for the keyring, up to startup_key_wait. Otherwise the wait
  // falls to the first operation that needs secrets, unless start_keyring_read has been called and
  // the answer is already in.
  if (options.first_read == FirstKeyRead::at_open) {
    std::unique_lock lock(shared->mutex);
    shared->settle_first_read(shared, lock);
  }
  return std::shared_ptr<DeviceBondStore>(new DeviceBondStore(std::move(shared)));
}

// Does not wait for a running keyring read; the reader thread holds its own reference to the
// shared state.
DeviceBondStore::~DeviceBondStore() = default;

DeviceBondsDoc DeviceBondStore::document() const {
  std::unique_lock lock(shared_->mutex);
  // Settling first matters because it can reseal bonds and set key_id; the copy then shows the
  // document after those changes.
  shared_->settle_first_read(shared_, lock);
  return shared_->doc;
}

void DeviceBondStore::start_keyring_read() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->first_read_begun) return;
  // The reader takes its answer as opening took it, so what it reports (no keyring, a key that
  // does not match) is reported when the keyring answers and not at the first bond a device asks
  // for. A keyring that does not answer by the deadline is given up on by the first operation
  // that needs the key (or by the reader once it answers late); a reader that cannot start leaves
  // it all to the first operation.
  shared_->reader_settles_first_read = true;
  shared_->begin_first_read(shared_);
}

// ---- operations

std::expected<HostIdentity, DeviceBondError> DeviceBondStore::host_identity() {
  auto& s = *shared_;
  // Needs no secret, so it does not settle the first read and is not held up by a slow keyring.
  std::lock_guard lock(s.mutex);
  if (s.doc.host_id && s.doc.host_name)
    if (auto id = install_id::Uuid::parse(*s.doc.host_id)) return HostIdentity{*id, *s.doc.host_name};
  // Reached when the id or the name is absent, or when the stored id does not parse; both are then
  // replaced together.
  auto id = install_id::Uuid::new_v4();
  if (!id) return std::unexpected(DeviceBondError(SystemError(id.error())));
  HostIdentity identity{*id, system_host_name()};
  s.doc.host_id = identity.host_id.hyphenated();
  s.doc.host_name = identity.host_name;
  SCRIVANTA_TRY(s.save_tracked());
  return identity;
}

// The pairing is put in memory before it is saved. If the save fails the caller gets the error,
// yet the new secret is already in use and a later save stores it.
std::expected<void, DeviceBondError> DeviceBondStore::record(std::string_view bond_key,
                                                             std::span<const std::uint8_t> secret,
                                                             bool refuse_existing) {
  auto& s = *shared_;
  const std::string key_text(bond_key);
  std::unique_lock lock(s.mutex);
  s.settle_first_read(shared_, lock);
  // Checked before poll, so that a pairing that will be refused does not cause a key to be
  // created.
  if (refuse_existing && s.doc.bonds.contains(key_text))
    return std::unexpected(DeviceBondError(DeviceBondError::AlreadyBonded{}));
  s.poll(shared_, lock, true);
  // The lock was let go around the keyring: look again.
  if (refuse_existing && s.doc.bonds.contains(key_text))
    return std::unexpected(DeviceBondError(DeviceBondError::AlreadyBonded{}));

  StoredBond bond;
  if (const SealKey* k = s.key_for_sealing()) {
    auto sealed = seal_secret(bond_key, secret, *k);
    // Having a key but failing to seal is an error; falling back to plain hex is kept for the case
    // without a key.
    if (!sealed) return std::unexpected(DeviceBondError(DeviceBondError::Seal{}));
    bond.secret_sealed = std::move(*sealed);
  } else {
    bond.secret_hex = protocol::hex_lower(secret);
    log_event(LogLevel::Warn, kTarget, "keychain unavailable: storing this pairing unsealed until it answers",
              {{"device_key", key_text}});
  }
  if (auto existing = s.doc.bonds.find(key_text);
      existing != s.doc.bonds.end() && existing->second.secret_sealed && !s.open.contains(key_text))
    log_event(LogLevel::Warn, kTarget,
              "a sealed device-bond pairing that could not be opened was replaced by a new one",
              {{"device_key", key_text}});
  bond.created_at = time::now_rfc3339();
  s.doc.bonds.insert_or_assign(key_text, std::move(bond));
  auto& slot = s.open[key_text];
  // Overwrites the previous secret first, because assign may move to new memory and free the old
  // bytes as they are.
  wipe(slot);
  slot.assign(secret.begin(), secret.end());
  // Seals other bonds that are still in hex if a key is present. The save below runs in any case,
  // and its result is what the caller gets.
  s.reseal();
  return s.save_tracked();
}

// Pairing again replaces the earlier bond and its secret.
std::expected<void, DeviceBondError> DeviceBondStore::record_pairing_locked(std::string_view bond_key,
                                                                            std::span<const std::uint8_t> secret) {
  return record(bond_key, secret, false);
}

// Differs from record_pairing_locked in that an existing bond is kept and the caller gets
// AlreadyBonded, even if that bond's secret cannot be opened at present.
std::expected<void, DeviceBondError> DeviceBondStore::record_pairing_locked_b(std::string_view bond_key,
                                                                              std::span<const std::uint8_t> secret) {
  return record(bond_key, secret, true);
}

// Marks a bond stale. It locks mutex itself, and a failed save is logged and not returned.
void DeviceBondStore::update_bond_locked(std::string_view bond_key, std::span<const std::uint8_t> secret) {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.settle_first_read(shared_, lock);
  const std::string key_text(bond_key);
  auto open = s.open.find(key_text);
  auto bond = s.doc.bonds.find(key_text);
  // The caller must present the secret now on record. If the device has been paired again
  // meanwhile, a late result about the old secret does not mark the new bond.
  if (open == s.open.end() || bond == s.doc.bonds.end() || !bytes_equal(open->second, secret)) return;
  if (bond->second.stale) return;
  bond->second.stale = true;
  s.persist_after_update();
}

// Records the generation proven for the current secret and clears the stale mark, under the same
// secret check as update_bond_locked.
void DeviceBondStore::update_bond_locked_b(std::string_view bond_key, std::span<const std::uint8_t> secret,
                                           std::optional<std::uint32_t> proven_generation) {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.settle_first_read(shared_, lock);
  const std::string key_text(bond_key);
  auto open = s.open.find(key_text);
  auto bond = s.doc.bonds.find(key_text);
  if (open == s.open.end() || bond == s.doc.bonds.end() || !bytes_equal(open->second, secret)) return;
  // Skips the write when nothing would change. A stale bond goes on even with an equal generation,
  // because the mark still has to be cleared.
  if (bond->second.proven_generation == proven_generation && !bond->second.stale) return;
  bond->second.proven_generation = proven_generation;
  bond->second.stale = false;
  s.persist_after_update();
}

std::optional<BondInfo> DeviceBondStore::bond_for(std::string_view bond_key) {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.settle_first_read(shared_, lock);
  // poll may let the lock go and change both maps, so the lookups have to come after it.
  s.poll(shared_, lock, false);
  const std::string key_text(bond_key);
  auto bond = s.doc.bonds.find(key_text);
  auto open = s.open.find(key_text);
  // A bond whose secret is not open reads the same as no bond at all.
  if (bond == s.doc.bonds.end() || open == s.open.end()) return std::nullopt;
  return BondInfo{open->second, bond->second.proven_generation, bond->second.stale};
}

std::expected<bool, DeviceBondError> DeviceBondStore::forget(std::string_view bond_key) {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.settle_first_read(shared_, lock);
  const std::string key_text(bond_key);
  if (auto open = s.open.find(key_text); open != s.open.end()) {
    // Erasing frees the memory without clearing it, so the secret is wiped first.
    wipe(open->second);
    s.open.erase(open);
  }
  const bool removed = s.doc.bonds.erase(key_text) > 0;
  // After a failed save the bond is gone from memory but not from the file. A repeated call finds
  // nothing to remove, yet unsaved makes it write again; it then returns false, as this call
  // removed nothing.
  if (!removed && !s.unsaved) return false;
  SCRIVANTA_TRY(s.save_tracked());
  return removed;
}

}  // namespace scrivanta::platform::device_bonds
