#pragma once
// libdbus-1, loaded on the first D-Bus use instead of at process start: the library and the
// ones behind it (systemd's, the compression and crypto libraries it links) cost every exec of a
// program that may never talk to a bus their mapping, relocations and constructors. The code
// calls libdbus only through this table; the types and constants still come from <dbus/dbus.h>
// (a target that includes this header needs libdbus's include folder, not the library).
//
// Every function is listed once, below, without its "dbus_" prefix; the table's entry has the
// exact type the header declares for it.

#include <dbus/dbus.h>

#include <expected>
#include <string>

#define SCRIVANTA_DBUS_FUNCTIONS(X)          \
  X(threads_init_default)                    \
  X(free)                                    \
  X(error_init)                              \
  X(error_free)                              \
  X(error_is_set)                            \
  X(bus_get_private)                         \
  X(bus_register)                            \
  X(bus_get_unique_name)                     \
  X(bus_name_has_owner)                      \
  X(bus_add_match)                           \
  X(bus_remove_match)                        \
  X(connection_open_private)                 \
  X(connection_set_exit_on_disconnect)       \
  X(connection_close)                        \
  X(connection_unref)                        \
  X(connection_send)                         \
  X(connection_send_with_reply)              \
  X(connection_send_with_reply_and_block)    \
  X(connection_flush)                        \
  X(connection_read_write)                   \
  X(connection_pop_message)                  \
  X(connection_dispatch)                     \
  X(connection_get_is_connected)             \
  X(connection_add_filter)                   \
  X(connection_remove_filter)                \
  X(connection_set_watch_functions)          \
  X(connection_set_timeout_functions)        \
  X(connection_set_wakeup_main_function)     \
  X(connection_set_dispatch_status_function) \
  X(watch_get_enabled)                       \
  X(watch_get_flags)                         \
  X(watch_get_unix_fd)                       \
  X(watch_handle)                            \
  X(timeout_get_enabled)                     \
  X(timeout_get_interval)                    \
  X(timeout_handle)                          \
  X(pending_call_set_notify)                 \
  X(pending_call_get_completed)              \
  X(pending_call_steal_reply)                \
  X(pending_call_cancel)                     \
  X(pending_call_unref)                      \
  X(message_new_method_call)                 \
  X(message_new_signal)                      \
  X(message_ref)                             \
  X(message_unref)                           \
  X(message_get_type)                        \
  X(message_get_path)                        \
  X(message_get_interface)                   \
  X(message_get_member)                      \
  X(message_get_sender)                      \
  X(message_get_error_name)                  \
  X(message_get_signature)                   \
  X(message_set_auto_start)                  \
  X(message_iter_init)                       \
  X(message_iter_init_append)                \
  X(message_iter_next)                       \
  X(message_iter_recurse)                    \
  X(message_iter_get_arg_type)               \
  X(message_iter_get_element_type)           \
  X(message_iter_get_signature)              \
  X(message_iter_get_basic)                  \
  X(message_iter_get_fixed_array)            \
  X(message_iter_append_basic)               \
  X(message_iter_append_fixed_array)         \
  X(message_iter_open_container)             \
  X(message_iter_close_container)            \
  X(message_iter_abandon_container)

namespace scrivanta::platform {

struct DbusLibrary {
#define SCRIVANTA_DBUS_ENTRY(name) decltype(&::dbus_##name) name;
  SCRIVANTA_DBUS_FUNCTIONS(SCRIVANTA_DBUS_ENTRY)
#undef SCRIVANTA_DBUS_ENTRY
};

// The soname of the ABI <dbus/dbus.h> describes.
inline constexpr const char* kDbusSoname = "libdbus-1.so.3";

// Opens `soname` and looks up every function of the table; the error is a sentence naming what
// failed and why. The library stays open once its table is complete.
std::expected<DbusLibrary, std::string> load_dbus_library(const char* soname);

// The process's table: libdbus loaded, and its threading set up, on the first call (once per
// process, whichever thread asks); every later call answers the same.
std::expected<const DbusLibrary*, std::string> dbus_library();

// The table once dbus_library() has answered it: for the code that holds a connection, a message
// or a watch, which only the loaded library can have made.
const DbusLibrary& libdbus();

}  // namespace scrivanta::platform
