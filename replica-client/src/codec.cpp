/*
 * Turns replica messages into binary frames and back, and JSON values into one canonical text. A
 * frame is a tag, a protocol version and the fields of that message in a fixed order, without
 * names, so Encoder and read_body must agree field by field. Decoding moves a Reader along the
 * frame and stops at the first error; CHANGES frames are decoded as views into the frame's bytes,
 * and to_owned copies them when they must outlive it. Batches are frames with a length before
 * each. Register values travel as JSON text that stays unparsed until parse_value_text,
 * parse_value_bytes or read_value_bytes is called.
 */
#include "scrivanta/replica_client/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::replica_client::codec {

namespace json = protocol::json;

namespace {

// The position is the code on the wire, since surface_name and surface_from_name convert between
// index and Surface: "ostrel" is 0 and "legacy-bridge" is 5. Reordering the names would change
// what peers understand.
constexpr std::array<std::string_view, kSurfaceCount> kSurfaceNames = {"ostrel", "brackwell", "plexo",
                                                                       "web",    "tolvane",   "legacy-bridge"};
// Indexed by the reject code as well; the array's size is also the bound read_body checks, so code
// 4 is refused.
constexpr std::array<std::string_view, 4> kReasonNames = {"revision-mismatch", "forbidden", "schema", "quota"};
// The stamp's counter and node are sent as varints but held in 16 bits. They are compared with
// this before the cast, because 65,536 would otherwise turn into 0.
constexpr std::uint64_t kSixteenBitMax = 65'535;

// These numbers are the wire format. decode_message_view takes kHead as the highest valid tag, so
// a new message needs that bound raised too.
enum Tag : std::uint8_t { kHello = 0, kChanges = 1, kSet = 2, kAck = 3, kReject = 4, kSubscribe = 5, kHead = 6 };

// Used for byte lengths and element counts alike, so the cap is applied before a claimed size is
// used to slice or reserve.
std::expected<std::uint64_t, WireError> read_length(Reader& in) {
  auto n = in.read_varint();
  if (!n) return n;
  if (*n > kLengthCap) return std::unexpected(WireError::length_exceeds_cap(*n));
  return n;
}

std::expected<Surface, WireError> read_surface(Reader& in) {
  auto code = in.read_varint();
  if (!code) return std::unexpected(code.error());
  if (*code >= kSurfaceCount) return std::unexpected(WireError::bad_code("surface", *code));
  return static_cast<Surface>(*code);
}

// The bytes are taken as they come; whether they are JSON shows when read_value_bytes parses them.
std::expected<WireValue, WireError> read_value(Reader& in) { return read_opt_bytes(in); }

// Decodes a list into `out`: a capped count, then elements decoded in place, reserving at most
// `reserve` up front.
template <class T, class ReadInto>
std::expected<void, WireError> read_list(Reader& in, std::size_t reserve, std::vector<T>& out, ReadInto read_into) {
  // The count is the sender's claim, so it limits the loop but not the first allocation: a short
  // frame claiming a huge list runs out of bytes after a few elements. On an error `out` keeps
  // what was decoded, the unfinished element included, and the caller must discard it.
  auto count = read_length(in);
  if (!count) return std::unexpected(count.error());
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, reserve)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto& item = out.emplace_back();
    if (auto r = read_into(in, item); !r) return r;
  }
  return {};
}

// Copies the text, so the message holding it doesn't depend on the frame. It has the shape
// read_list expects of its element reader.
std::expected<void, WireError> read_string_into(Reader& in, std::string& out) {
  out.assign(SCRIVANTA_TRY(read_string_view(in)));
  return {};
}

std::expected<void, WireError> read_subscription(Reader& in, Subscription& s) {
  SCRIVANTA_TRY(read_string_into(in, s.scope));
  s.cursor = SCRIVANTA_TRY(in.read_varint());
  s.reserved = SCRIVANTA_TRY(in.read_varint());
  return {};
}

