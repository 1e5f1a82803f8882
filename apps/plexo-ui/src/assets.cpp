/*
 * Serves front-end files that are held Brotli-compressed inside the program. AssetTable sorts its
 * entries once on construction, and serve depends on that order through the binary search in find.
 * A request is cut down to a plain path, looked up, unpacked afresh and given a content type by
 * its extension. The index page stands in for unknown paths and alone carries the content security
 * policy.
 */
#include "scrivanta/plexo_ui/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "scrivanta/plexo_ui/app_config.hpp"

namespace scrivanta::plexo_ui {

namespace {
struct TypeRow {
  std::string_view extension;
  std::string_view type;
};
// Each extension starts with its dot, so no path can end with two of these rows and their order is
// free: "/x.mjs" ends in "mjs", which does not match ".js".
constexpr TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
};

// Only the text is lowered, so the suffix must be passed in lower case: "/App.JS" matches ".js",
// but a suffix of ".JS" would match nothing.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
}
}  // namespace

std::string_view content_type_for(std::string_view path) {
  for (const auto& row : kTypes)
    if (ends_with_ci(path, row.extension)) return row.type;
  return "application/octet-stream";
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("cannot create a brotli decoder"));
  std::vector<std::uint8_t> out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Output is saved before the result is examined, because the pass that reports success can
    // also deliver the last bytes.
    out.insert(out.end(), buffer, next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::unexpected(std::string("trailing bytes after the brotli stream"));
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was handed over at the start, so a request for more means the stream was cut
    // short; empty input ends here too.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected(std::string("truncated brotli stream"));
    return std::unexpected(std::string("damaged brotli stream: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes)
    : entries_(entries.begin(), entries.end()) {
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (auto hash : script_hashes) hashes_.emplace_back(hash);
  // Sorting makes the policy text independent of the order in which the hashes were given.
  std::sort(hashes_.begin(), hashes_.end());
  policy_ = content_security_policy_text(hashes_);
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& entry, std::string_view p) { return entry.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<ServedAsset, std::string> AssetTable::serve(std::string_view request_path) const {
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  std::string path = "/";
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  path += request_path;
  if (path == "/") path = kIndexPath;

  const AssetEntry* entry = find(path);
  // An unknown path falls back to the index page: "//settings?tab=2" becomes "/settings" and, with
  // no such entry, yields the index under its own path and content type.
  if (entry == nullptr) entry = find(kIndexPath);
  if (entry == nullptr) return std::unexpected(std::string("the embedded front-end has no ") + std::string(kIndexPath));

  auto body = brotli_decompress(entry->compressed);
  if (!body) return std::unexpected("asset " + std::string(entry->path) + ": " + body.error());
  ServedAsset served;
  served.path = std::string(entry->path);
  served.content_type = std::string(content_type_for(entry->path));
  served.body = std::move(*body);
  if (entry->path == kIndexPath) served.content_security_policy = policy_;
  return served;
}

}  // namespace scrivanta::plexo_ui
