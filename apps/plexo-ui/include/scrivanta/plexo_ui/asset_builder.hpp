#pragma once
// The build step behind the embedded front-end: reads the front-end's build output, compresses
// every file as one brotli stream, hashes every script module for the policy and writes the C++
// source that holds the table.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace scrivanta::plexo_ui {

struct BuiltAsset {
  std::string path;  // "/index.html", "/assets/...": the file's place below the output folder
  std::vector<std::uint8_t> compressed;
  std::size_t original_size = 0;
};

struct BuiltAssetSet {
  std::vector<BuiltAsset> assets;          // sorted by path
  std::vector<std::string> script_hashes;  // "sha256-<base64>", one per script module, sorted
};

// "sha256-" followed by the standard base64 (with padding) of the SHA-256 digest: the form a
// policy's script source names a script by.
std::string script_hash(std::span<const std::uint8_t> content);

// What a set is read for: the embedded table needs every file compressed; the policy needs only
// the scripts' hashes, and compressing a whole build at brotli's best takes seconds.
enum class AssetPacking { Compressed, HashesOnly };

// Every regular file below `folder` (links and other kinds are skipped); with HashesOnly each
// asset's `compressed` stays empty. Fails when the folder cannot be read, a file cannot be read or
// compressed, or it holds no index.html.
std::expected<BuiltAssetSet, std::string> build_asset_set(const std::filesystem::path& folder,
                                                          AssetPacking packing = AssetPacking::Compressed);

// A C++ source defining scrivanta::plexo_ui::embedded_assets() over the set.
std::string generated_asset_source(const BuiltAssetSet& set);

}  // namespace scrivanta::plexo_ui