// The field order is shared with QuickEntryReader::entry and with Encoder's Changes overload; a
// change to one needs the same change in the other two. Key, value and author texts are views into
// the frame.
std::expected<void, WireError> read_entry(Reader& in, ChangeEntryView& e) {
  e.key = SCRIVANTA_TRY(read_string_view(in));
  e.value = SCRIVANTA_TRY(read_opt_bytes_view(in));
  e.revision = SCRIVANTA_TRY(in.read_varint());
  e.hlc = SCRIVANTA_TRY(read_hlc(in));
  e.author = SCRIVANTA_TRY(read_author_view(in));
  return {};
}

// The common form of a CHANGES entry, read without building an error value for every field,
// which the checked readers above do and which costs more than the reading itself over a
// snapshot of thousands of entries. Anything unusual (a short buffer, a bad code, a ten-byte
// varint) makes it give up; the caller then reads the same bytes again with the checked
// readers, which give the exact error or take the rare form.
class QuickEntryReader {
 public:
  explicit QuickEntryReader(std::string_view bytes) : start_(bytes.data()), p_(bytes.data()), end_(p_ + bytes.size()) {}

  // Meaningful after entry has answered true. After a failure the position may lie in the middle
  // of an entry.
  std::size_t consumed() const { return static_cast<std::size_t>(p_ - start_); }

  // Appends the entry to `out`; false (`out` unchanged) when the checked readers must read it.
  // The entry is made from its key alone, the other members taking their defaults, and filled
  // in where it lies: a value-initialised entry would be cleared as a whole first, and one built
  // aside and copied in would be read back before its stores have landed.
  bool entry(std::vector<ChangeEntryView>& out) {
    // The key is read before the entry is added, so a bad key has nothing to undo.
    std::string_view key;
    if (!text(key)) return false;
    ChangeEntryView& e = out.emplace_back(key);
    std::uint64_t surface = 0;
    std::uint64_t counter = 0;
    std::uint64_t node = 0;
    // The operands run left to right and each one advances the position, so their order is the
    // wire order. Counter, node and surface go into 64-bit locals first, to be range-checked
    // before they are narrowed.
    if (!opt_bytes(e.value) || !varint(e.revision) || !varint(e.hlc.wall_ms) || !varint(counter) ||
        counter > kSixteenBitMax || !varint(node) || node > kSixteenBitMax || !varint(surface) ||
        surface >= kSurfaceCount || !opt_text(e.author.udid) || !opt_text(e.author.session)) {
      // Takes the half-filled entry out again, so that the checked reader can add its own in the
      // same place.
      out.pop_back();
      return false;
    }
    e.hlc.counter = static_cast<std::uint16_t>(counter);
    e.hlc.node = static_cast<std::uint16_t>(node);
    e.author.surface = static_cast<Surface>(surface);
    return true;
  }

