#pragma once
// A D-Bus failure: the error name ("org.freedesktop.DBus.Error.ServiceUnknown") and its message.

#include <string>

namespace scrivanta::platform {

struct DbusError {
  std::string name;
  std::string message;

  // "<name>: <message>"
  std::string display() const { return message.empty() ? name : name + ": " + message; }
};

// Names of failures this wrapper reports itself.
inline constexpr const char* kDbusErrorWrongType = "com.kestrovia.Scrivanta.Error.WrongArgumentType";
inline constexpr const char* kDbusErrorNoMemory = "org.freedesktop.DBus.Error.NoMemory";
inline constexpr const char* kDbusErrorDisconnected = "org.freedesktop.DBus.Error.Disconnected";
// No bus can be reached: here, libdbus itself could not be loaded.
inline constexpr const char* kDbusErrorNoServer = "org.freedesktop.DBus.Error.NoServer";

}  // namespace scrivanta::platform
