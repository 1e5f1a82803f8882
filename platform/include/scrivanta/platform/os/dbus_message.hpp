#pragma once
// Thin RAII wrapper over libdbus messages: building arguments with DbusWriter, reading them with
// DbusReader. Containers are opened and closed explicitly, so any signature can be written.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/os/dbus_error.hpp"

struct DBusMessage;

namespace scrivanta::platform {

class DbusWriter;
class DbusReader;

enum class DbusMessageType { MethodCall, MethodReturn, Error, Signal, Invalid };

class DbusMessage {
 public:
  static DbusMessage method_call(std::string_view destination, std::string_view path, std::string_view interface,
                                 std::string_view member);
  static DbusMessage signal(std::string_view path, std::string_view interface, std::string_view member);
  // Takes over one reference of `raw`.
  static DbusMessage adopt(DBusMessage* raw);

  DbusMessage(const DbusMessage& other);
  DbusMessage& operator=(const DbusMessage& other);
  DbusMessage(DbusMessage&& other) noexcept : raw_(other.raw_) { other.raw_ = nullptr; }
  DbusMessage& operator=(DbusMessage&& other) noexcept;
  ~DbusMessage();

  DbusMessageType type() const;
  std::string path() const;
  std::string interface() const;
  std::string member() const;
  std::string sender() const;
  std::string error_name() const;
  std::string signature() const;
  void set_auto_start(bool auto_start);

  // Appends arguments at the end of the body.
  DbusWriter writer();
  // Reads the body from its first argument.
  DbusReader reader() const;

  DBusMessage* raw() const { return raw_; }

 private:
  explicit DbusMessage(DBusMessage* raw) : raw_(raw) {}
  DBusMessage* raw_ = nullptr;
};

// Appends arguments. Errors (out of memory, a container closed without being open) are kept and
// reported by finish(); later appends after an error do nothing.
class DbusWriter {
 public:
  explicit DbusWriter(DBusMessage* message);
  DbusWriter(const DbusWriter&) = delete;
  DbusWriter& operator=(const DbusWriter&) = delete;
  DbusWriter(DbusWriter&&) noexcept;
  ~DbusWriter();

  DbusWriter& string(std::string_view value);
  DbusWriter& object_path(std::string_view value);
  DbusWriter& signature(std::string_view value);
  DbusWriter& boolean(bool value);
  DbusWriter& byte(std::uint8_t value);
  DbusWriter& int32(std::int32_t value);
  DbusWriter& uint32(std::uint32_t value);
  DbusWriter& int64(std::int64_t value);
  DbusWriter& uint64(std::uint64_t value);
  DbusWriter& float64(double value);
  // An "ay" array in one step.
  DbusWriter& bytes(std::span<const std::uint8_t> value);

  // `element_signature` for arrays, the contained signature for variants.
  DbusWriter& open_array(std::string_view element_signature);
  DbusWriter& open_variant(std::string_view contained_signature);
  DbusWriter& open_struct();
  DbusWriter& open_dict_entry();
  DbusWriter& close();

  // Closes any container left open; the error of the first failed step, if any.
  std::expected<void, DbusError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads arguments in order. Each read checks the argument's type; a mismatch is an error and the
// reader does not move.
class DbusReader {
 public:
  DbusReader();
  DbusReader(const DbusReader& other);
  DbusReader& operator=(const DbusReader& other);
  ~DbusReader();

  bool at_end() const;
  // The D-Bus type code of the current argument ('s', 'a', 'v', ...), 0 at the end.
  int current_type() const;
  int element_type() const;  // for an array: the elements' type code
  std::string current_signature() const;

  std::expected<std::string, DbusError> read_string();  // also object paths and signatures
  std::expected<bool, DbusError> read_bool();
  std::expected<std::uint8_t, DbusError> read_byte();
  std::expected<std::int32_t, DbusError> read_int32();
  std::expected<std::uint32_t, DbusError> read_uint32();
  std::expected<std::int64_t, DbusError> read_int64();
  std::expected<std::uint64_t, DbusError> read_uint64();
  std::expected<double, DbusError> read_double();
  std::expected<std::vector<std::uint8_t>, DbusError> read_bytes();        // "ay"
  std::expected<std::vector<std::string>, DbusError> read_string_array();  // "as", "ao"
  // Enters the current array, struct, dict entry or variant and moves past it.
  std::expected<DbusReader, DbusError> recurse();
  // Moves past the current argument whatever it is.
  void skip();

 private:
  friend class DbusMessage;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace scrivanta::platform
