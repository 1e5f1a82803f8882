/*
 * Builds and reads D-Bus messages through the function table that libdbus() returns. A DbusMessage
 * owns one reference to a raw message, or holds null when none could be made, and hands out a
 * writer or a reader for its arguments. The writer keeps a stack of open containers and remembers
 * its first error, so calls can be chained and finish() reports the outcome. The reader moves
 * forward through the arguments, holds its own reference to the message and stays where it is when
 * a value has another type than asked.
 */
#include "scrivanta/platform/os/dbus_message.hpp"

#include <vector>

#include "scrivanta/platform/os/dbus_library.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform {
namespace {

std::string text_or_empty(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Both arguments are D-Bus type codes, which are printable characters, so they go into the text as
// they are: asking for 's' where a 'u' stands gives "expected argument type 's', found 'u'". Code
// 0 means that no argument is left and is shown as 'end'.
DbusError wrong_type(int expected, int found) {
  return DbusError{kDbusErrorWrongType,
                   std::string("expected argument type '") + static_cast<char>(expected) + "', found '" +
                       (found == 0 ? std::string("end") : std::string(1, static_cast<char>(found))) + "'"};
}

}  // namespace

// ---- DbusMessage ----

DbusMessage DbusMessage::method_call(std::string_view destination, std::string_view path, std::string_view interface,
                                     std::string_view member) {
  // Without libdbus there is no message; sending it fails as any message that could not be made.
  if (!dbus_library()) return DbusMessage(nullptr);
  // The copies supply the null terminator that a string_view need not have. An empty destination
  // or interface is passed as null, which leaves that header field out of the message; the path
  // and the member are required.
  const std::string d(destination), p(path), i(interface), m(member);
  return DbusMessage(libdbus().message_new_method_call(d.empty() ? nullptr : d.c_str(), p.c_str(),
                                                       i.empty() ? nullptr : i.c_str(), m.c_str()));
}

DbusMessage DbusMessage::signal(std::string_view path, std::string_view interface, std::string_view member) {
  if (!dbus_library()) return DbusMessage(nullptr);
  const std::string p(path), i(interface), m(member);
  return DbusMessage(libdbus().message_new_signal(p.c_str(), i.c_str(), m.c_str()));
}

// Takes over the caller's reference: none is added here, and the destructor drops the one passed
// in. A caller that goes on using its own reference must add one first.
DbusMessage DbusMessage::adopt(DBusMessage* raw) { return DbusMessage(raw); }

// A copy shares the same libdbus message and does not duplicate its content, so arguments appended
// through one show in the other.
DbusMessage::DbusMessage(const DbusMessage& other) : raw_(other.raw_) {
  if (raw_ != nullptr) libdbus().message_ref(raw_);
}

DbusMessage& DbusMessage::operator=(const DbusMessage& other) {
  if (this != &other) {
    // The new reference is taken before the old one is dropped. If both objects already hold the
    // same message, its count goes from 2 to 3 and back to 2.
    if (other.raw_ != nullptr) libdbus().message_ref(other.raw_);
    if (raw_ != nullptr) libdbus().message_unref(raw_);
    raw_ = other.raw_;
  }
  return *this;
}

DbusMessage& DbusMessage::operator=(DbusMessage&& other) noexcept {
  if (this != &other) {
    if (raw_ != nullptr) libdbus().message_unref(raw_);
    raw_ = other.raw_;
    other.raw_ = nullptr;
  }
  return *this;
}

DbusMessage::~DbusMessage() {
  if (raw_ != nullptr) libdbus().message_unref(raw_);
}

DbusMessageType DbusMessage::type() const {
  if (raw_ == nullptr) return DbusMessageType::Invalid;
  switch (libdbus().message_get_type(raw_)) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL: return DbusMessageType::MethodCall;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN: return DbusMessageType::MethodReturn;
    case DBUS_MESSAGE_TYPE_ERROR: return DbusMessageType::Error;
    case DBUS_MESSAGE_TYPE_SIGNAL: return DbusMessageType::Signal;
    default: return DbusMessageType::Invalid;
  }
}

