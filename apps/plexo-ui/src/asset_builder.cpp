#include "scrivanta/plexo_ui/asset_builder.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"

namespace scrivanta::plexo_ui {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

std::expected<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                             &size, out.data()))
    return std::unexpected(std::string("brotli compression failed"));
  out.resize(size);
  return out;
}
}  // namespace

std::string script_hash(std::span<const std::uint8_t> content) {
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, content);
  if (!sum) return {};
  return "sha256-" + base64(*sum);
}

std::expected<BuiltAssetSet, std::string> build_asset_set(const std::filesystem::path& folder, AssetPacking packing) {
  namespace fs = std::filesystem;
  BuiltAssetSet set;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", folder.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("cannot read {}: {}", folder.string(), ec.message()));
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto text = platform::read_whole_file(it->path());
    if (!text) return std::unexpected(fmt::format("cannot read {}", it->path().string()));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    BuiltAsset asset;
    // Appended rather than `"/" + relative`: GCC 12 reports a false overlap (-Wrestrict) in the
    // inlined insert of a literal before a temporary string.
    asset.path = "/";
    asset.path += it->path().lexically_relative(folder).generic_string();
    asset.original_size = bytes.size();
    if (packing == AssetPacking::Compressed) {
      auto packed = compress(bytes);
      if (!packed) return std::unexpected(asset.path + ": " + packed.error());
      asset.compressed = std::move(*packed);
    }
    if (is_script(asset.path)) set.script_hashes.push_back(script_hash(bytes));
    set.assets.push_back(std::move(asset));
  }
  std::sort(set.assets.begin(), set.assets.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::sort(set.script_hashes.begin(), set.script_hashes.end());
  if (std::none_of(set.assets.begin(), set.assets.end(), [](const auto& a) { return a.path == "/index.html"; }))
    return std::unexpected(fmt::format("{} holds no index.html", folder.string()));
  return set;
}

namespace {
std::string c_string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}
}  // namespace

std::string generated_asset_source(const BuiltAssetSet& set) {
  std::string out =
      "// Generated from the front-end's build output; not edited by hand.\n"
      "#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
      "#include \"scrivanta/plexo_ui/assets.hpp\"\n\nnamespace scrivanta::plexo_ui {\nnamespace {\n";
  for (std::size_t i = 0; i < set.assets.size(); ++i) {
    out += fmt::format("constexpr std::uint8_t kAsset{}[] = {{", i);
    const auto& bytes = set.assets[i].compressed;
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      if (j % 24 == 0) out += "\n  ";
      out += fmt::format("{},", bytes[j]);
    }
    out += "\n};\n";
  }
  out += fmt::format("const AssetEntry kEntries[{}] = {{\n", std::max<std::size_t>(set.assets.size(), 1));
  for (std::size_t i = 0; i < set.assets.size(); ++i)
    out += fmt::format("  {{{}, kAsset{}}},\n", c_string_literal(set.assets[i].path), i);
  out += "};\n";
  out += fmt::format("const std::string_view kHashes[{}] = {{\n", std::max<std::size_t>(set.script_hashes.size(), 1));
  for (const auto& hash : set.script_hashes) out += "  " + c_string_literal(hash) + ",\n";
  out += "};\n}  // namespace\n\n";
  out += fmt::format(
      "const AssetTable& embedded_assets() {{\n"
      "  static const AssetTable table(std::span<const AssetEntry>(kEntries, {}),\n"
      "                                std::span<const std::string_view>(kHashes, {}));\n"
      "  return table;\n}}\n\n}}  // namespace scrivanta::plexo_ui\n",
      set.assets.size(), set.script_hashes.size());
  return out;
}

}  // namespace scrivanta::plexo_ui