 private:
  // Up to nine bytes (63 bits); the tenth byte's rules are left to the checked reader.
  bool varint(std::uint64_t& out) {
    // Seven bits per byte, lowest group first, with the high bit meaning that more follow. The
    // shifts run from 0 to 56, so a value of 2^63 or more, which needs a tenth byte, answers false
    // although it is valid.
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 63; shift += 7) {
      if (p_ == end_) return false;
      const auto b = static_cast<std::uint8_t>(*p_++);
      value |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) {
        out = value;
        return true;
      }
    }
    return false;
  }
  bool bytes(std::string_view& out) {
    std::uint64_t n = 0;
    // The length is compared with the bytes left instead of forming p_ + n, which could point past
    // the buffer. Once it has passed, the cast to size_t loses nothing.
    if (!varint(n) || n > kLengthCap || n > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = std::string_view(p_, static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }
  bool text(std::string_view& out) { return bytes(out) && valid_utf8(out); }
  // Keys and device ids are mostly ASCII, which needs no decoding: the bytes are checked for a
  // high bit eight (or four) at a time, the last load overlapping the one before it.
  static bool valid_utf8(std::string_view s) {
    // For 11 bytes the loop loads bytes 0 to 7 and the last load covers 3 to 10; for 6 bytes the
    // two short loads start at 0 and 2. Bytes seen twice do no harm, as the words are only OR-ed
    // together. Empty text leaves `high` at 0 and passes.
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t high = 0;
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 <= n; i += 8) high |= load<std::uint64_t>(p + i);
      high |= load<std::uint64_t>(p + n - 8);
    } else if (n >= 4) {
      high = load<std::uint32_t>(p) | load<std::uint32_t>(p + n - 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
    }
    // A high bit doesn't make the text wrong, it only calls for the full check. validate_utf8
    // answers something true for bad text, hence the negation.
    return (high & 0x8080808080808080u) == 0 || !protocol::validate_utf8(s);
  }
  template <class Word>
  static Word load(const char* p) {
    // memcpy because p may have any alignment. Byte order doesn't matter, since the same bit is
    // tested in every byte.
    Word word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  bool opt_bytes(std::optional<std::string_view>& out) {
    if (p_ == end_) return false;
    // 0 means absent and 1 present. Any other flag gives up here, and the checked reader then
    // reports it as a bad option flag.
    const auto flag = static_cast<std::uint8_t>(*p_++);
    if (flag == 0) {
      out.reset();
      return true;
    }
    std::string_view b;
    if (flag != 1 || !bytes(b)) return false;
    out = b;
    return true;
  }
  bool opt_text(std::optional<std::string_view>& out) { return opt_bytes(out) && (!out || valid_utf8(*out)); }

  // Declaration order matters: end_ is initialised from p_, so p_ must come before it.
  const char* start_;
  const char* p_;
  const char* end_;
};

std::expected<void, WireError> read_entries(Reader& in, std::vector<ChangeEntryView>& out) {
  // The count is checked against the cap but otherwise not believed. With 1,000 entries claimed, a
  // full list of capacity 100 grows to 400 and then to 1,000, each step taken only once that many
  // entries have really been decoded.
  const std::uint64_t count = SCRIVANTA_TRY(read_length(in));
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kReserveChangesEntries)));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Once the entries decoded so far fill the list, it grows fourfold (never past the count),
    // so a large snapshot moves its entries few times; the growth still follows what decoded.
    if (out.size() == out.capacity())
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, std::uint64_t{out.capacity()} * 4)));
    // Works on a copy of the remaining view, so `in` has not moved if the quick read gives up, and
    // read_entry starts at the same first byte.
    QuickEntryReader quick(in.rest());
    if (quick.entry(out)) {
      (void)in.read_raw(quick.consumed());
      continue;
    }
    // Reached for broken entries and for rare valid ones, such as a revision of 2^63 or more. A
    // real error ends the whole list.
    SCRIVANTA_TRY(read_entry(in, out.emplace_back()));
  }
  return {};
}

