// The device-bond store against a key store the test controls: unsealed fallback and resealing,
// key mismatches, the document's rules, and keyring calls that never run under the store's lock.

#include "scrivanta/platform/stores/device_bonds.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "log_capture.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::device_bonds {
namespace {

namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using namespace std::chrono_literals;

// A key store whose answers the test chooses: a key, no key, an error, or no answer until
// released. The store under test may call it from a background thread, so its state is guarded by
// one mutex.
class FakeKeyStore final : public DeviceKeyStore {
 public:
  KeyLoad load_key() override {
    std::unique_lock lock(mutex);
    // Counted before the wait, so a test can see that a read has begun while it is still being
    // held.
    ++loads;
    changed.wait(lock, [&] { return !hold_loads; });
    // An error wins over a key that is present, so a keyring can go away and come back without
    // losing its key.
    if (error) return *error;
    if (!key) return NoKey{};
    return *key;
  }
  std::optional<std::string> store_key(const SealKey& k) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      // The hook is copied under the lock and run after it is released. A hook may start a lookup
      // that calls load_key on this object, which would wait forever if the mutex were still held.
      hook = during_store;
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    if (error) return *error;
    key = k;
    ++stores;
    return std::nullopt;
  }
  // Changes the state under the lock and then wakes held reads, so clearing hold_loads takes
  // effect at once. The function must touch the fields directly; calling set or load_key from
  // inside it would lock the same mutex twice.
  void set(std::function<void(FakeKeyStore&)> f) {
    std::lock_guard lock(mutex);
    f(*this);
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  // Empty stands for a keyring that works but has no entry yet.
  std::optional<SealKey> key;
  std::optional<std::string> error;
  bool hold_loads = false;
  int loads = 0, stores = 0;
  std::function<void()> during_store;
};

const std::vector<std::uint8_t> kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class BondsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from dir, as file is built from dirs. Members are initialised in the order they are
  // declared, so these three must keep their order.
  ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "logs"};
  fs::path file = dirs.config / kFileName;
  std::shared_ptr<FakeKeyStore> keys = std::make_shared<FakeKeyStore>();
  // The store's clock, which moves only when a test adds to it. The wait for the first keyring
  // answer still runs in real time: the tests with a 20 ms wait get past it while this value
  // stands still.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1h);
  std::vector<std::string> crash_messages;

  // Opens a store on the fixture's directory, key store and clock. Calling it again acts as a
  // restart that sees the same file and keyring. The callbacks capture the fixture, so a store
  // must not outlive it. A failed opening is recorded and gives a null pointer.
  std::shared_ptr<DeviceBondStore> open(FirstKeyRead first_read = FirstKeyRead::at_open,
                                        std::chrono::steady_clock::duration startup_key_wait = 10s) {
    BondStoreOptions o;
    o.key_store = keys;
    o.first_read = first_read;
    o.now = [this] { return now; };
    o.startup_key_wait = startup_key_wait;
    o.crash_message = [this](std::string_view t) { crash_messages.emplace_back(t); };
    auto s = DeviceBondStore::open_with_options(dirs, std::move(o));
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : nullptr;
  }
  // Replaces the whole file, making its directory first, since some tests write before any store
  // has run.
  void write(std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  int loads() {
    std::lock_guard l(keys->mutex);
    return keys->loads;
  }
  // Polls (as a session would) until the background read's answer has been applied.
  void poll_until_answered(DeviceBondStore& s, int loads_before) {
    // First waits until a new read has been counted. That shows the read has begun, not that its
    // answer has reached the store.
    while (true) {
      {
        std::lock_guard l(keys->mutex);
        if (keys->loads > loads_before) break;
      }
      std::this_thread::yield();
    }
    // The store takes up a background answer during its own operations, so a lookup is repeated,
    // up to 10000 times with 1 ms between. A key id marks the end, so this suits cases where the
    // answer leads to sealing. Running out of tries is not reported here; callers check the
    // document.
    for (int i = 0; i < 10000 && !s.document().key_id; ++i) {
      (void)s.bond_for("probe");
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST_F(BondsTest, AMissingFileStartsEmptyAndTheHostIdentityIsMadeOnce) {
  auto s = open();
  EXPECT_FALSE(s->bond_for("SER1"));
  EXPECT_FALSE(fs::exists(file)) << "nothing is written until something changes";
  auto id = s->host_identity();
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->host_name.empty());
  auto doc = read_file(file);
  auto* d = std::get_if<DeviceBondsDoc>(&doc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->schema_version, 2u);
  EXPECT_EQ(d->host_id, id->host_id.hyphenated());
  EXPECT_TRUE(d->bonds.empty());
  EXPECT_NE(file_text(file).find("\"bonds\": {}"), std::string::npos);
  struct stat st {};
  ::stat(file.c_str(), &st);
  // Readable and writable by the owner alone, which matters because secrets may be in this file
  // unsealed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call must return the stored identity and not generate another.
  EXPECT_EQ(*s->host_identity(), *id);
}

TEST_F(BondsTest, DocumentRules) {
  write(R"({"bonds": {}})");
  auto s = open();
  // The unusable file is renamed, not deleted, and the store starts empty, so its contents can
  // still be recovered.
  EXPECT_TRUE(fs::exists(file.string() + ".malformed")) << "a file without schema_version is set aside";
  EXPECT_TRUE(s->document().bonds.empty());

  write(
      R"({"schema_version": 2, "extra_top": 1, "bonds": {"A": {"secret_hex": "0102", "stale": false, "future": 42}}})");
  s = open();
  ASSERT_TRUE(s->bond_for("A"));
  EXPECT_EQ(s->bond_for("A")->secret, (std::vector<std::uint8_t>{1, 2}));
  // Forces a save, so the checks below show what survives reading and writing again.
  ASSERT_TRUE(s->record_pairing_locked("B", kSecret));
  const std::string text = file_text(file);
  EXPECT_NE(text.find("\"future\": 42"), std::string::npos) << "a bond's unknown member survives: " << text;
  // Members this build does not know are written after the ones it does.
  EXPECT_GT(text.find("\"future\""), text.find("\"stale\""));
  EXPECT_EQ(text.find("extra_top"), std::string::npos) << "an unknown top-level member does not";

  // A newer build's file is never saved over: this build would drop its unknown top level.
  const std::string newer = R"({"schema_version": 3, "extra_top": 1, "bonds": {}})";
  write(newer);
  s = open();
  // Recording has to fail and leave the file byte for byte as it was; accepting the pairing in
  // memory only would lose it at the next start.
  EXPECT_FALSE(s->record_pairing_locked("B", kSecret));
  EXPECT_EQ(file_text(file), newer);

  // The array form of the top level reads like the object.
  write(R"([2, null, null, null, {"C": {"secret_hex": "AbCd"}}])");
  s = open();
  ASSERT_TRUE(s->bond_for("C"));
  // Hex digits are accepted in either case: "AbCd" gives the bytes ab and cd.
  EXPECT_EQ(s->bond_for("C")->secret, (std::vector<std::uint8_t>{0xab, 0xcd}));
}

TEST_F(BondsTest, WithAKeyPairingsAreSealedAndReadBack) {
  auto s = open();
  ASSERT_TRUE(s->record_pairing_locked("SER1", kSecret));
  EXPECT_EQ(keys->stores, 1) << "the first key is created on first need";
  auto doc = s->document();
  ASSERT_TRUE(doc.key_id);
  // The document names its key by an id derived from it, which lets a later start notice that the
  // keyring holds a different key.
  EXPECT_EQ(*doc.key_id, key_id_for(*keys->key));
  const auto& bond = doc.bonds.at("SER1");
  ASSERT_TRUE(bond.secret_sealed);
  EXPECT_FALSE(bond.secret_hex);
  // The blob is a 24-byte nonce, the 16-byte secret and a 16-byte tag: 56 bytes, written as 112
  // hex digits.
  EXPECT_EQ(bond.secret_sealed->size(), 2 * (24 + kSecret.size() + 16));
  EXPECT_EQ(file_text(file).find(protocol::hex_lower(std::span<const std::uint8_t>(kSecret))), std::string::npos)
      << "the secret is not in the file in the clear";

  auto reopened = open();
  auto info = reopened->bond_for("SER1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->secret, kSecret);
  EXPECT_FALSE(info->stale);
  EXPECT_FALSE(open_secret("SER2", *bond.secret_sealed, *keys->key)) << "the bond key is the associated data";
}

// A missing keyring must not cost the user a pairing. The secret is kept in the clear for the time
// being, and is sealed and removed from the file's clear text when the keyring answers.
TEST_F(BondsTest, WithoutAKeyringPairingsStayUnsealedAndAreSealedOnceItAnswers) {
  test::LogCapture logs;
  keys->set([](FakeKeyStore& k) { k.error = "no keychain in this session (no Secret Service provider)"; });
  auto s = open();
  ASSERT_TRUE(s->record_pairing_locked("SER1", kSecret));
  auto doc = s->document();
  EXPECT_TRUE(doc.bonds.at("SER1").secret_hex);
  EXPECT_FALSE(doc.key_id);
  EXPECT_EQ(crash_messages, (std::vector<std::string>{
                                "the keychain is unavailable for the device-bond key; pairings are stored unsealed or "
                                "read as absent until it answers"}));
  EXPECT_EQ(s->bond_for("SER1")->secret, kSecret);

  // The keyring comes back; nothing is asked before 60 seconds have passed.
  keys->set([](FakeKeyStore& k) { k.error.reset(); });
  int loads = keys->loads;
  // With the clock at 59 seconds since the failed read a lookup must not ask again. One more
  // second reaches the 60-second limit, and the next lookup starts a background read.
  now += 59s;
  (void)s->bond_for("SER1");
  EXPECT_EQ(keys->loads, loads);
  now += 1s;
  (void)s->bond_for("SER1");
  poll_until_answered(*s, loads);
  doc = s->document();
  ASSERT_TRUE(doc.key_id);
  EXPECT_TRUE(doc.bonds.at("SER1").secret_sealed);
  EXPECT_FALSE(doc.bonds.at("SER1").secret_hex);
  // The sealed form has to be on disk as well, or the clear secret would still be in the file
  // after a restart.
  EXPECT_EQ(std::get<DeviceBondsDoc>(read_file(file)), doc);
  bool answered_logged = false, unsealed_logged = false;
  for (const auto& e : logs.events()) {
    answered_logged |= e.message == "the keychain answered; device-bond secrets are sealed again";
    unsealed_logged |= e.message == "keychain unavailable: storing this pairing unsealed until it answers";
  }
  EXPECT_TRUE(answered_logged);
  EXPECT_TRUE(unsealed_logged);
  EXPECT_EQ(s->bond_for("SER1")->secret, kSecret);
  EXPECT_EQ(crash_messages.size(), 1u) << "only the first problem goes to the crash reporter";
}

TEST_F(BondsTest, AnotherKeyMakesSealedPairingsAbsentAndAReplacementIsLogged) {
  {
    auto s = open();
    ASSERT_TRUE(s->record_pairing_locked("SER1", kSecret));
  }
  // Flipping one byte gives a valid key that is simply not the one the pairing was sealed under.
  keys->set([](FakeKeyStore& k) { (*k.key)[0] ^= 0xff; });
  test::LogCapture logs;
  auto s = open();
  EXPECT_FALSE(s->bond_for("SER1"));
  // This variant refuses to replace a pairing, and it does so even though the lookup above reads
  // the entry as absent. The sealed entry may open again if its key comes back.
  auto refused = s->record_pairing_locked_b("SER1", kSecret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "this computer already holds a pairing for that device");
  // This variant replaces what is there. The old sealed secret is lost with it, which is why a log
  // entry is expected.
  ASSERT_TRUE(s->record_pairing_locked("SER1", std::vector<std::uint8_t>{9, 9}));
  EXPECT_TRUE(s->document().bonds.at("SER1").secret_hex) << "stored unsealed while the right key is away";
  int replaced = 0, mismatch = 0;
  for (const auto& e : logs.events()) {
    replaced += e.message == "a sealed device-bond pairing that could not be opened was replaced by a new one";
    mismatch += e.message ==
                "the keychain's device-bond key is not the one these pairings were sealed under; they read as absent "
                "until that key is back";
  }
  EXPECT_EQ(replaced, 1);
  // Several operations met the wrong key, yet the warning appears once per opened store.
  EXPECT_EQ(mismatch, 1);
}

// The two update methods record the outcome of a proof. The one with the _b suffix notes success:
// it stores the generation and clears stale. The other notes a refusal and sets stale. Both act
// only if the secret passed in is the stored one, so a late result for an old pairing cannot mark
// a newer one.
TEST_F(BondsTest, RecordingProofsAndForgetting) {
  auto s = open();
  ASSERT_TRUE(s->record_pairing_locked("SER1", kSecret));
  s->update_bond_locked_b("SER1", kSecret, 7);
  EXPECT_EQ(s->bond_for("SER1")->proven_generation, 7u);
  // Kept to show that repeating an update with the same values leaves the file alone.
  const std::string before = file_text(file);
  s->update_bond_locked_b("SER1", kSecret, 7);
  EXPECT_EQ(file_text(file), before) << "no change, no write";
  s->update_bond_locked("SER1", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(s->bond_for("SER1")->stale) << "another secret changes nothing";
  s->update_bond_locked("SER1", kSecret);
  EXPECT_TRUE(s->bond_for("SER1")->stale);
  // A success without a generation clears the earlier 7 as well as the stale mark; the old number
  // is not carried over.
  s->update_bond_locked_b("SER1", kSecret, std::nullopt);
  EXPECT_FALSE(s->bond_for("SER1")->stale);
  EXPECT_FALSE(s->bond_for("SER1")->proven_generation);

  // Pairing again starts afresh, so the proof state of the previous pairing must not be inherited.
  ASSERT_TRUE(s->record_pairing_locked("SER1", kSecret));
  auto b = s->document().bonds.at("SER1");
  EXPECT_FALSE(b.proven_generation);
  EXPECT_FALSE(b.stale);
  ASSERT_TRUE(b.created_at);

  // The answer tells whether there was anything to forget; an unknown device is not an error.
  EXPECT_EQ(s->forget("NONE"), false);
  EXPECT_EQ(s->forget("SER1"), true);
  EXPECT_FALSE(s->bond_for("SER1"));
  EXPECT_TRUE(std::get<DeviceBondsDoc>(read_file(file)).bonds.empty());
}

TEST_F(BondsTest, AHangingKeyringHoldsUpNeitherOpeningNorTheStore) {
  keys->set([](FakeKeyStore& k) { k.hold_loads = true; });
  BondStoreOptions o;
  o.key_store = keys;
  o.now = [this] { return now; };
  // Short, so that opening gives up on the held read quickly.
  o.startup_key_wait = 20ms;
  auto s = DeviceBondStore::open_with_options(dirs, std::move(o));
  ASSERT_TRUE(s) << "opening went on without the keyring";
  ASSERT_TRUE((*s)->record_pairing_locked("SER1", kSecret));
  EXPECT_TRUE((*s)->document().bonds.at("SER1").secret_hex);
  keys->set([](FakeKeyStore& k) { k.hold_loads = false; });
  // The read begun at opening is the one being waited for, so a count above 0 is enough.
  poll_until_answered(**s, 0);
  (void)(*s)->bond_for("SER1");
  EXPECT_TRUE((*s)->document().bonds.at("SER1").secret_sealed) << "sealed once the late answer came";

  // Storing a new key runs with the store unlocked: another session's lookup completes meanwhile.
  fs::remove(file);
  auto keys2 = std::make_shared<FakeKeyStore>();
  std::promise<void> looked_up;
  auto store2 = DeviceBondStore::open_with_key_store(dirs, keys2);
  ASSERT_TRUE(store2);
  // Installed after opening, since the hook uses the opened store. It runs inside store_key, at
  // the moment the first pairing makes the store save its new key.
  keys2->set([&](FakeKeyStore& k) {
    k.during_store = [&] {
      // The lookup needs a thread of its own: it must get through while the recording thread is
      // still inside the keyring call. If the store kept its lock during that call, the 30 seconds
      // would run out.
      auto other = std::async(std::launch::async, [&] { (void)(*store2)->bond_for("OTHER"); });
      ASSERT_EQ(other.wait_for(30s), std::future_status::ready) << "the lookup waited for the keyring write";
    };
  });
  ASSERT_TRUE((*store2)->record_pairing_locked("SER2", kSecret));
  EXPECT_TRUE((*store2)->document().bonds.at("SER2").secret_sealed);
}

// A store whose first keyring read is deferred reads only its file at opening. Every operation
// that needs the key takes the first read first (beginning it when nobody has), so it answers
// as a store that read the key at opening does; the host identity needs no key and waits for none.
TEST_F(BondsTest, ADeferredFirstReadIsTakenBeforeEveryOperationThatNeedsTheKey) {
  {
    auto s = open();
    ASSERT_TRUE(s->record_pairing_locked("SER1", kSecret));
  }
  // Every case starts from this saved text, because several of them change or remove the pairing.
  const std::string sealed = file_text(file);
  // An operation is reduced to a short text, so that the results of two stores can be compared
  // whatever type the operation returns.
  struct Case {
    const char* name;
    std::function<std::string(DeviceBondStore&)> run;
  };
  const Case cases[] = {
      {"a bond read",
       [](DeviceBondStore& s) {
         auto bond = s.bond_for("SER1");
         return bond ? protocol::hex_lower(std::span<const std::uint8_t>(bond->secret)) : std::string("absent");
       }},
      {"a pairing that refuses an existing one",
       [](DeviceBondStore& s) {
         auto recorded = s.record_pairing_locked_b("SER1", kSecret);
         return recorded ? std::string("recorded") : recorded.error().display();
       }},
      {"a new pairing, sealed under the stored key",
       [this](DeviceBondStore& s) {
         // Looks in the file, so "sealed" means that the saved entry is sealed. Without the first
         // read the store would have no key here and would save the secret in the clear.
         if (!s.record_pairing_locked("SER2", kSecret)) return std::string("failed");
         const auto bond = std::get<DeviceBondsDoc>(read_file(file)).bonds.at("SER2");
         return std::string(bond.secret_sealed ? "sealed" : "unsealed");
       }},
      {"an accepted proof",
       [](DeviceBondStore& s) {
         s.update_bond_locked_b("SER1", kSecret, 3);
         return std::to_string(s.document().bonds.at("SER1").proven_generation.value_or(0));
       }},
      {"a refused proof",
       [](DeviceBondStore& s) {
         s.update_bond_locked("SER1", kSecret);
         return std::string(s.document().bonds.at("SER1").stale ? "stale" : "fresh");
       }},
      {"forgetting",
       [](DeviceBondStore& s) { return std::string(s.forget("SER1").value_or(false) ? "gone" : "kept"); }},
      {"the document", [](DeviceBondStore& s) { return s.document().key_id.value_or("no key id"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(sealed);
    const int before = loads();
    auto deferred = open(FirstKeyRead::deferred);
    ASSERT_TRUE(deferred->host_identity());
    EXPECT_EQ(loads(), before) << "opening and the host identity leave the keyring alone";
    const std::string early = c.run(*deferred);
    // Exactly one more read: the operation began the deferred read itself and did not ask twice.
    EXPECT_EQ(loads(), before + 1);
    // The first store is released before the file is put back, so it cannot write over the text
    // the second store is about to read.
    deferred.reset();
    write(sealed);
    // The same operation on a store that read its key at opening is the reference. The text itself
    // is not checked, only that both agree.
    EXPECT_EQ(early, c.run(*open()));
  }
}

// Beginning the deferred read does not wait for the keyring; an operation waits for the first
// answer until the read's deadline and then goes on without the key, which a later read brings.
TEST_F(BondsTest, TheDeferredReadBeginsWithoutWaitingAndAHangingKeyringHoldsUpOnlyUntilItsDeadline) {
  {
    auto s = open();
    ASSERT_TRUE(s->record_pairing_locked("SER1", kSecret));
  }
  keys->set([](FakeKeyStore& k) { k.hold_loads = true; });
  const int before = loads();
  auto s = open(FirstKeyRead::deferred);
  // Run on another thread so that a call that blocks is seen as a time-out instead of stopping the
  // test here.
  auto begun = std::async(std::launch::async, [&] { s->start_keyring_read(); });
  ASSERT_EQ(begun.wait_for(30s), std::future_status::ready) << "beginning the read waited for the keyring";
  while (loads() == before) std::this_thread::yield();
  // A second call while the first read is held must join it and not start another; the count
  // checked below would show 2 otherwise.
  s->start_keyring_read();
  keys->set([](FakeKeyStore& k) { k.hold_loads = false; });
  ASSERT_TRUE(s->bond_for("SER1"));
  EXPECT_EQ(s->bond_for("SER1")->secret, kSecret);
  EXPECT_EQ(loads(), before + 1) << "one first read, however often it is begun";

  keys->set([](FakeKeyStore& k) { k.hold_loads = true; });
  test::LogCapture logs;
  // With the keyring still held, the lookup below can wait no longer than these 20 ms and must
  // then answer without a key.
  auto hanging = open(FirstKeyRead::deferred, 20ms);
  hanging->start_keyring_read();
  EXPECT_FALSE(hanging->bond_for("SER1")) << "absent while the keyring has not answered";
  int late = 0;
  for (const auto& e : logs.events())
    late += e.message == "the keychain did not answer in time for the device-bond key; asking again later";
  EXPECT_EQ(late, 1);
  keys->set([](FakeKeyStore& k) { k.hold_loads = false; });
  std::optional<BondInfo> bond;
  // The late answer comes from another thread, so the lookup is repeated, with a limit of 10000
  // tries 1 ms apart.
  for (int i = 0; i < 10000 && !bond; ++i) {
    bond = hanging->bond_for("SER1");
    if (!bond) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(bond) << "the late answer opened the pairing";
  EXPECT_EQ(bond->secret, kSecret);

  // With no operation waiting, an answer after the deadline is given up on by the reader itself,
  // once, and kept for the next operation, which opens the pairing with it.
  keys->set([](FakeKeyStore& k) { k.hold_loads = true; });
  auto unwaited = open(FirstKeyRead::deferred, 20ms);
  // Taken before the read is begun, so the loop below can tell when the reader has reached the
  // keyring.
  const int loads_before_late = loads();
  unwaited->start_keyring_read();
  while (loads() == loads_before_late) std::this_thread::yield();
  std::this_thread::sleep_for(40ms);  // past the deadline, which began before the read
  keys->set([](FakeKeyStore& k) { k.hold_loads = false; });
  const auto late_warnings = [&] {
    return logs.count("the keychain did not answer in time for the device-bond key; asking again later");
  };
  // The log holds one warning from the store above and now a second from this one, though no
  // operation was waiting on it.
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return late_warnings() == 2; }));
  bond = unwaited->bond_for("SER1");
  ASSERT_TRUE(bond) << "the next operation took the late answer";
  EXPECT_EQ(bond->secret, kSecret);
  // Still 2: taking up the late answer must not report the same delay again.
  EXPECT_EQ(late_warnings(), 2u);

  // Without any operation, the answer is taken once the read is begun: a keyring that is not
  // there is reported then, as opening reported it.
  keys->set([](FakeKeyStore& k) { k.error = "no keychain in this session (no Secret Service provider)"; });
  auto unavailable = open(FirstKeyRead::deferred);
  // Opening alone has not asked the keyring, so there is nothing to report yet.
  EXPECT_EQ(logs.count("keychain unavailable for the device-bond key"), 0u);
  unavailable->start_keyring_read();
  EXPECT_TRUE(
      scrivanta::testing::eventually([&] { return logs.count("keychain unavailable for the device-bond key") == 1; }));
  (void)unavailable->document();  // the store's lock: the answer's reports are done
  // The fixture collects messages from all stores of this test, so a total of 1 also shows that
  // the earlier late answers went to the log and not to the crash reporter.
  EXPECT_EQ(crash_messages.size(), 1u);
}

TEST(KeyId, IsTheFirstHalfOfALabelledDigest) {
  SealKey key{};
  std::string id = key_id_for(key);
  EXPECT_EQ(id.size(), 32u);
  SealKey other{};
  // Differs from the first key in its last byte alone, so an id made from just the beginning of
  // the key would fail here.
  other[31] = 1;
  EXPECT_NE(key_id_for(other), id);
}

}  // namespace
}  // namespace scrivanta::platform::device_bonds