// The text getters return an empty string both for a null message and for a header field that is
// not set. They copy the text, because the pointer libdbus returns belongs to the message.
std::string DbusMessage::path() const { return raw_ ? text_or_empty(libdbus().message_get_path(raw_)) : std::string(); }
std::string DbusMessage::interface() const {
  return raw_ ? text_or_empty(libdbus().message_get_interface(raw_)) : std::string();
}
std::string DbusMessage::member() const {
  return raw_ ? text_or_empty(libdbus().message_get_member(raw_)) : std::string();
}
std::string DbusMessage::sender() const {
  return raw_ ? text_or_empty(libdbus().message_get_sender(raw_)) : std::string();
}
std::string DbusMessage::error_name() const {
  return raw_ ? text_or_empty(libdbus().message_get_error_name(raw_)) : std::string();
}
std::string DbusMessage::signature() const {
  return raw_ ? text_or_empty(libdbus().message_get_signature(raw_)) : std::string();
}
void DbusMessage::set_auto_start(bool auto_start) {
  if (raw_ != nullptr) libdbus().message_set_auto_start(raw_, auto_start ? TRUE : FALSE);
}

// The writer appends behind the arguments already present. It takes no reference, so the message
// must outlive it; a null message gives a writer that starts out with an error.
DbusWriter DbusMessage::writer() { return DbusWriter(raw_); }

// ---- DbusWriter ----

struct DbusWriter::State {
  std::vector<DBusMessageIter> stack;  // stack[0] is the body; others are open containers
  std::optional<DbusError> error;
  bool valid = false;
};

DbusWriter::DbusWriter(DBusMessage* message) : state_(std::make_unique<State>()) {
  state_->stack.reserve(16);
  state_->stack.emplace_back();
  if (message == nullptr) {
    state_->error = DbusError{kDbusErrorNoMemory, "no message to write to"};
    return;
  }
  libdbus().message_iter_init_append(message, &state_->stack.back());
  state_->valid = true;
}

DbusWriter::DbusWriter(DbusWriter&&) noexcept = default;
// Ends the containers that are still open, which libdbus requires for each one opened. The result
// is dropped here, so a caller that needs to know about errors calls finish() itself first.
DbusWriter::~DbusWriter() { (void)finish(); }

namespace {

// libdbus reads the argument through a pointer, so T must have the exact width of the D-Bus type.
// For the string types the value is itself a char pointer, and the address of that pointer is
// passed.
template <typename T>
bool append_basic(std::vector<DBusMessageIter>& stack, int type, const T& value) {
  return libdbus().message_iter_append_basic(&stack.back(), type, &value) != 0;
}

}  // namespace

// Shared ending of the append methods; it returns from the method that uses it. Once an error is
// set nothing more is appended, so the first error survives a whole chain of calls. The value goes
// to the top of the stack, the innermost open container.
#define SCRIVANTA_DBUS_APPEND(type_code, value)                                           \
  do {                                                                                    \
    if (state_->error) return *this;                                                      \
    if (!append_basic(state_->stack, type_code, value)) {                                 \
      state_->error = DbusError{kDbusErrorNoMemory, "could not append a D-Bus argument"}; \
    }                                                                                     \
    return *this;                                                                         \
  } while (false)

