#include "scrivanta/platform/stores/keymap_doc.hpp"

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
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

std::string keymap_file_text(const protocol::Keymap& keymap) {
  return persistence::render_versioned(kKeymapDocumentVersion, keymap);
}

std::expected<void, MigrationError> write_keymap_file(const persistence::DocumentContext& context,
                                                      const KeymapSaveRequest& request) {
  // Reading first also refuses to replace a malformed file or one from a newer build.
  std::string previous_text;
  auto previous = SCRIVANTA_TRY(read_keymap_file(context, &previous_text));
  if (previous && context.history_path) {
    // The replaced keymap goes to the history before the file changes: if the append fails, the
    // save fails with keymap.json still holding that keymap.
    history::KeymapHistoryEntry entry{time::unix_ms(request.requested_at), std::string(kKindKeymap), request.summary,
                                      std::move(*previous)};
    if (auto appended = append_line(*context.history_path, entry); !appended) return appended;
  }
  // The file the read accepted needs no second version check while it is unchanged.
  return persistence::write_versioned_text(context.path, kKeymapDocumentVersion, keymap_file_text(request.keymap),
                                           previous ? &previous_text : nullptr);
}

std::shared_ptr<KeymapDocument> make_keymap_document(persistence::DocumentContext context, runtime::Clock& clock) {
  return KeymapDocument::create(
      std::move(context),
      [](const persistence::DocumentContext& c) -> std::expected<std::optional<KeymapSaveRequest>, MigrationError> {
        auto keymap = SCRIVANTA_TRY(read_keymap_file(c));
        if (!keymap) return std::nullopt;
        return KeymapSaveRequest{std::move(*keymap), {}, {}};
      },
      [](const persistence::DocumentContext& c, const KeymapSaveRequest& r) { return write_keymap_file(c, r); }, clock);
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
    std::string_view dir, const protocol::Keymap& keymap, std::string summary) {
  SCRIVANTA_CO_TRY(auto document, keymap_document(dir));
  KeymapSaveRequest request{keymap.clone(), std::move(summary), std::chrono::system_clock::now()};
  auto saved = co_await document->save_within(std::move(request), persistence::kDocumentWait);
  if (!saved) co_return std::unexpected(DeviceStoreError(DeviceStoreError::Store{std::move(saved.error())}));
  co_return std::move(*saved);
}

}  // namespace scrivanta::platform::device_storage
