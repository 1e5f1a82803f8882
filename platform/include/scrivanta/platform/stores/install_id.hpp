#pragma once
// The install id: a random UUID naming this installation for as long as its config folder lives,
// stored as "install-id" (36 lower-case characters, no line break, mode 0600).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/paths.hpp"

namespace scrivanta::platform::install_id {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // Version 4 from the operating system's random source.
  static std::expected<Uuid, IoError> new_v4();
  // Hyphenated ("67e55044-10b1-426f-9247-bb680e5fe0c8"), simple (32 digits), braced and
  // "urn:uuid:" forms, digits in either case.
  static std::expected<Uuid, std::string> parse(std::string_view text);
  std::string hyphenated() const;  // lower case
  bool operator==(const Uuid&) const = default;
};

struct Missing {};
struct Malformed {
  std::string problem;
};
using ReadResult = std::variant<Uuid, Missing, Malformed, IoError>;

inline constexpr std::string_view kFileName = "install-id";

ReadResult read_install_id(const std::filesystem::path& config_folder);
std::expected<Uuid, IoError> load_or_create(const ServiceDirs& folders);

}  // namespace scrivanta::platform::install_id