DbusWriter& DbusWriter::string(std::string_view value) {
  const std::string copy(value);
  const char* p = copy.c_str();
  SCRIVANTA_DBUS_APPEND(DBUS_TYPE_STRING, p);
}
DbusWriter& DbusWriter::object_path(std::string_view value) {
  const std::string copy(value);
  const char* p = copy.c_str();
  SCRIVANTA_DBUS_APPEND(DBUS_TYPE_OBJECT_PATH, p);
}
DbusWriter& DbusWriter::signature(std::string_view value) {
  const std::string copy(value);
  const char* p = copy.c_str();
  SCRIVANTA_DBUS_APPEND(DBUS_TYPE_SIGNATURE, p);
}
DbusWriter& DbusWriter::boolean(bool value) {
  // libdbus reads a boolean as the 32-bit dbus_bool_t; given the address of a one-byte bool it
  // would read past its end.
  const dbus_bool_t b = value ? TRUE : FALSE;
  SCRIVANTA_DBUS_APPEND(DBUS_TYPE_BOOLEAN, b);
}
DbusWriter& DbusWriter::byte(std::uint8_t value) { SCRIVANTA_DBUS_APPEND(DBUS_TYPE_BYTE, value); }
DbusWriter& DbusWriter::int32(std::int32_t value) { SCRIVANTA_DBUS_APPEND(DBUS_TYPE_INT32, value); }
DbusWriter& DbusWriter::uint32(std::uint32_t value) { SCRIVANTA_DBUS_APPEND(DBUS_TYPE_UINT32, value); }
DbusWriter& DbusWriter::int64(std::int64_t value) {
  const dbus_int64_t v = value;
  SCRIVANTA_DBUS_APPEND(DBUS_TYPE_INT64, v);
}
DbusWriter& DbusWriter::uint64(std::uint64_t value) {
  const dbus_uint64_t v = value;
  SCRIVANTA_DBUS_APPEND(DBUS_TYPE_UINT64, v);
}
DbusWriter& DbusWriter::float64(double value) { SCRIVANTA_DBUS_APPEND(DBUS_TYPE_DOUBLE, value); }

#undef SCRIVANTA_DBUS_APPEND

DbusWriter& DbusWriter::bytes(std::span<const std::uint8_t> value) {
  open_array("y");
  // An array that failed to open is not on the stack, so close() here would end the caller's
  // container instead.
  if (state_->error) return *this;
  const unsigned char* data = value.data();
  static const unsigned char empty = 0;
  // An empty span may have a null data pointer. libdbus then gets the address of a real byte
  // together with length 0, so the byte is not appended.
  if (data == nullptr) data = &empty;
  if (!libdbus().message_iter_append_fixed_array(&state_->stack.back(), DBUS_TYPE_BYTE, &data,
                                                 static_cast<int>(value.size()))) {
    state_->error = DbusError{kDbusErrorNoMemory, "could not append a byte array"};
  }
  // This also runs after a failed append: close() then sees the error and abandons the array.
  return close();
}

namespace {

bool open_container(std::vector<DBusMessageIter>& stack, int type, const char* signature) {
  DBusMessageIter child;
  if (!libdbus().message_iter_open_container(&stack.back(), type, signature, &child)) return false;
  stack.push_back(child);
  return true;
}

}  // namespace

// The signature describes one element: "{ss}" opens an array of type a{ss}.
DbusWriter& DbusWriter::open_array(std::string_view element_signature) {
  if (state_->error) return *this;
  const std::string sig(element_signature);
  if (!open_container(state_->stack, DBUS_TYPE_ARRAY, sig.c_str())) {
    state_->error = DbusError{kDbusErrorNoMemory, "could not open a D-Bus array"};
  }
  return *this;
}

DbusWriter& DbusWriter::open_variant(std::string_view contained_signature) {
  if (state_->error) return *this;
  const std::string sig(contained_signature);
  if (!open_container(state_->stack, DBUS_TYPE_VARIANT, sig.c_str())) {
    state_->error = DbusError{kDbusErrorNoMemory, "could not open a D-Bus variant"};
  }
  return *this;
}

DbusWriter& DbusWriter::open_struct() {
  if (state_->error) return *this;
  if (!open_container(state_->stack, DBUS_TYPE_STRUCT, nullptr)) {
    state_->error = DbusError{kDbusErrorNoMemory, "could not open a D-Bus struct"};
  }
  return *this;
}

DbusWriter& DbusWriter::open_dict_entry() {
  if (state_->error) return *this;
  if (!open_container(state_->stack, DBUS_TYPE_DICT_ENTRY, nullptr)) {
    state_->error = DbusError{kDbusErrorNoMemory, "could not open a D-Bus dict entry"};
  }
  return *this;
}

