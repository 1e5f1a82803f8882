#pragma once
// The computer's side of the drafting devices' pairings: device-bonds.json (0600) holds one pairing
// per device serial with its secret sealed (XChaCha20-Poly1305) under a 32-byte key kept in the
// desktop keyring, plus this computer's pairing identity.
//
// Without a keyring key (no Secret Service, keyring failing, key not stored yet) new secrets are
// kept unsealed in the private file only, and sealed as soon as a key is at hand; sealed pairings
// read as absent until their key is back. Keyring calls never run while the store's lock is held:
// reads run on a detached "device-bonds-keychain" thread (at most one at a time, at most one per
// 60 s), the write of a new key runs with the store unlocked, and the first read is bounded, so a
// keyring that hangs can neither stall the service's start nor every device session. The first
// read runs at opening, or (FirstKeyRead::deferred) once start_keyring_read() is called or an
// operation first needs the key; the operations then wait for it as opening would have.
//
//   auto store = DeviceBondStore::open(dirs);
//   store.value()->record_pairing_locked(serial, secret);
//   if (auto bond = store.value()->bond_for(serial)) prove(bond->secret);

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/install_id.hpp"
#include "scrivanta/platform/stores/stored_codecs.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::platform::device_bonds {

inline constexpr std::string_view kFileName = "device-bonds.json";
inline constexpr std::string_view kKeyAccount = "device-bonds-key";
inline constexpr std::uint32_t kNewDocumentVersion = 2;
inline constexpr std::chrono::seconds kKeyringRetry{60};
// How long opening waits for the first keyring read before it goes on without the key.
inline constexpr std::chrono::seconds kStartupKeyringWait{5};
inline constexpr int kOpenAttempts = 8;

using SealKey = std::array<std::uint8_t, 32>;

struct DeviceBondsDoc {
  std::uint32_t schema_version = kNewDocumentVersion;
  std::optional<std::string> host_id;
  std::optional<std::string> host_name;
  std::optional<std::string> key_id;
  std::map<std::string, StoredBond> bonds;  // by bond key (the device serial)

  static std::expected<DeviceBondsDoc, protocol::json::Error> read_json_text(std::string_view text);
  std::string write_pretty_json() const;
  bool operator==(const DeviceBondsDoc&) const = default;
};
const protocol::json::Type& json_type(protocol::json::TypeTag<DeviceBondsDoc>);

struct DocMissing {};
struct DocMalformed {
  protocol::json::Error error;
};
using DocRead = std::variant<DeviceBondsDoc, DocMissing, DocMalformed, IoError>;
DocRead read_file(const std::filesystem::path& path);

// First 16 bytes of SHA-256(label, 0, key), as 32 lower-case hex digits.
std::string key_id_for(const SealKey& key);
// nonce (24) | ciphertext | tag (16), hex; none when no random nonce could be drawn.
std::optional<std::string> seal_secret(std::string_view bond_key, std::span<const std::uint8_t> secret,
                                       const SealKey& key);
// None when the text does not decode, is shorter than 40 bytes or fails authentication.
std::optional<std::vector<std::uint8_t>> open_secret(std::string_view bond_key, std::string_view sealed_hex,
                                                     const SealKey& key);

struct NoKey {
  bool operator==(const NoKey&) const = default;
};
// The stored key, no key, or an error text.
using KeyLoad = std::variant<SealKey, NoKey, std::string>;

class DeviceKeyStore {
 public:
  virtual ~DeviceKeyStore() = default;
  virtual KeyLoad load_key() = 0;
  // None on success, else the error text.
  virtual std::optional<std::string> store_key(const SealKey& key) = 0;
};

// The key in the keyring entry "device-bonds-key", as 64 lower-case hex digits.
class KeychainKeyStore final : public DeviceKeyStore {
 public:
  KeyLoad load_key() override;
  std::optional<std::string> store_key(const SealKey& key) override;
};

struct HostIdentity {
  install_id::Uuid host_id;
  std::string host_name;
  bool operator==(const HostIdentity&) const = default;
};

struct BondInfo {
  std::vector<std::uint8_t> secret;
  std::optional<std::uint32_t> proven_generation;
  bool stale = false;
  bool operator==(const BondInfo&) const = default;
};

// When the first keyring read runs. Deferred: opening reads only the file, so a service can
// answer its clients before the keyring (and the D-Bus session behind it) is touched.
enum class FirstKeyRead { at_open, deferred };

struct BondStoreOptions {
  std::shared_ptr<DeviceKeyStore> key_store;  // KeychainKeyStore when empty
  FirstKeyRead first_read = FirstKeyRead::at_open;
  // The monotonic clock of the retry times.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::steady_clock::duration startup_key_wait = kStartupKeyringWait;
  // Receives each keyring problem's text the first time one is reported (the crash reporter's
  // warning-level message).
  std::function<void(std::string_view)> crash_message;
};

class DeviceBondStore {
 public:
  static std::expected<std::shared_ptr<DeviceBondStore>, DeviceBondError> open(const ServiceDirs& dirs);
  static std::expected<std::shared_ptr<DeviceBondStore>, DeviceBondError> open_with_key_store(
      const ServiceDirs& dirs, std::shared_ptr<DeviceKeyStore> key_store);
  static std::expected<std::shared_ptr<DeviceBondStore>, DeviceBondError> open_with_options(const ServiceDirs& dirs,
                                                                                            BondStoreOptions options);
  ~DeviceBondStore();

  // Begins a deferred first keyring read without waiting for it; the reading thread takes its
  // answer as opening would have. Nothing once the read has begun.
  void start_keyring_read();

  // Needs no key: it never waits for the keyring.
  std::expected<HostIdentity, DeviceBondError> host_identity();
  // Replaces any pairing for the key.
  std::expected<void, DeviceBondError> record_pairing_locked(std::string_view bond_key,
                                                             std::span<const std::uint8_t> secret);
  // AlreadyBonded when a pairing for the key exists, readable or not.
  std::expected<void, DeviceBondError> record_pairing_locked_b(std::string_view bond_key,
                                                               std::span<const std::uint8_t> secret);
  // The device refused the proof made with `secret`.
  void update_bond_locked(std::string_view bond_key, std::span<const std::uint8_t> secret);
  // The device accepted the proof made with `secret`.
  void update_bond_locked_b(std::string_view bond_key, std::span<const std::uint8_t> secret,
                            std::optional<std::uint32_t> proven_generation);
  std::optional<BondInfo> bond_for(std::string_view bond_key);
  std::expected<bool, DeviceBondError> forget(std::string_view bond_key);

  // For tests and diagnostics: the document as it stands in memory.
  DeviceBondsDoc document() const;

  struct Shared;

 private:
  explicit DeviceBondStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::expected<void, DeviceBondError> record(std::string_view bond_key, std::span<const std::uint8_t> secret,
                                              bool refuse_existing);
  std::shared_ptr<Shared> shared_;
};

}  // namespace scrivanta::platform::device_bonds