std::optional<std::string> owned(const std::optional<std::string_view>& view) {
  return view ? std::optional<std::string>(std::in_place, *view) : std::nullopt;
}
// The view points into the caller's string, so the argument must not be a temporary whose text is
// needed later.
std::optional<std::string_view> viewed(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Expects the tag and version to be consumed and the tag to be at most kHead. Trailing bytes are
// left for the caller to notice.
std::expected<MessageView, WireError> read_body(Reader& in, std::uint64_t tag) {
  switch (tag) {
    case kHello: {
      Hello h;
      h.surface = SCRIVANTA_TRY(read_surface(in));
      h.agent_version = SCRIVANTA_TRY(read_string(in));
      const std::uint64_t encoding = SCRIVANTA_TRY(in.read_varint());
      // 0 and 1 are accepted; a 2 is reported as "bad encoding code 2".
      if (encoding > 1) return std::unexpected(WireError::bad_code("encoding", encoding));
      h.encoding = static_cast<std::uint8_t>(encoding);
      SCRIVANTA_TRY(read_list(in, kReserveHelloExtras, h.extras, read_string_into));
      SCRIVANTA_TRY(read_list(in, kReserveHelloSubscriptions, h.subscriptions, read_subscription));
      return h;
    }
    case kChanges: {
      // The one message that borrows from the frame, which spares a copy of every key and value in
      // a large snapshot. The other cases build messages that own their text.
      ChangesView c;
      c.scope = SCRIVANTA_TRY(read_string_view(in));
      c.from = SCRIVANTA_TRY(in.read_varint());
      c.to = SCRIVANTA_TRY(in.read_varint());
      SCRIVANTA_TRY(read_entries(in, c.entries));
      return c;
    }
    case kSet: {
      Set s;
      s.op_id = SCRIVANTA_TRY(in.read_varint());
      s.scope = SCRIVANTA_TRY(read_string(in));
      s.key = SCRIVANTA_TRY(read_string(in));
      s.value = SCRIVANTA_TRY(read_value(in));
      s.if_revision = SCRIVANTA_TRY(in.read_varint());
      s.hlc = SCRIVANTA_TRY(read_hlc(in));
      return s;
    }
    case kAck: {
      Ack a;
      a.op_id = SCRIVANTA_TRY(in.read_varint());
      a.revision = SCRIVANTA_TRY(in.read_varint());
      return a;
    }
    case kReject: {
      Reject r;
      r.op_id = SCRIVANTA_TRY(in.read_varint());
      const std::uint64_t reason = SCRIVANTA_TRY(in.read_varint());
      if (reason >= kReasonNames.size()) return std::unexpected(WireError::bad_code("reject reason", reason));
      r.reason = static_cast<RejectReason>(reason);
      r.current_revision = SCRIVANTA_TRY(in.read_varint());
      r.value = SCRIVANTA_TRY(read_value(in));
      return r;
    }
    case kSubscribe: {
      Subscribe s;
      s.scope = SCRIVANTA_TRY(read_string(in));
      s.cursor = SCRIVANTA_TRY(in.read_varint());
      return s;
    }
    // This is kHead, the one tag left after the caller's bound check. A new tag without a case of
    // its own would be read as a HEAD.
    default: {
      Head h;
      h.scope = SCRIVANTA_TRY(read_string(in));
      h.head_revision = SCRIVANTA_TRY(in.read_varint());
      h.aux = SCRIVANTA_TRY(in.read_varint());
      h.marker = SCRIVANTA_TRY(read_opt_varint(in));
      return h;
    }
  }
}

// Both are written as single bytes but read as varints. The two forms agree below 128; a larger
// number would set the continuation bit and would have to go through write_varint.
void write_header(std::string& out, Tag tag) {
  out.push_back(static_cast<char>(tag));
  out.push_back(static_cast<char>(kProtocolVersion));
}

// One overload for each message type, appending to the caller's string. Fields carry no names or
// padding, so the order here must stay equal to the order in read_body.
struct Encoder {
  std::string& out;

  void operator()(const Hello& h) const {
    write_header(out, kHello);
    // A raw byte stands in for a varint here, as in the header; surface codes are far below 128.
    out.push_back(static_cast<char>(h.surface));
    write_string(out, h.agent_version);
    out.push_back(static_cast<char>(h.encoding));
    write_varint(out, h.extras.size());
    for (const auto& e : h.extras) write_string(out, e);
    write_varint(out, h.subscriptions.size());
    for (const auto& s : h.subscriptions) {
      write_string(out, s.scope);
      write_varint(out, s.cursor);
      write_varint(out, s.reserved);
    }
  }
  void operator()(const Changes& c) const {
    write_header(out, kChanges);
    write_string(out, c.scope);
    write_varint(out, c.from);
    write_varint(out, c.to);
    write_varint(out, c.entries.size());
    for (const auto& e : c.entries) {
      write_string(out, e.key);
      write_opt_bytes(out, e.value);
      write_varint(out, e.revision);
      write_hlc(out, e.hlc);
      write_author(out, e.author);
    }
  }
  void operator()(const Set& s) const {
    write_header(out, kSet);
    write_varint(out, s.op_id);
    write_string(out, s.scope);
    write_string(out, s.key);
    write_opt_bytes(out, s.value);
    write_varint(out, s.if_revision);
    write_hlc(out, s.hlc);
  }
  void operator()(const Ack& a) const {
    write_header(out, kAck);
    write_varint(out, a.op_id);
    write_varint(out, a.revision);
  }
  void operator()(const Reject& r) const {
    write_header(out, kReject);
    write_varint(out, r.op_id);
    write_varint(out, static_cast<std::uint64_t>(r.reason));
    write_varint(out, r.current_revision);
    write_opt_bytes(out, r.value);
  }
  void operator()(const Subscribe& s) const {
    write_header(out, kSubscribe);
    write_string(out, s.scope);
    write_varint(out, s.cursor);
  }
  void operator()(const Head& h) const {
    write_header(out, kHead);
    write_string(out, h.scope);
    write_varint(out, h.head_revision);
    write_varint(out, h.aux);
    write_opt_varint(out, h.marker);
  }
};

}  // namespace