DbusWriter& DbusWriter::close() {
  // With one entry left only the body is there, and it is never popped. An earlier error is kept,
  // since a failed open leaves its matching close() one too many.
  if (state_->stack.size() < 2) {
    if (!state_->error) state_->error = DbusError{kDbusErrorWrongType, "closed a container that was not open"};
    return *this;
  }
  // The child comes off the stack first, so that back() is its parent; both libdbus calls below
  // need the pair.
  DBusMessageIter child = state_->stack.back();
  state_->stack.pop_back();
  if (state_->error) {
    libdbus().message_iter_abandon_container(&state_->stack.back(), &child);
  } else if (!libdbus().message_iter_close_container(&state_->stack.back(), &child)) {
    state_->error = DbusError{kDbusErrorNoMemory, "could not close a D-Bus container"};
  }
  return *this;
}

// Can be called again: once the containers are ended the loop has nothing to do, and the same
// result comes back. A writer without state, as after a move, reports success, so its destructor
// can run.
std::expected<void, DbusError> DbusWriter::finish() {
  if (!state_) return {};
  while (state_->stack.size() > 1) close();
  if (state_->error) return std::unexpected(*state_->error);
  return {};
}

// ---- DbusReader ----

struct DbusReader::State {
  DBusMessageIter iter{};
  DBusMessage* message = nullptr;  // referenced while the reader lives
  bool empty = true;
};

DbusReader::DbusReader() : state_(std::make_unique<State>()) {}

DbusReader::DbusReader(const DbusReader& other) : state_(std::make_unique<State>(*other.state_)) {
  if (state_->message != nullptr) libdbus().message_ref(state_->message);
}

DbusReader& DbusReader::operator=(const DbusReader& other) {
  if (this != &other) {
    if (other.state_->message != nullptr) libdbus().message_ref(other.state_->message);
    if (state_->message != nullptr) libdbus().message_unref(state_->message);
    *state_ = *other.state_;
  }
  return *this;
}

DbusReader::~DbusReader() {
  if (state_ && state_->message != nullptr) libdbus().message_unref(state_->message);
}

DbusReader DbusMessage::reader() const {
  DbusReader r;
  if (raw_ == nullptr) return r;
  r.state_->message = raw_;
  libdbus().message_ref(raw_);
  // libdbus returns false for a message without arguments; the reader then counts as at its end
  // and leaves the iterator alone.
  r.state_->empty = !libdbus().message_iter_init(raw_, &r.state_->iter);
  return r;
}

bool DbusReader::at_end() const { return current_type() == DBUS_TYPE_INVALID; }

int DbusReader::current_type() const {
  if (state_->empty) return DBUS_TYPE_INVALID;
  return libdbus().message_iter_get_arg_type(&state_->iter);
}

int DbusReader::element_type() const {
  if (current_type() != DBUS_TYPE_ARRAY) return DBUS_TYPE_INVALID;
  return libdbus().message_iter_get_element_type(&state_->iter);
}

std::string DbusReader::current_signature() const {
  if (at_end()) return {};
  // libdbus allocates this text for the caller, so it has to go back through libdbus's own free
  // once copied.
  char* sig = libdbus().message_iter_get_signature(&state_->iter);
  std::string out = sig == nullptr ? std::string() : std::string(sig);
  libdbus().free(sig);
  return out;
}

void DbusReader::skip() {
  if (!at_end()) libdbus().message_iter_next(&state_->iter);
}

namespace {

// Raw is the type libdbus writes into, T the one the caller gets. A mismatch returns before the
// iterator is touched, so the caller can try another type at the same place; success moves on by
// one argument.
template <typename T, typename Raw = T>
std::expected<T, DbusError> read_basic(DBusMessageIter& iter, int found, int type) {
  if (found != type) return std::unexpected(wrong_type(type, found));
  Raw value{};
  libdbus().message_iter_get_basic(&iter, &value);
  libdbus().message_iter_next(&iter);
  return static_cast<T>(value);
}

}  // namespace

std::expected<std::string, DbusError> DbusReader::read_string() {
  const int t = current_type();
  if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH && t != DBUS_TYPE_SIGNATURE) {
    return std::unexpected(wrong_type(DBUS_TYPE_STRING, t));
  }
  const char* value = nullptr;
  libdbus().message_iter_get_basic(&state_->iter, &value);
  libdbus().message_iter_next(&state_->iter);
  // The pointer leads into the message, which this reader keeps referenced, so it still holds
  // after the iterator has moved on.
  return text_or_empty(value);
}

