#pragma once
// Enumerations that the service names in its log lines by their diagnostic names (diagnostic.hpp):
// the operating system a client reports, the cloud sign-in state and the result of ejecting a
// device's USB volume. Their JSON forms, where they have one, belong to the code that exchanges
// them; here they are only values.

#include <cstdint>

namespace scrivanta::protocol {

enum class ClientOs : std::uint8_t { macos, windows, linux_os, ios, android, unset };

enum class SignInState : std::uint8_t { signed_out, awaiting_approval, signed_in, denied, expired, error };

enum class UsbEjectOutcome : std::uint8_t {
  done,
  pending,
  no_host,
  plexo_ejects,
  replug,
  not_attached,
  unsupported,
  failed,
  in_use,
};

}  // namespace scrivanta::protocol