std::string_view surface_name(Surface surface) {
  // The index is checked because an enum can hold a number without a name; such a value gives an
  // empty name.
  const auto i = static_cast<std::size_t>(surface);
  return i < kSurfaceNames.size() ? kSurfaceNames[i] : std::string_view{};
}

std::optional<Surface> surface_from_name(std::string_view name) {
  // Exact and case-sensitive; the index found becomes the code, so "plexo" gives 2.
  for (std::size_t i = 0; i < kSurfaceNames.size(); ++i)
    if (kSurfaceNames[i] == name) return static_cast<Surface>(i);
  return std::nullopt;
}

std::string_view reject_reason_name(RejectReason reason) {
  const auto i = static_cast<std::size_t>(reason);
  return i < kReasonNames.size() ? kReasonNames[i] : std::string_view{};
}

std::string WireError::text() const {
  // number_ and detail_ mean something different for each kind: bad_code("surface", 9) reads "bad
  // surface code 9", while for trailing bytes the number is how many were left.
  switch (kind_) {
    case Kind::truncated: return "frame truncated";
    case Kind::trailing_bytes: return fmt::format("{} trailing byte(s) after frame", number_);
    case Kind::unknown_tag: return fmt::format("unknown tag {}", number_);
    case Kind::unsupported_protocol: return fmt::format("unsupported proto {}", number_);
    case Kind::bad_code: return fmt::format("bad {} code {}", detail_, number_);
    case Kind::bad_option_flag: return fmt::format("bad option flag {}", number_);
    case Kind::not_utf8: return "string is not UTF-8";
    case Kind::length_exceeds_cap: return fmt::format("length {} exceeds cap", number_);
    case Kind::out_of_range: return fmt::format("{} out of range", detail_);
    case Kind::not_json: return fmt::format("value is not JSON: {}", detail_);
  }
  return {};
}

// ---- Reader ----

