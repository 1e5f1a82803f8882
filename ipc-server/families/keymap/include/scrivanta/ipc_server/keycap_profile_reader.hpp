#pragma once
// What keymap.get needs of the keycap profiles: the stored profile of one device. The keycap store
// implements it; a test can hand in its own.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/protocol/keymap/keycap_profile.hpp"

namespace scrivanta::ipc_server::keymap {

class KeycapProfileReader {
 public:
  virtual ~KeycapProfileReader() = default;
  // The device's stored profile (the default when it has none), or the store's error text.
  virtual boost::asio::awaitable<std::expected<protocol::KeycapProfile, std::string>> read_keycap_profile(
      std::string device_id) = 0;
};

}  // namespace scrivanta::ipc_server::keymap
