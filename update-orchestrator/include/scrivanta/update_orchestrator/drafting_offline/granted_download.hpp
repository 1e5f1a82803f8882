#pragma once
// Verified downloads into the update cache: every file the release server names (the offer's
// index, each granted package file) lands in the cache under its lower-case SHA-256, checked for
// size and digest before it gets that name, one download at a time per device, stopping when
// the flow ends. Failures become the offline update's reasons; busy servers are waited for.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

inline constexpr std::uint64_t kFileByteCap = 1073741824;

// The server answered 410: the grant has expired.
struct Gone {
  friend bool operator==(const Gone&, const Gone&) = default;
};
using GrantedDownload = std::variant<std::filesystem::path, Gone, OfflineUpdateError>;

// The 32 bytes of exactly 64 hexadecimal digits (either case).
std::optional<std::array<std::uint8_t, 32>> parse_digest_hex(std::string_view text);

// The cache folder joined with the digest in lower case.
std::filesystem::path cache_path_for(const OfflineFlow& flow, std::string_view digest);

// Downloads (or reuses) the file. Must be awaited from a task of the runtime: the transfer runs
// on its blocking pool.
boost::asio::awaitable<GrantedDownload> download_granted_file(OfflineFlow& flow, std::string url, std::string digest,
                                                              std::uint64_t size);

}  // namespace scrivanta::update_orchestrator::drafting_offline
