#pragma once
// The embedded front-end: a table of (path, brotli stream) pairs compiled into the executable, the
// sorted script hashes the served policy gains, and serving: a known path answers its decompressed
// bytes with the content type of its extension, any other path answers the HTML document, so that
// a window opened on an application path ("widget/typing-speed") loads the one document with its
// path intact.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::plexo_ui {

struct AssetEntry {
  std::string_view path;                     // absolute within the application: "/index.html", "/assets/x-1a2b3c4d.js"
  std::span<const std::uint8_t> compressed;  // one brotli stream
};

inline constexpr std::string_view kIndexPath = "/index.html";

struct ServedAsset {
  std::string path;  // the table path that answered (the HTML document for a fallback)
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::string content_security_policy;  // set for the HTML document only
};

// The content type served for a path, by its extension ("text/html", "text/javascript", ...).
std::string_view content_type_for(std::string_view path);

// Decompresses one brotli stream; fails with a short text when the stream is damaged or truncated.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

class AssetTable {
 public:
  // The entries need not be sorted; the hashes are "sha256-<base64>" texts, one per script.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes);

  std::size_t size() const { return entries_.size(); }
  const AssetEntry* find(std::string_view path) const;
  // Sorted by text.
  const std::vector<std::string>& script_hashes() const { return hashes_; }
  // The policy the HTML document is served under: the configured one plus the script hashes.
  const std::string& document_policy() const { return policy_; }

  // Answers a request path (with or without its leading "/", a query or fragment is dropped).
  // Fails only when the table lacks the HTML document or an entry does not decompress.
  std::expected<ServedAsset, std::string> serve(std::string_view request_path) const;

 private:
  std::vector<AssetEntry> entries_;
  std::vector<std::string> hashes_;
  std::string policy_;
};

// The table compiled into the executable (generated from the front-end's build output).
const AssetTable& embedded_assets();

}  // namespace scrivanta::plexo_ui
