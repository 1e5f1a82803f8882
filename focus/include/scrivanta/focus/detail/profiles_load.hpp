#pragma once
// The recovery loop of FocusStore::load over replaceable file operations, so that a test can play
// the other process that repairs or removes the document between two of them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/platform_errors.hpp"

namespace scrivanta::focus::detail {

// How many recovery passes a load runs before it gives up on a document that keeps changing.
inline constexpr int kMaxRecoveryPasses = 8;

struct DecodedProfiles {
  FocusProfilesDoc doc;
  std::uint32_t version = 0;         // after the migration steps
  std::uint32_t stored_version = 0;  // as the value had it
};

struct LoadSteps {
  // Reads and decodes the document (a missing file is Io with a NotFound source).
  std::function<std::expected<DecodedProfiles, platform::MigrationError>()> read_and_decode;
  // Takes the document's sibling lock; dropping the handle releases it.
  std::function<std::expected<std::shared_ptr<void>, platform::IoError>()> lock;
  // Keeps the document under its first free set-aside name and removes it.
  std::function<std::expected<std::filesystem::path, platform::IoError>(std::string_view problem)> set_aside;
  std::function<std::expected<void, platform::MigrationError>(const FocusProfilesDoc&)> save;
  std::function<std::expected<FocusProfilesDoc, platform::MigrationError>()> seed;
};

std::expected<FocusProfilesDoc, platform::MigrationError> run_load(const std::filesystem::path& path,
                                                                   const LoadSteps& steps);

// The text a set-aside document is kept with.
std::string recovery_problem(const platform::MigrationError& error);

// Decodes a value in the stored form; `path` names the document in errors.
std::expected<DecodedProfiles, platform::MigrationError> decode_versioned(const std::filesystem::path& path,
                                                                          json::Value value);

}  // namespace scrivanta::focus::detail
