#include "scrivanta/korrin_wire/wire_error.hpp"

#include <array>

namespace korrin::wire {

namespace {

struct ErrorText {
  std::string_view name;
  std::string_view message;
};

constexpr std::array<ErrorText, 16> kTexts{{
    {"WontImplement", "This feature will never be implemented"},
    {"NotYetImplemented", "This feature is not implemented yet"},
    {"SerializeBufferFull", "The serialize buffer is full"},
    {"SerializeSeqLengthUnknown", "The length of a sequence must be known"},
    {"DeserializeUnexpectedEnd", "Hit the end of buffer, expected more data"},
    {"DeserializeBadVarint", "Found a varint that didn't terminate. Is the usize too big for this platform?"},
    {"DeserializeBadBool", "Found a bool that wasn't 0 or 1"},
    {"DeserializeBadChar", "Found an invalid unicode char"},
    {"DeserializeBadUtf8", "Tried to parse invalid utf-8"},
    {"DeserializeBadOption", "Found an Option discriminant that wasn't 0 or 1"},
    {"DeserializeBadEnum", "Found an enum discriminant that was > u32::max_value()"},
    {"DeserializeBadEncoding", "The original data was not well encoded"},
    {"DeserializeBadCrc", "Bad CRC while deserializing"},
    {"SerializeCustom", "Serialization failed: the value cannot be encoded"},
    {"DeserializeCustom", "A decoded value is outside the domain of its type"},
    {"CollectStrError", "Error while processing `collect_str` during serialization"},
}};

const ErrorText& text_of(WireError error) {
  auto index = static_cast<std::size_t>(error);
  return kTexts[index < kTexts.size() ? index : static_cast<std::size_t>(WireError::DeserializeCustom)];
}

}  // namespace

std::string_view name(WireError error) { return text_of(error).name; }
std::string_view message(WireError error) { return text_of(error).message; }

}  // namespace korrin::wire
