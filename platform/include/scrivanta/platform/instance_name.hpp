#pragma once
// The optional instance name that lets several service instances run side by side.

#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::platform {

inline constexpr std::string_view kInstanceVariable = "SCRIVANTA_PLEXO_INSTANCE";

// Cleans a raw value: trims Unicode white space, lower-cases A-Z, keeps only '-', digits and
// a-z, keeps at most 32 characters; nothing left or exactly "default" means no instance.
// Invalid UTF-8 means no instance.
std::optional<std::string> sanitize_instance_name(std::string_view raw);

// The instance name from the environment, read at every call.
std::optional<std::string> instance_name();

}  // namespace scrivanta::platform