std::expected<bool, DbusError> DbusReader::read_bool() {
  return read_basic<bool, dbus_bool_t>(state_->iter, current_type(), DBUS_TYPE_BOOLEAN);
}
std::expected<std::uint8_t, DbusError> DbusReader::read_byte() {
  return read_basic<std::uint8_t>(state_->iter, current_type(), DBUS_TYPE_BYTE);
}
std::expected<std::int32_t, DbusError> DbusReader::read_int32() {
  return read_basic<std::int32_t, dbus_int32_t>(state_->iter, current_type(), DBUS_TYPE_INT32);
}
std::expected<std::uint32_t, DbusError> DbusReader::read_uint32() {
  return read_basic<std::uint32_t, dbus_uint32_t>(state_->iter, current_type(), DBUS_TYPE_UINT32);
}
std::expected<std::int64_t, DbusError> DbusReader::read_int64() {
  return read_basic<std::int64_t, dbus_int64_t>(state_->iter, current_type(), DBUS_TYPE_INT64);
}
std::expected<std::uint64_t, DbusError> DbusReader::read_uint64() {
  return read_basic<std::uint64_t, dbus_uint64_t>(state_->iter, current_type(), DBUS_TYPE_UINT64);
}
std::expected<double, DbusError> DbusReader::read_double() {
  return read_basic<double>(state_->iter, current_type(), DBUS_TYPE_DOUBLE);
}

std::expected<std::vector<std::uint8_t>, DbusError> DbusReader::read_bytes() {
  if (current_type() != DBUS_TYPE_ARRAY || element_type() != DBUS_TYPE_BYTE) {
    return std::unexpected(
        DbusError{kDbusErrorWrongType, "expected a byte array, found '" + current_signature() + "'"});
  }
  DBusMessageIter child;
  libdbus().message_iter_recurse(&state_->iter, &child);
  const unsigned char* data = nullptr;
  int length = 0;
  libdbus().message_iter_get_fixed_array(&child, &data, &length);
  std::vector<std::uint8_t> out(data, data + (length > 0 ? length : 0));
  libdbus().message_iter_next(&state_->iter);
  return out;
}

std::expected<std::vector<std::string>, DbusError> DbusReader::read_string_array() {
  // element_type() gives DBUS_TYPE_INVALID when the current argument is no array, so this one test
  // covers that case too.
  const int element = element_type();
  if (element != DBUS_TYPE_STRING && element != DBUS_TYPE_OBJECT_PATH && element != DBUS_TYPE_SIGNATURE) {
    return std::unexpected(
        DbusError{kDbusErrorWrongType, "expected an array of strings, found '" + current_signature() + "'"});
  }
  auto inner = SCRIVANTA_TRY(recurse());
  std::vector<std::string> out;
  // The end of the array shows as the end of the inner reader, so an empty array gives an empty
  // vector. recurse() has already moved this reader past the array.
  while (!inner.at_end()) {
    auto s = SCRIVANTA_TRY(inner.read_string());
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<DbusReader, DbusError> DbusReader::recurse() {
  const int t = current_type();
  if (t != DBUS_TYPE_ARRAY && t != DBUS_TYPE_STRUCT && t != DBUS_TYPE_DICT_ENTRY && t != DBUS_TYPE_VARIANT) {
    return std::unexpected(wrong_type(DBUS_TYPE_STRUCT, t));
  }
  DbusReader child;
  child.state_->message = state_->message;
  if (child.state_->message != nullptr) libdbus().message_ref(child.state_->message);
  libdbus().message_iter_recurse(&state_->iter, &child.state_->iter);
  // An empty container needs no special case: libdbus reports DBUS_TYPE_INVALID at its start,
  // which at_end() recognises.
  child.state_->empty = false;
  // The child has to be set up before this step, because it starts from the container the iterator
  // stands on. Afterwards the caller can read the next argument without calling skip().
  libdbus().message_iter_next(&state_->iter);
  return child;
}

}  // namespace scrivanta::platform