std::expected<std::uint8_t, WireError> Reader::read_byte() {
  if (rest_.empty()) return std::unexpected(WireError::truncated());
  const auto b = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

std::expected<std::uint64_t, WireError> Reader::read_varint() {
  // The bytes AC 02 give 0x2C plus 2 x 128, which is 300. Bytes are consumed as they are read, so
  // after an error the reader stands part way through the number and must not be used to go on.
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (rest_.empty()) return std::unexpected(WireError::truncated());
    const auto b = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    if (i == 9) {
      // The tenth byte carries bit 63 alone; a continuation bit here means no end in sight.
      if (b & 0x80) return std::unexpected(WireError::truncated());
      value |= std::uint64_t{b & 0x01u} << 63;
      return value;
    }
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(WireError::truncated());
}

std::expected<std::string_view, WireError> Reader::read_raw(std::uint64_t n) {
  // Compared in 64 bits before any cast, so a large n can't shrink to a small size_t. A failure
  // consumes nothing, and a success gives a view into the frame, not a copy.
  if (n > rest_.size()) return std::unexpected(WireError::truncated());
  auto out = rest_.substr(0, static_cast<std::size_t>(n));
  rest_.remove_prefix(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::string, WireError> read_string(Reader& in) {
  std::string out;
  SCRIVANTA_TRY(read_string_into(in, out));
  return out;
}

std::expected<std::optional<std::uint64_t>, WireError> read_opt_varint(Reader& in) {
  // The flag keeps an absent number apart from a zero: absent is the byte 00, zero is 01 00.
  const std::uint8_t flag = SCRIVANTA_TRY(in.read_byte());
  if (flag == 0) return std::optional<std::uint64_t>{};
  if (flag != 1) return std::unexpected(WireError::bad_option_flag(flag));
  return std::optional<std::uint64_t>(SCRIVANTA_TRY(in.read_varint()));
}

std::expected<std::string_view, WireError> read_string_view(Reader& in) {
  const std::uint64_t n = SCRIVANTA_TRY(read_length(in));
  const std::string_view bytes = SCRIVANTA_TRY(in.read_raw(n));
  if (protocol::validate_utf8(bytes)) return std::unexpected(WireError::not_utf8());
  return bytes;
}

// No UTF-8 check here, as register values use this form; read_opt_string_view adds the check for
// device ids and sessions.
std::expected<std::optional<std::string_view>, WireError> read_opt_bytes_view(Reader& in) {
  const std::uint8_t flag = SCRIVANTA_TRY(in.read_byte());
  if (flag == 0) return std::optional<std::string_view>{};
  if (flag != 1) return std::unexpected(WireError::bad_option_flag(flag));
  const std::uint64_t n = SCRIVANTA_TRY(read_length(in));
  return std::optional<std::string_view>(SCRIVANTA_TRY(in.read_raw(n)));
}

std::expected<std::optional<std::string_view>, WireError> read_opt_string_view(Reader& in) {
  auto bytes = SCRIVANTA_TRY(read_opt_bytes_view(in));
  if (bytes && protocol::validate_utf8(*bytes)) return std::unexpected(WireError::not_utf8());
  return bytes;
}

std::expected<std::optional<std::string>, WireError> read_opt_bytes(Reader& in) {
  return owned(SCRIVANTA_TRY(read_opt_bytes_view(in)));
}

std::expected<std::optional<std::string>, WireError> read_opt_string(Reader& in) {
  return owned(SCRIVANTA_TRY(read_opt_string_view(in)));
}

// Counter or node above 16 bits is an error naming the field, not a clamp, since a changed stamp
// would order differently. The wall time may use all 64 bits.
std::expected<hlc::Stamp, WireError> read_hlc(Reader& in) {
  const std::uint64_t wall = SCRIVANTA_TRY(in.read_varint());
  const std::uint64_t counter = SCRIVANTA_TRY(in.read_varint());
  if (counter > kSixteenBitMax) return std::unexpected(WireError::out_of_range("hlc.counter"));
  const std::uint64_t node = SCRIVANTA_TRY(in.read_varint());
  if (node > kSixteenBitMax) return std::unexpected(WireError::out_of_range("hlc.node"));
  return hlc::Stamp{wall, static_cast<std::uint16_t>(counter), static_cast<std::uint16_t>(node)};
}

std::expected<AuthorView, WireError> read_author_view(Reader& in) {
  AuthorView a;
  a.surface = SCRIVANTA_TRY(read_surface(in));
  a.udid = SCRIVANTA_TRY(read_opt_string_view(in));
  a.session = SCRIVANTA_TRY(read_opt_string_view(in));
  return a;
}

std::expected<Author, WireError> read_author(Reader& in) {
  const AuthorView a = SCRIVANTA_TRY(read_author_view(in));
  return Author{a.surface, owned(a.udid), owned(a.session)};
}

// ---- Writers ----

void write_varint(std::string& out, std::uint64_t value) {
  // 300 is written as AC 02: its low seven bits, 0x2C, with the continuation bit, and then 300 >>
  // 7 = 2. The last byte is written outside the loop, so 0 still takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The length counts bytes, not characters. The content isn't examined, which lets encode_batch use
// this for whole frames and write_opt_bytes for values.
void write_string(std::string& out, std::string_view s) {
  write_varint(out, s.size());
  out.append(s);
}

void write_opt_varint(std::string& out, const std::optional<std::uint64_t>& value) {
  if (!value) {
    out.push_back('\0');
    return;
  }
  out.push_back('\1');
  write_varint(out, *value);
}

// An empty string is present and is written as 01 00; an absent one is the single byte 00.
void write_opt_bytes(std::string& out, const std::optional<std::string>& bytes) {
  if (!bytes) {
    out.push_back('\0');
    return;
  }
  out.push_back('\1');
  write_string(out, *bytes);
}

void write_hlc(std::string& out, const hlc::Stamp& stamp) {
  write_varint(out, stamp.wall_ms);
  write_varint(out, stamp.counter);
  write_varint(out, stamp.node);
}

void write_author(std::string& out, const Author& author) {
  write_varint(out, static_cast<std::uint64_t>(author.surface));
  write_opt_bytes(out, author.udid);
  write_opt_bytes(out, author.session);
}

// ---- Messages ----

std::string encode_message(const Message& message) {
  std::string out;
  // The variant's held type picks the overload, so a message type added to Message without one in
  // Encoder fails to compile.
  std::visit(Encoder{out}, message);
  return out;
}

// The view points into the strings of `changes`, which must outlive it and stay unchanged. The
// list of entries itself is new.
ChangesView view_of(const Changes& changes) {
  ChangesView view{changes.scope, changes.from, changes.to, {}};
  view.entries.reserve(changes.entries.size());
  for (const auto& e : changes.entries)
    view.entries.push_back(
        ChangeEntryView{e.key, viewed(e.value), e.revision, e.hlc,
                        AuthorView{e.author.surface, viewed(e.author.udid), viewed(e.author.session)}});
  return view;
}

Changes to_owned(const ChangesView& changes) {
  Changes c{std::string(changes.scope), changes.from, changes.to, {}};
  c.entries.reserve(changes.entries.size());
  for (const auto& e : changes.entries)
    c.entries.push_back(ChangeEntry{std::string(e.key), owned(e.value), e.revision, e.hlc,
                                    Author{e.author.surface, owned(e.author.udid), owned(e.author.session)}});
  return c;
}

Message to_owned(MessageView&& message) {
  return std::visit(
      [](auto&& m) -> Message {
        // Only ChangesView borrows its text and needs copying; the other types own theirs and are
        // moved out of the argument.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ChangesView>)
          return to_owned(m);
        else
          return std::move(m);
      },
      std::move(message));
}

std::expected<Message, WireError> decode_message(std::string_view frame) {
  // The copy is made before returning, so the result stays valid once the frame's buffer is gone.
  return to_owned(SCRIVANTA_TRY(decode_message_view(frame)));
}

std::expected<MessageView, WireError> decode_message_view(std::string_view frame) {
  // The returned message may point into `frame`, which must be kept alive as long as it is used.
  // The tag is judged before the version, so an unknown tag is reported as such whatever version
  // follows it.
  Reader in(frame);
  const std::uint64_t tag = SCRIVANTA_TRY(in.read_varint());
  if (tag > kHead) return std::unexpected(WireError::unknown_tag(tag));
  const std::uint64_t version = SCRIVANTA_TRY(in.read_varint());
  if (version != kProtocolVersion) return std::unexpected(WireError::unsupported_protocol(version));
  auto message = SCRIVANTA_TRY(read_body(in, tag));
  // A frame must be used up exactly. A field added at the end of a message would therefore be
  // refused by this reader and needs a new protocol version.
  if (in.remaining() != 0) return std::unexpected(WireError::trailing_bytes(in.remaining()));
  return message;
}

// No count is written; the batch ends where its bytes end, so an empty list gives an empty body,
// which decode_batch turns back into an empty list.
std::string encode_batch(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    const std::string frame = encode_message(m);
    write_string(out, frame);
  }
  return out;
}

// All or nothing: one bad frame discards the messages decoded before it. A length of 0 is an error
// too, because the empty frame has no tag.
std::expected<std::vector<Message>, WireError> decode_batch(std::string_view body) {
  Reader in(body);
  std::vector<Message> out;
  while (in.remaining() != 0) {
    const std::uint64_t n = SCRIVANTA_TRY(read_length(in));
    const std::string_view frame = SCRIVANTA_TRY(in.read_raw(n));
    out.push_back(SCRIVANTA_TRY(decode_message(frame)));
  }
  return out;
}

// ---- Canonical value text ----

void append_canonical_number(std::string& out, std::string_view text) {
  // The number is taken as a double and laid out by JavaScript's number-to-string rules, so 1, 1.0
  // and 1e0 all give "1". Integers beyond 2^53 may be rounded: 9007199254740993 gives
  // 9007199254740992. Both zeros, text that isn't wholly a number and values outside the range of
  // a double, such as 1e400, give "0".
  double d = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), d);
  if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size() || d == 0 || !std::isfinite(d)) {
    out.push_back('0');
    return;
  }
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  // The shortest form that reads back as the same double has at most 17 significant digits, so
  // both buffers are large enough.
  const auto written = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(written.ptr - buf));
  const auto e_at = sci.find('e');
  char digits[32];
  int k = 0;
  // Collects the digits without the point: "1.25e+02" gives 125, with k = 3.
  for (std::size_t i = 0; i < e_at; ++i)
    if (sci[i] != '.') digits[k++] = sci[i];
  while (k > 1 && digits[k - 1] == '0') --k;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // n is where the decimal point falls, counted from the first digit. 1500 has digits 15 and n =
  // 4, giving "15" and two zeros; 12.5 has digits 125 and n = 2, giving "12.5"; 0.00125 has digits
  // 125 and n = -2, giving "0.", two zeros and "125".
  const int n = exponent + 1;  // value = 0.d1...dk x 10^n
  const std::string_view ds(digits, static_cast<std::size_t>(k));
  // Whole numbers are written out up to 21 digits: 1e20 has n = 21 and gets its zeros, while 1e21
  // has n = 22 and falls through to "1e+21".
  if (k <= n && n <= 21) {
    out.append(ds);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(ds.substr(0, static_cast<std::size_t>(n)));
    out.push_back('.');
    out.append(ds.substr(static_cast<std::size_t>(n)));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(ds);
  } else {
    // At the small end, 0.000001 has n = -5 and is still written in full; 1e-7 has n = -6 and
    // comes here. A single digit gets no point.
    out.push_back(ds[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(ds.substr(1));
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    // The sign is already written, so only the magnitude follows, without leading zeros: n = -6
    // gives 7.
    fmt::format_to(std::back_inserter(out), "{}", n - 1 >= 0 ? n - 1 : 1 - n);
  }
}

void append_canonical_value_text(std::string& out, const json::Value& value) {
  // kind() settles which accessor applies, so the results are dereferenced without a test. Arrays
  // and objects recurse, one call deep for each level of nesting, and no white space is written.
  // Numbers are normalised, so values that differ only in how a number was spelled give the same
  // text.
  switch (value.kind()) {
    case json::Kind::null: out.append("null"); return;
    case json::Kind::boolean: out.append(*value.as_bool() ? "true" : "false"); return;
    case json::Kind::number: append_canonical_number(out, value.as_number()->text()); return;
    case json::Kind::string: json::append_quoted(out, *value.as_string()); return;
    case json::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_value_text(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::object: {
      // The object keeps its members sorted by key bytes already.
      out.push_back('{');
      bool first = true;
      for (const auto& member : *value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        json::append_quoted(out, member.key);
        out.push_back(':');
        append_canonical_value_text(out, member.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string canonical_value_text(const json::Value& value) {
  std::string out;
  append_canonical_value_text(out, value);
  return out;
}

std::expected<json::Value, WireError> parse_value_text(const WireValue& bytes) {
  return parse_value_bytes(viewed(bytes));
}

std::expected<json::Value, WireError> parse_value_bytes(std::optional<std::string_view> bytes) {
  json::Value value;
  // A failed parse returns the error and drops `value`, so a partly read value doesn't reach the
  // caller.
  SCRIVANTA_TRY(read_value_bytes(bytes, value));
  return value;
}

std::expected<void, WireError> read_value_bytes(std::optional<std::string_view> bytes, json::Value& out) {
  // Absent bytes succeed and leave `out` as it was; a caller that reuses a value must reset it
  // first, or the old content looks like the answer.
  if (!bytes) return {};
  // The reader allows JSON white space (space, tab, line feed, carriage return) around the value
  // and nothing else.
  if (auto read = json::parse_into(*bytes, out); !read)
    return std::unexpected(WireError::not_json(read.error().text()));
  return {};
}

WireValue wire_value(const json::Value& value) {
  // A null is sent as an absent value, not as the text "null". This holds for the whole value
  // only: a null inside an array or object stays in the text.
  if (value.is_null()) return std::nullopt;
  return canonical_value_text(value);
}

}  // namespace scrivanta::replica_client::codec
