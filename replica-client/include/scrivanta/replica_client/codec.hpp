#pragma once
// The replica protocol's byte layout: seven message kinds, each one binary WebSocket frame, and
// the batch form of the polling fallback (each message prefixed with its length).
//
// Every integer is an LEB128 varint; strings are a varint length and UTF-8 bytes. A frame starts
// with its kind and the protocol version (always 1). Register values travel as their canonical
// JSON text (canonical_value_text), absent for null, and stay raw bytes until parse_value_text
// reads them where they are used.
//
// Decoding never trusts a count: lists reserve at most a small fixed number of elements up front
// and grow as elements actually decode, so memory follows the input's size, not its claims.
//
//   std::string frame = codec::encode_message(codec::Ack{7, 12});   // 03 01 07 0C
//   auto msg = codec::decode_message(frame);
//   if (!msg) log(msg.error().text());                             // "frame truncated"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/replica_client/hlc.hpp"

namespace scrivanta::replica_client::codec {

inline constexpr std::uint64_t kProtocolVersion = 1;
// The largest string, byte buffer or list length a decoder accepts: 2^24.
inline constexpr std::uint64_t kLengthCap = 16'777'216;
// Up-front reservations of the decoder, whatever count a frame claims.
inline constexpr std::size_t kReserveChangesEntries = 256;
inline constexpr std::size_t kReserveHelloExtras = 32;
inline constexpr std::size_t kReserveHelloSubscriptions = 64;

// The writing surfaces, by wire index.
enum class Surface : std::uint8_t { ostrel = 0, brackwell = 1, plexo = 2, web = 3, tolvane = 4, legacy_bridge = 5 };
inline constexpr std::uint64_t kSurfaceCount = 6;
// "ostrel", "brackwell", "plexo", "web", "tolvane", "legacy-bridge".
std::string_view surface_name(Surface surface);
std::optional<Surface> surface_from_name(std::string_view name);

enum class RejectReason : std::uint8_t { revision_mismatch = 0, forbidden = 1, schema = 2, quota = 3 };
// "revision-mismatch", "forbidden", "schema", "quota".
std::string_view reject_reason_name(RejectReason reason);

// A register value as it travels: its canonical JSON text, or absent for null.
using WireValue = std::optional<std::string>;

struct Author {
  Surface surface = Surface::plexo;
  std::optional<std::string> udid;
  std::optional<std::string> session;
  friend bool operator==(const Author&, const Author&) = default;
};

struct Subscription {
  std::string scope;
  std::uint64_t cursor = 0;
  std::uint64_t reserved = 0;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct Hello {
  Surface surface = Surface::plexo;
  std::string agent_version;
  std::uint8_t encoding = 1;  // 0 or 1
  std::vector<std::string> extras;
  std::vector<Subscription> subscriptions;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct ChangeEntry {
  std::string key;
  WireValue value;
  std::uint64_t revision = 0;
  hlc::Stamp hlc;
  Author author;
  friend bool operator==(const ChangeEntry&, const ChangeEntry&) = default;
};

struct Changes {
  std::string scope;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::vector<ChangeEntry> entries;
  friend bool operator==(const Changes&, const Changes&) = default;
};

struct Set {
  std::uint64_t op_id = 0;
  std::string scope;
  std::string key;
  WireValue value;
  std::uint64_t if_revision = 0;
  hlc::Stamp hlc;
  friend bool operator==(const Set&, const Set&) = default;
};

struct Ack {
  std::uint64_t op_id = 0;
  std::uint64_t revision = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Reject {
  std::uint64_t op_id = 0;  // 0: the refusal concerns a whole scope
  RejectReason reason = RejectReason::revision_mismatch;
  std::uint64_t current_revision = 0;
  WireValue value;  // the server's current value of the key
  friend bool operator==(const Reject&, const Reject&) = default;
};

struct Subscribe {
  std::string scope;
  std::uint64_t cursor = 0;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct Head {
  std::string scope;
  std::uint64_t head_revision = 0;
  std::uint64_t aux = 0;
  std::optional<std::uint64_t> marker;
  friend bool operator==(const Head&, const Head&) = default;
};

// The variant index is the wire kind (HELLO 0 ... HEAD 6).
using Message = std::variant<Hello, Changes, Set, Ack, Reject, Subscribe, Head>;

// A CHANGES message read in place: every string is a view into the received frame, which must
// outlive it. A snapshot can carry thousands of entries, so the engine folds this form straight
// from the frame and copies only what it keeps; every other kind is small and decodes owned.
struct AuthorView {
  Surface surface = Surface::plexo;
  std::optional<std::string_view> udid;
  std::optional<std::string_view> session;
  friend bool operator==(const AuthorView&, const AuthorView&) = default;
};

struct ChangeEntryView {
  std::string_view key;
  std::optional<std::string_view> value;  // canonical JSON text, absent for null
  std::uint64_t revision = 0;
  hlc::Stamp hlc;
  AuthorView author;
  friend bool operator==(const ChangeEntryView&, const ChangeEntryView&) = default;
};

struct ChangesView {
  std::string_view scope;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::vector<ChangeEntryView> entries;
  friend bool operator==(const ChangesView&, const ChangesView&) = default;
};

using MessageView = std::variant<Hello, ChangesView, Set, Ack, Reject, Subscribe, Head>;

// The views of an owned CHANGES (valid while it lives), and the owned copy of a view.
ChangesView view_of(const Changes& changes);
Changes to_owned(const ChangesView& changes);
Message to_owned(MessageView&& message);

class WireError {
 public:
  enum class Kind : std::uint8_t {
    truncated,
    trailing_bytes,
    unknown_tag,
    unsupported_protocol,
    bad_code,
    bad_option_flag,
    not_utf8,
    length_exceeds_cap,
    out_of_range,
    not_json,
  };

  static WireError truncated() { return {Kind::truncated}; }
  static WireError trailing_bytes(std::uint64_t count) { return {Kind::trailing_bytes, count}; }
  static WireError unknown_tag(std::uint64_t kind) { return {Kind::unknown_tag, kind}; }
  static WireError unsupported_protocol(std::uint64_t version) { return {Kind::unsupported_protocol, version}; }
  // field: "surface", "encoding" or "reject reason".
  static WireError bad_code(std::string_view field, std::uint64_t code) { return {Kind::bad_code, code, field}; }
  static WireError bad_option_flag(std::uint8_t flag) { return {Kind::bad_option_flag, flag}; }
  static WireError not_utf8() { return {Kind::not_utf8}; }
  static WireError length_exceeds_cap(std::uint64_t length) { return {Kind::length_exceeds_cap, length}; }
  // field: "hlc.counter" or "hlc.node".
  static WireError out_of_range(std::string_view field) { return {Kind::out_of_range, 0, field}; }
  static WireError not_json(std::string_view message) { return {Kind::not_json, 0, message}; }

  Kind kind() const { return kind_; }
  std::uint64_t number() const { return number_; }
  // The field word, or the JSON reader's message for not_json.
  const std::string& detail() const { return detail_; }
  std::string text() const;

  friend bool operator==(const WireError&, const WireError&) = default;

 private:
  WireError(Kind kind, std::uint64_t number = 0, std::string_view detail = {})
      : kind_(kind), number_(number), detail_(detail) {}
  Kind kind_;
  std::uint64_t number_;
  std::string detail_;
};

std::string encode_message(const Message& message);
// One whole frame; bytes left after the message fail with trailing_bytes.
std::expected<Message, WireError> decode_message(std::string_view frame);
// The same checks and errors, a CHANGES left as views into `frame`.
std::expected<MessageView, WireError> decode_message_view(std::string_view frame);

// Each message as a varint length and its frame; no messages give an empty body.
std::string encode_batch(const std::vector<Message>& messages);
// The first failing record fails the whole batch.
std::expected<std::vector<Message>, WireError> decode_batch(std::string_view body);

// The value's canonical text: no white space, object members by key bytes, strings escaping only
// what must be escaped, numbers in the ECMAScript Number-to-String form.
std::string canonical_value_text(const protocol::json::Value& value);
void append_canonical_value_text(std::string& out, const protocol::json::Value& value);
// The canonical text of a number's decimal text ("1.0" -> "1", "1e21" -> "1e+21", "-0" -> "0").
void append_canonical_number(std::string& out, std::string_view number_text);
// A travelling value as JSON: absent is null; present bytes must be one JSON text, optionally
// followed by spaces, tabs, line feeds and carriage returns.
std::expected<protocol::json::Value, WireError> parse_value_text(const WireValue& bytes);
std::expected<protocol::json::Value, WireError> parse_value_bytes(std::optional<std::string_view> bytes);
// The same, read into `out`, which must be null and stays null for absent bytes and for bytes
// that are not JSON.
std::expected<void, WireError> read_value_bytes(std::optional<std::string_view> bytes, protocol::json::Value& out);
// The wire form of a value: absent for null, its canonical text otherwise.
WireValue wire_value(const protocol::json::Value& value);

// ---- Primitives over a cursor, for the message functions ----

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  std::size_t remaining() const { return rest_.size(); }
  // The bytes not read yet.
  std::string_view rest() const { return rest_; }
  std::expected<std::uint8_t, WireError> read_byte();
  std::expected<std::uint64_t, WireError> read_varint();
  // n raw bytes, n checked against what remains.
  std::expected<std::string_view, WireError> read_raw(std::uint64_t n);

 private:
  std::string_view rest_;
};

std::expected<std::string, WireError> read_string(Reader& in);
std::expected<std::optional<std::uint64_t>, WireError> read_opt_varint(Reader& in);
std::expected<std::optional<std::string>, WireError> read_opt_bytes(Reader& in);
std::expected<std::optional<std::string>, WireError> read_opt_string(Reader& in);
std::expected<hlc::Stamp, WireError> read_hlc(Reader& in);
std::expected<Author, WireError> read_author(Reader& in);
// The same, as views into the reader's bytes.
std::expected<std::string_view, WireError> read_string_view(Reader& in);
std::expected<std::optional<std::string_view>, WireError> read_opt_bytes_view(Reader& in);
std::expected<std::optional<std::string_view>, WireError> read_opt_string_view(Reader& in);
std::expected<AuthorView, WireError> read_author_view(Reader& in);

void write_varint(std::string& out, std::uint64_t value);
void write_string(std::string& out, std::string_view s);
void write_opt_varint(std::string& out, const std::optional<std::uint64_t>& value);
void write_opt_bytes(std::string& out, const std::optional<std::string>& bytes);
void write_hlc(std::string& out, const hlc::Stamp& stamp);
void write_author(std::string& out, const Author& author);

}  // namespace scrivanta::replica_client::codec
