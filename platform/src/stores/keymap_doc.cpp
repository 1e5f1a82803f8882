#include "scrivanta/platform/stores/keymap_doc.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::device_storage {

std::expected<std::optional<protocol::Keymap>, MigrationError> read_keymap_file(
    const persistence::DocumentContext& context, std::string* text_read) {
  auto keymap = persistence::read_versioned<protocol::Keymap>(context.path, kKeymapDocumentVersion, context.migrations,
                                                              text_read);
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  if (*keymap) (*keymap)->refresh_stale_defaults();
  return keymap;
}

std::string keymap_file_text(const protocol::Keymap& keymap, std::size_t size_hint) {
  return persistence::render_versioned(kKeymapDocumentVersion, keymap, size_hint);
}

namespace {

// JSON text without the white space between its tokens (strings are copied as they stand,
// escapes and all). The pretty and the compact writer put out the same tokens and differ only in
// that white space, so for the pretty text of a value this is the compact text of that value.
// Over half of a pretty keymap is indentation, so this runs once per save over some 350 KB: it
// copies byte by byte into room made up front and writes over what it drops, rather than
// appending each run between two blanks.
void append_compact(std::string& out, std::string_view text) {
  enum : unsigned char { kKept, kBlank, kQuote };
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> c{};
    c[' '] = c['\n'] = c['\t'] = c['\r'] = kBlank;
    c['"'] = kQuote;
    return c;
  }();
  const std::size_t base = out.size();
  out.resize_and_overwrite(base + text.size(), [&](char* buf, std::size_t) {
    char* w = buf + base;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
      const unsigned char c = static_cast<unsigned char>(*p++);
      const unsigned char kind = kClass[c];
      *w = static_cast<char>(c);
      w += kind != kBlank;
      if (kind != kQuote) continue;
      while (p < end) {
        const char s = *p++;
        *w++ = s;
        if (s == '"') break;
        if (s == '\\' && p < end) *w++ = *p++;
      }
    }
    return static_cast<std::size_t>(w - buf);
  });
}

// The keymap in the compact text of an envelope; none when the text does not have its form.
std::optional<std::string_view> compact_keymap_in(std::string_view compact_envelope) {
  const std::string head = "{\"schema_version\":" + std::to_string(kKeymapDocumentVersion) + ",\"data\":";
  if (compact_envelope.size() <= head.size() || !compact_envelope.starts_with(head) || !compact_envelope.ends_with('}'))
    return std::nullopt;
  return compact_envelope.substr(head.size(), compact_envelope.size() - head.size() - 1);
}

// Whether the text is UTF-8. Nearly every keymap is ASCII, which a look at the high bits of eight
// bytes at a time settles; only other text is decoded.
bool is_utf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size() && !high; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high = word & kHighBits;
  }
  for (; i < text.size() && !high; ++i) high = static_cast<unsigned char>(text[i]) & 0x80;
  return !high || !protocol::validate_utf8(text);
}

// Whether decoding `text`, just written for `keymap`, gives back exactly `keymap`: reading
// refuses text that is not UTF-8 (the writer passes any bytes through) and refreshes the defaults
// of a keymap of factory revision 0.
bool reads_back_unchanged(const protocol::Keymap& keymap, std::string_view text) {
  return keymap.factory_revision != 0 && is_utf8(text);
}

