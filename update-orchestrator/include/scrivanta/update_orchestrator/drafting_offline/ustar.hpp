#pragma once
// The tar dialect of offline-update bundles: POSIX ustar with regular files only, fixed header
// values, and pax extended headers that carry nothing but a long member name.
//
//   auto written = ustar::write_bundle(cache / "archives-….tar", members);   // (digest hex, length)
//   auto inrelease = ustar::read_bundle(index_path, "scrivanta/dists/trixie/InRelease");
//
// The reader never extracts: every member is either skipped or, for the one wanted name of at
// most 1 MiB, read into memory. Both calls block; run them on a blocking worker.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace scrivanta::update_orchestrator::drafting_offline::ustar {

inline constexpr std::size_t kBlock = 512;
inline constexpr std::size_t kBufferSize = 8192;
// The largest wanted member the reader takes into memory.
inline constexpr std::uint64_t kMaxWantedMember = 1048576;

// An I/O failure of the writer: an operating-system error with its own text, or one of the
// writer's own refusals (kind Other).
struct IoError {
  enum class Kind { Os, Other };
  Kind kind = Kind::Other;
  std::string text;
  const std::string& display() const { return text; }
  static IoError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static IoError os(std::string text) { return {Kind::Os, std::move(text)}; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The content of one member: bytes in memory, or a file of this computer that must hold exactly
// the declared number of bytes when it is copied.
struct FileSource {
  std::filesystem::path path;
  std::uint64_t size = 0;
};
using MemberSource = std::variant<std::string, FileSource>;

struct BundleMember {
  std::string name;
  MemberSource source;
};

using Header = std::array<std::uint8_t, kBlock>;

// The member-name rule: 1 to 255 bytes, no leading "/", no control character, no empty, "." or
// ".." component; under one of the origins "scrivanta", "debian", "debian-security", or exactly
// "manifest.json".
bool is_bundle_name(std::string_view name);

// How a name fits the plain ustar fields: (prefix, rest), or none when it must travel in a pax
// record (or fails the name rule).
std::optional<std::pair<std::string, std::string>> split_name(std::string_view name);

// "L path=NAME\n", L counting the whole record with its own digits.
std::string pax_path_record(std::string_view name);

// Writes `value` as width - 1 zero-padded octal digits and a NUL into `field`.
std::expected<void, IoError> octal_field(std::span<std::uint8_t> field, std::uint64_t value);

// One header block with the dialect's fixed values and its checksum.
std::expected<Header, IoError> header(std::string_view prefix, std::string_view name, std::uint64_t size,
                                      char typeflag);

struct Written {
  std::string digest_hex;  // SHA-256 of the whole archive, lower case
  std::uint64_t length = 0;
  friend bool operator==(const Written&, const Written&) = default;
};

// Writes the archive, members sorted by name, through a private temporary file beside the
// destination that is synced and renamed into place; the destination is never half-written.
std::expected<Written, IoError> write_bundle(const std::filesystem::path& destination,
                                             std::vector<BundleMember> members);

// Reader helpers: a numeric header field, and the name a pax header's data carries.
std::optional<std::uint64_t> parse_octal(std::span<const std::uint8_t> field);
std::expected<std::string, std::string> parse_pax_path(std::string_view data);

// Reads and checks the whole archive; answers the content of the wanted member (none when it is
// absent or larger than 1 MiB) or the first problem met, as a message.
std::expected<std::optional<std::string>, std::string> read_bundle(const std::filesystem::path& path,
                                                                   std::string_view wanted);

}  // namespace scrivanta::update_orchestrator::drafting_offline::ustar
