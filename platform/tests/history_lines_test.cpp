/*
 * Exercises the reading and writing of history text that holds one JSON entry per line. Tables of
 * in-memory text go straight to the parsers, each row expecting either the timestamps read or the
 * exact wording of the refusal. Tests on the fixture put real bytes on disk first and read them by
 * path, which reaches the outcomes that depend on the file system. The write tests go the other
 * way: they compare the produced text byte for byte, and parse entries back to the value they came
 * from. For the strict reader, a broken line is forgiven only when it is last and lacks its line
 * feed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace {

using namespace scrivanta::platform;
using namespace scrivanta::platform::history;
namespace fs = std::filesystem;

// Builds a well-formed entry without a line feed, so that each row decides how its lines end. With
// a one-digit timestamp and the default kind it is 104 bytes long, a length that the error columns
// below depend on.
std::string line(std::uint64_t ts, const std::string& kind = "pre-update") {
  return R"({"timestamp_ms":)" + std::to_string(ts) + R"(,"kind":")" + kind +
         R"(","summary":"before firmware update","payload":{"device_id":"kb-1"}})";
}

// A line cut short by an interrupted append.
const std::string kTorn = R"({"timestamp_ms":3,"kind":"pre-upd)";

// A row with an empty error must parse, and only then are its timestamps compared; a row with an
// error leaves them empty.
struct Case {
  std::string name;
  std::string text;
  std::vector<std::uint64_t> timestamps;  // the entries read, when it reads
  std::string error;                      // else the Malformed text after the path
};

TEST(HistoryRead, Table) {
  // The path is never opened: the parser takes the text itself and uses the path only to name the
  // file in its error.
  const fs::path path = "/x/history/backup.jsonl";
  const std::vector<Case> cases = {
      {"empty file", "", {}, ""},
      {"only blank lines", "\n  \n\t\r\n", {}, ""},
      {"trailing newline", line(1) + "\n" + line(2) + "\n", {1, 2}, ""},
      {"no trailing newline", line(1) + "\n" + line(2), {1, 2}, ""},
      {"carriage returns", line(1) + "\r\n" + line(2) + "\r\n", {1, 2}, ""},
      {"blank lines between", "\n" + line(1) + "\n\n   \n" + line(2) + "\n", {1, 2}, ""},
      {"white space around the object", "  " + line(1) + "  \n", {1}, ""},
      {"torn last line is forgiven", line(1) + "\n" + line(2) + "\n" + kTorn, {1, 2}, ""},
      {"torn only line is forgiven", kTorn, {}, ""},
      {"torn last line followed by a newline is refused",
       line(1) + "\n" + kTorn + "\n",
       {},
       "EOF while parsing a string at line 1 column 33"},
      {"torn middle line is refused",
       line(1) + "\n" + kTorn + "\n" + line(2) + "\n",
       {},
       "EOF while parsing a string at line 1 column 33"},
      {"torn middle line without final newline is refused",
       line(1) + "\n" + kTorn + "\n" + line(2),
       {},
       "EOF while parsing a string at line 1 column 33"},
      {"bad line before blank last lines is refused",
       line(1) + "\n" + kTorn + "\n  ",
       {},
       "EOF while parsing a string at line 1 column 33"},
      {"two objects on one line", line(1) + " " + line(2) + "\n", {}, "trailing characters at line 1 column 106"},
      {"array form",
       R"([7,"manual","s",{"device_id":"kb-1"}])"
       "\n",
       {7},
       ""},
      {"extra member",
       R"({"timestamp_ms":8,"kind":"k","summary":"s","payload":{"device_id":"d"},"note":[1]})"
       "\n",
       {8},
       ""},
      {"missing payload",
       R"({"timestamp_ms":8,"kind":"k","summary":"s"})"
       "\n",
       {},
       "missing field `payload` at line 1 column 43"},
      {"payload without device_id",
       R"({"timestamp_ms":8,"kind":"k","summary":"s","payload":{}})"
       "\n",
       {},
       "missing field `device_id` at line 1 column 55"},
      {"repeated kind",
       R"({"timestamp_ms":8,"kind":"k","kind":"k","summary":"s","payload":{"device_id":"d"}})"
       "\n",
       {},
       "duplicate field `kind` at line 1 column 35"},
      {"negative timestamp",
       R"({"timestamp_ms":-1,"kind":"k","summary":"s","payload":{"device_id":"d"}})"
       "\n",
       {},
       "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"fractional timestamp",
       R"({"timestamp_ms":1.5,"kind":"k","summary":"s","payload":{"device_id":"d"}})"
       "\n",
       {},
       "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {"a line that is not an object",
       "42\n",
       {},
       "invalid type: integer `42`, expected struct HistoryEntry at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_entries(c.text, path);
    // The parse result is asserted before it is dereferenced, and the error's text is printed if a
    // row that should read is refused.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      std::vector<std::uint64_t> got;
      for (const auto& e : *r) got.push_back(e.timestamp_ms);
      EXPECT_EQ(got, c.timestamps);
    } else {
      ASSERT_FALSE(r);
      // The kind of error is checked besides its text, because callers can tell a malformed file
      // from an unreadable one by the variant alone.
      ASSERT_TRUE(std::holds_alternative<MigrationError::Malformed>(r.error().variant()));
      EXPECT_EQ(r.error().display(), "file at /x/history/backup.jsonl is malformed JSON: " + c.error);
    }
  }
}

// The listing's reader passes over a snapshot that names no device and nothing else: every other
// fault still refuses the file, with the strict reader's text.
TEST(HistoryRead, PassingOverSnapshotsThatNameNoDevice) {
  const fs::path path = "/x/history/backup.jsonl";
  // Well formed apart from the device_id its payload lacks; the null keymap shows that a payload
  // with other members is passed over as well as an empty one.
  const std::string anonymous = R"({"timestamp_ms":8,"kind":"manual","summary":"s","payload":{"keymap":null}})";
  struct PassCase {
    std::string name;
    std::string text;
    std::vector<std::uint64_t> timestamps;
    // Line numbers in the file, counted from 1 with blank lines included: in a text of blank,
    // anonymous, blank, anonymous they are 2 and 4.
    std::vector<std::size_t> skipped;
    std::string error;
  };
  // A row that expects an error expects nothing in skipped, and skipped is not compared for it.
  // The anonymous line without its line feed is dropped as a torn end, so it is not reported as
  // skipped either.
  const std::vector<PassCase> cases = {
      {"payload without device_id between good lines",
       line(1) + "\n" + anonymous + "\n" + line(2) + "\n",
       {1, 2},
       {2},
       ""},
      {"an empty payload object",
       R"({"timestamp_ms":8,"kind":"k","summary":"s","payload":{}})"
       "\n" +
           line(3) + "\n",
       {3},
       {1},
       ""},
      {"several, counted after blank lines", "\n" + anonymous + "\n\n" + anonymous + "\n", {}, {2, 4}, ""},
      {"the only line, without its line feed, is the remains of an interrupted append", anonymous, {}, {}, ""},
      {"missing payload is still refused",
       R"({"timestamp_ms":8,"kind":"k","summary":"s"})"
       "\n",
       {},
       {},
       "missing field `payload` at line 1 column 43"},
      {"a null payload is still refused",
       R"({"timestamp_ms":8,"kind":"k","summary":"s","payload":null})"
       "\n",
       {},
       {},
       "invalid type: unit value, expected struct FullDeviceSettings at line 1 column 57"},
      {"a device_id of the wrong type is still refused",
       R"({"timestamp_ms":8,"kind":"k","summary":"s","payload":{"device_id":7}})"
       "\n",
       {},
       {},
       "invalid type: integer `7`, expected a string at line 1 column 67"},
      {"no device_id and another fault is still refused",
       R"({"timestamp_ms":-1,"kind":"k","summary":"s","payload":{}})"
       "\n",
       {},
       {},
       "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"a torn middle line is still refused",
       line(1) + "\n" + kTorn + "\n" + line(2) + "\n",
       {},
       {},
       "EOF while parsing a string at line 1 column 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each row, so that the numbers of one text cannot show up in the next.
    std::vector<std::size_t> skipped;
    auto r = parse_entries_passing_anonymous(c.text, path, skipped);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      std::vector<std::uint64_t> got;
      for (const auto& e : *r) got.push_back(e.timestamp_ms);
      EXPECT_EQ(got, c.timestamps);
      EXPECT_EQ(skipped, c.skipped);
      // The strict reader refuses the same text.
      if (!c.skipped.empty()) {
        // Shows that the row really depends on the lenient reader: without this check, a strict
        // reader that began to accept such lines would go unnoticed.
        EXPECT_FALSE(parse_entries(c.text, path));
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "file at /x/history/backup.jsonl is malformed JSON: " + c.error);
    }
  }
}

// Each test gets a fixture object of its own and with it its own temporary folder, so a file put
// by one test is not seen by another.
class HistoryFile : public ::testing::Test {
 protected:
  scrivanta::testing::TempDir tmp;
  // The history folder does not exist until put() makes it, so a test that skips put() reads a
  // path whose parent is absent too.
  fs::path file() const { return tmp.path() / "history" / "backup.jsonl"; }
  void put(std::string_view text) const {
    // An output stream creates the file but not its parent folders, so these come first. The
    // stream is a temporary, closed at the end of its statement, so the text is on disk when put()
    // returns.
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(HistoryFile, MissingFileIsEmpty) {
  // Nothing was put, and having no history yet counts as an empty list, not as an error.
  auto r = read_entries(file());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(HistoryFile, OtherReadFailuresAreIo) {
  // The bytes FF and FE occur in no UTF-8 text. The good first line does not save the file: the
  // whole read fails as Io, before any question of JSON.
  put(line(1) + "\n\xff\xfe\n");
  auto bad_text = read_entries(file());
  ASSERT_FALSE(bad_text);
  ASSERT_TRUE(std::holds_alternative<MigrationError::Io>(bad_text.error().variant()));
  EXPECT_EQ(bad_text.error().display(),
            "io error reading or writing " + file().string() + ": stream did not contain valid UTF-8");

  // The regular file has to go first, since a folder cannot be created under a name that a file
  // holds.
  fs::remove(file());
  fs::create_directories(file());  // a folder where the file should be
  auto folder = read_entries(file());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(std::holds_alternative<MigrationError::Io>(folder.error().variant()));
}

TEST_F(HistoryFile, EntriesComeBackInFileOrderWithTheirPayloads) {
  // The later timestamp is written first, so a reader that sorted by time would fail here.
  put(line(30) + "\n" + line(10, "manual") + "\n");
  auto r = read_entries(file());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].timestamp_ms, 30u);
  EXPECT_EQ((*r)[1].kind, "manual");
  EXPECT_EQ((*r)[1].summary, "before firmware update");
  EXPECT_EQ((*r)[1].payload.device_id, "kb-1");
  // The payload has no keymap member, which reads as an empty optional and not as a fault.
  EXPECT_FALSE((*r)[1].payload.keymap);
}

TEST(HistoryWrite, LineForms) {
  // Absent optionals are written as null, not left out, and slot_profiles goes out as a quoted
  // string holding "{}", not as a nested object.
  HistoryEntry e{1700000000000, "pre-update", "before firmware update",
                 FullDeviceSettings{"kb-1", std::nullopt, "{}", std::nullopt}};
  std::string out;
  append_line_text(out, e);
  EXPECT_EQ(
      out,
      R"({"timestamp_ms":1700000000000,"kind":"pre-update","summary":"before firmware update","payload":{"device_id":"kb-1","keymap":null,"slot_profiles":"{}","focus_profiles":null}})"
      "\n");
  auto back = parse_entries(out, "/x");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), e);

  std::string member;
  // The largest 64-bit value must keep all its digits; passing through a double would round it.
  // The field is written alone, without braces or a comma.
  write_timestamp_ms_field(member, 18446744073709551615ull);
  EXPECT_EQ(member, R"("timestamp_ms":18446744073709551615)");

  KeymapHistoryEntry k{5, "keymap", "keymap.set", scrivanta::protocol::Keymap{}};
  k.payload.device_id = "kb-1";
  std::string keymap_line;
  append_line_text(keymap_line, k);
  // Only the start is compared, up to the payload's first member; the round trip below covers the
  // rest.
  EXPECT_TRUE(keymap_line.starts_with(
      R"({"timestamp_ms":5,"kind":"keymap","summary":"keymap.set","payload":{"schema_version":1,)"))
      << keymap_line;
  auto keymaps = parse_keymap_entries(keymap_line, "/x");
  ASSERT_TRUE(keymaps) << keymaps.error().display();
  EXPECT_EQ(keymaps->front(), k);
}

// A keymap line made from the keymap's compact text is the line of the entry holding that keymap.
TEST(HistoryWrite, AKeymapLineFromCompactTextIsTheEntrysLine) {
  scrivanta::protocol::Keymap keymap = scrivanta::protocol::Keymap::factory_default("kb-1");
  // A quote, a two-byte UTF-8 letter, a backslash and a line feed: if the line feed were not
  // escaped, it would cut the entry into two lines.
  keymap.layers[1].name = "Fonction \"\xC3\xA9\" \\ \n";
  keymap.macros.push_back({"m1", {{"a", {"ctrl"}, 5}}, std::nullopt});
  // The extremes are a zero timestamp with an empty summary and the largest timestamp with quotes,
  // a tab and a control byte in kind and summary, which both writers must escape alike.
  const KeymapHistoryEntry entries[] = {
      {0, "keymap", "", scrivanta::protocol::Keymap{}},
      {1700000000000, "keymap", "keymap.set", keymap},
      {18446744073709551615ull, "keymap \"x\"", "keymap.get reconcile \xE2\x9C\x93\t\x01", keymap},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.summary);
    std::string compact;
    // The payload's own compact writer supplies the text, so the comparison covers how that text
    // is set into the line, not how a keymap is serialised.
    e.payload.write_json(compact);
    std::string made;
    append_keymap_line_text(made, e.timestamp_ms, e.kind, e.summary, compact);
    std::string expected;
    append_line_text(expected, e);
    EXPECT_EQ(made, expected);
  }
}

}  // namespace
