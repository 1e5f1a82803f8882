// The device-bond store with a real Secret Service (gnome-keyring-daemon on a private session bus)
// and with none at all; sealed blobs opened by an independent implementation (PyNaCl).

#include "scrivanta/platform/stores/device_bonds.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "log_capture.hpp"
#include "scrivanta/platform/os/keyring.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/testing/dbus_session.hpp"
#include "scrivanta/testing/keyring_daemon.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::device_bonds {
namespace {

namespace fs = std::filesystem;
using testing::PrivateKeyring;
using testing::PrivateSessionBus;
using testing::TempDir;

// Contains a zero byte in the middle, so code that handled the secret as a C string would cut it
// short and fail the comparisons.
const std::vector<std::uint8_t> kSecret = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

ServiceDirs dirs_in(const TempDir& d) { return {d.path() / "config", d.path() / "cache", d.path() / "logs"}; }

// The script is placed between single quotes for the shell, so it must not contain a single quote
// itself. Error output is merged into the result, which makes a Python traceback appear in the
// failed comparison. If the process cannot be started the result is empty.
std::string run_python(const std::string& script) {
  std::string command = "/usr/bin/python3 -c '" + script + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buf;
  while (p && std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

// Gives each test its own keyring, started before the test body and released with the fixture, so
// entries written by one test cannot reach the next. If the start fails, the assertion in SetUp
// keeps the body from running.
class WithKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    keyring_ = PrivateKeyring::start(&why);
    ASSERT_TRUE(keyring_) << why;
  }
  std::unique_ptr<PrivateKeyring> keyring_;
};

TEST_F(WithKeyring, PairingsAreSealedUnderAKeyTheKeyringKeepsAndAnotherImplementationOpensThem) {
  TempDir home;
  {
    // The inner scope releases the store before the file and the keyring are examined, so the
    // checks depend on what was saved and not on what the store still holds in memory.
    auto store = DeviceBondStore::open(dirs_in(home));
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_TRUE((*store)->record_pairing_locked("SN-0042", kSecret));
  }
  auto key_hex = get_secret(kKeyAccount);
  ASSERT_TRUE(key_hex) << "the new key is in the keyring";
  // 64 hex digits are the 32 bytes of the sealing key.
  EXPECT_EQ(key_hex->size(), 64u);
  auto doc = std::get<DeviceBondsDoc>(read_file(dirs_in(home).config / kFileName));
  const StoredBond& bond = doc.bonds.at("SN-0042");
  ASSERT_TRUE(bond.secret_sealed);
  EXPECT_FALSE(bond.secret_hex);

  // PyNaCl opens the blob: nonce (24 bytes), then ciphertext and tag, the serial as associated data.
  const std::string script =
      "import nacl.bindings as b\n"
      "blob = bytes.fromhex(\"" +
      *bond.secret_sealed +
      "\")\n"
      "key = bytes.fromhex(\"" +
      *key_hex +
      "\")\n"
      "print(b.crypto_aead_xchacha20poly1305_ietf_decrypt(blob[24:], b\"SN-0042\", blob[:24], key).hex())\n";
  EXPECT_EQ(run_python(script), protocol::hex_lower(std::span<const std::uint8_t>(kSecret)));

  // And this store opens what PyNaCl seals.
  const std::string seal =
      "import nacl.bindings as b, os\n"
      "nonce = os.urandom(24)\n"
      "key = bytes.fromhex(\"" +
      *key_hex +
      "\")\n"
      "print((nonce + b.crypto_aead_xchacha20poly1305_ietf_encrypt(bytes([7,7,7]), b\"SN-0043\", nonce, key)).hex())\n";
  std::string sealed = run_python(seal);
  auto key_bytes = protocol::hex_decode(*key_hex);
  SealKey key;
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  EXPECT_EQ(open_secret("SN-0043", sealed, key), (std::vector<std::uint8_t>{7, 7, 7}));
  // The same blob and key fail under another serial. Sealed text copied from one device's entry to
  // another's therefore does not open.
  EXPECT_FALSE(open_secret("SN-0042", sealed, key));

  // A later start reads the key back from the keyring.
  auto again = DeviceBondStore::open(dirs_in(home));
  ASSERT_TRUE(again);
  auto info = (*again)->bond_for("SN-0042");
  ASSERT_TRUE(info);
  // The new store was given no key by the test, so the secret can come back only if the key was
  // read from the keyring again.
  EXPECT_EQ(info->secret, kSecret);
}

// load_key has three answers: a key, NoKey when there is no entry, and a text when something is
// wrong. A damaged entry must give the text; if it looked like NoKey, a new key could be made
// while pairings sealed under the old one still exist.
TEST_F(WithKeyring, AMalformedKeyringEntryIsAKeyringProblem) {
  TempDir home;
  KeychainKeyStore keys;
  for (std::string bad : {std::string(63, 'a'), std::string("not hex at all")}) {
    ASSERT_TRUE(set_secret(kKeyAccount, bad));
    auto loaded = keys.load_key();
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
    EXPECT_EQ(std::get<std::string>(loaded), "the stored bond key is malformed");
  }
  ASSERT_TRUE(set_secret(kKeyAccount, "  " + std::string(64, 'A') + "\n"));
  auto loaded = keys.load_key();
  ASSERT_TRUE(std::holds_alternative<SealKey>(loaded)) << "white space trimmed, either case";
  EXPECT_EQ(std::get<SealKey>(loaded)[0], 0xaa);
  ASSERT_TRUE(delete_secret(kKeyAccount));
  EXPECT_TRUE(std::holds_alternative<NoKey>(keys.load_key()));
}

TEST(WithoutProvider, PairingsAreKeptUnsealedInThePrivateFile) {
  TempDir dir;
  std::string why;
  auto bus = PrivateSessionBus::start(dir.path(), &why);  // a bus with no Secret Service on it
  ASSERT_TRUE(bus) << why;
  TempDir home;
  // Must exist before the store is opened, because the keyring problem checked below is logged
  // from then on.
  test::LogCapture logs;
  auto store = DeviceBondStore::open(dirs_in(home));
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE((*store)->record_pairing_locked("SN-1", kSecret));
  auto doc = std::get<DeviceBondsDoc>(read_file(dirs_in(home).config / kFileName));
  EXPECT_EQ(doc.bonds.at("SN-1").secret_hex, protocol::hex_lower(std::span<const std::uint8_t>(kSecret)));
  // No key id is written, since nothing in this file was sealed.
  EXPECT_FALSE(doc.key_id);
  std::string keyring_error;
  for (const auto& e : logs.events())
    if (e.message == "keychain unavailable for the device-bond key") keyring_error = e.field("error");
  EXPECT_EQ(keyring_error, "no keychain in this session (no Secret Service provider)");
  EXPECT_EQ((*store)->bond_for("SN-1")->secret, kSecret);
}

}  // namespace
}  // namespace scrivanta::platform::device_bonds