// The write step; `last_text` (none for a one-off write) is the text of the last file this
// writer wrote, when that file reads back as the keymap it was written from.
std::expected<void, MigrationError> write_keymap(const persistence::DocumentContext& context,
                                                 const KeymapSaveRequest& request,
                                                 std::optional<std::string>* last_text) {
  const std::uint64_t at = time::unix_ms(request.requested_at);
  const std::optional<std::string> remembered = last_text ? std::exchange(*last_text, std::nullopt) : std::nullopt;
  std::string previous_text;
  bool replaces = false;
  std::string line;  // the history line of the keymap replaced
  if (remembered) {
    // Still exactly the file this writer wrote: it holds the keymap written then, so it need not
    // be decoded (nor its version checked) again.
    auto bytes = read_whole_file(context.path);
    if (bytes && *bytes == *remembered) {
      replaces = !context.history_path;
      if (context.history_path) {
        std::string compact;
        append_compact(compact, *bytes);
        if (auto keymap = compact_keymap_in(compact)) {
          history::append_keymap_line_text(line, at, kKindKeymap, request.summary, *keymap);
          replaces = true;
        }
      }
      if (replaces) previous_text = std::move(*bytes);
    }
  }
  if (!replaces) {
    // Reading first also refuses to replace a malformed file or one from a newer build.
    auto previous = SCRIVANTA_TRY(read_keymap_file(context, &previous_text));
    replaces = previous.has_value();
    if (previous && context.history_path)
      history::append_line_text(
          line, history::KeymapHistoryEntry{at, std::string(kKindKeymap), request.summary, std::move(*previous)});
  }
  // The replaced keymap goes to the history before the file changes: if the append fails, the
  // save fails with keymap.json still holding that keymap. Its flush runs while the new text is
  // rendered and written, and is waited for before that text replaces the file.
  std::optional<FlushingAppend> appended;
  if (!line.empty()) appended.emplace(SCRIVANTA_TRY(start_keymap_line_append(*context.history_path, line)));
  std::string text = keymap_file_text(request.keymap, previous_text.size());
  std::function<std::expected<void, MigrationError>()> line_stored;
  if (appended) line_stored = [&] { return appended->finish(); };
  // The file this save replaces was read a moment ago and accepted (its version is one this
  // build reads), so it is not read and checked a second time; where there was none to read, the
  // write makes the newer-document check itself.
  if (replaces)
    SCRIVANTA_TRY(persistence::replace_versioned_text(context.path, text, line_stored));
  else
    SCRIVANTA_TRY(persistence::write_versioned_text(context.path, kKeymapDocumentVersion, text, nullptr, line_stored));
  if (last_text && reads_back_unchanged(request.keymap, text)) *last_text = std::move(text);
  return {};
}

}  // namespace

std::expected<void, MigrationError> write_keymap_file(const persistence::DocumentContext& context,
                                                      const KeymapSaveRequest& request) {
  return write_keymap(context, request, nullptr);
}

std::expected<void, MigrationError> KeymapFileWriter::write(const persistence::DocumentContext& context,
                                                            const KeymapSaveRequest& request) {
  return write_keymap(context, request, &last_text_);
}

std::shared_ptr<KeymapDocument> make_keymap_document(persistence::DocumentContext context, runtime::Clock& clock) {
  return KeymapDocument::create(
      std::move(context),
      [](const persistence::DocumentContext& c) -> std::expected<std::optional<KeymapSaveRequest>, MigrationError> {
        auto keymap = SCRIVANTA_TRY(read_keymap_file(c));
        if (!keymap) return std::nullopt;
        return KeymapSaveRequest{std::move(*keymap), {}, {}};
      },
      [writer = std::make_shared<KeymapFileWriter>()](const persistence::DocumentContext& c,
                                                      const KeymapSaveRequest& r) { return writer->write(c, r); },
      clock);
}

asio::awaitable<std::expected<std::optional<protocol::Keymap>, DeviceStoreError>> DeviceStorage::load_keymap(
    std::string_view dir) {
  SCRIVANTA_CO_TRY(auto document, keymap_document(dir));
  auto loaded = co_await document->load_within(persistence::kDocumentWait);
  if (!loaded) co_return std::unexpected(DeviceStoreError(DeviceStoreError::Store{std::move(loaded.error())}));
  if (!*loaded) co_return std::optional<protocol::Keymap>();
  co_return std::optional<protocol::Keymap>(std::move((*loaded)->keymap));
}

asio::awaitable<std::expected<persistence::SaveProgress, DeviceStoreError>> DeviceStorage::save_keymap(
    std::string_view dir, protocol::Keymap keymap, std::string summary) {
  SCRIVANTA_CO_TRY(auto document, keymap_document(dir));
  KeymapSaveRequest request{std::move(keymap), std::move(summary), std::chrono::system_clock::now()};
  auto saved = co_await document->save_within(std::move(request), persistence::kDocumentWait);
  if (!saved) co_return std::unexpected(DeviceStoreError(DeviceStoreError::Store{std::move(saved.error())}));
  co_return std::move(*saved);
}

}  // namespace scrivanta::platform::device_storage
