#pragma once
// The discovery file (ipc-discovery.json, or ipc-discovery-<instance>.json, in the local data
// folder): where the running service listens and the token its WebSocket listener expects. The
// token is a secret: the file is private (0600) in a private folder (0700), and nothing here
// logs it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform::logs {

struct DiscoveryFile {
  std::optional<std::string> ws_url;  // "ws://127.0.0.1:<port>/"
  std::optional<std::filesystem::path> uds_path;
  std::optional<std::string> pipe_name;  // always none from this service
  std::optional<std::string> token;      // left out of the file when none

  bool operator==(const DiscoveryFile&) const = default;
};

// A fresh discovery token: a random version-4 UUID, hyphenated, lower case (36 characters), from
// the system's random source. Drawn once per start; the WebSocket listener expects the same one.
std::expected<std::string, IoError> new_discovery_token();

// The file's text: pretty JSON, members in declared order, an absent value as null except the
// token, which is then left out; no line feed after the closing brace. Fails (invalid data,
// "path contains invalid UTF-8 characters") when uds_path is not UTF-8.
std::expected<std::string, IoError> discovery_text(const DiscoveryFile& doc);

// Creates the parent folder, restricts it to 0700, writes "<target>.tmp" (0600), flushes it and
// renames it over the target. A failure leaves the previous file as it was.
std::expected<void, IoError> write_discovery_file(const std::filesystem::path& target, const DiscoveryFile& doc);

// Writes the file at discovery_file_path(), then removes the file at the legacy location when that
// names another file.
std::expected<void, IoError> publish_discovery_file(const DiscoveryFile& doc);

// Reads one JSON object with the four members as text or null; anything else gives none.
std::optional<DiscoveryFile> read_discovery_at(const std::filesystem::path& path);
// The current location first, then the legacy one when it names another file.
std::optional<DiscoveryFile> read_discovery_file();

// Why a client must not believe the discovery file at `path`: it hands out the service's
// credential and names the socket to trust, so only a regular file of the current user that no
// one else may write is believed. None when it may be read; otherwise "refusing discovery file
// <path>: it is not a regular file" (or "…: it is not owned by the current user", "…: it is
// writable by other users"), or "cannot examine discovery file <path>: <system text>".
std::optional<std::string> discovery_file_refusal(const std::filesystem::path& path);

}  // namespace scrivanta::platform::logs
