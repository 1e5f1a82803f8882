/*
 * Creates trace ids and writes log lines enriched with the context they were logged in. Both
 * public log calls go through log_with, which merges the caller's fields with those of the
 * enclosing spans and the current trace id. The merged vector then goes to emit, which picks a
 * compiled function by field count, because the platform sinks accept only a braced list. Spans
 * link to their parent when they are made, and that chain is what each log call walks.
 */
#include "scrivanta/device_driver/trace.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace scrivanta::device_driver::trace {

TraceId make_trace_id(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

TraceId fresh_trace_id() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it, so the loop
  // continues from the bytes already filled and adds only positive results.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  // The masks keep the low random bits and overwrite the top ones: 0xAB becomes 0x4B here, and
  // 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (std::uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0f]);
  }
  return make_trace_id(std::move(text));
}

namespace {

// The platform's log_event takes its fields as a braced list; expand the collected fields into
// one, for as many fields as a line ever carries.
constexpr std::size_t kMaxFields = 24;

// platform::log_event or platform::log_stored_change.
using LogFn = void (*)(platform::LogLevel, std::string_view, std::string_view,
                       std::initializer_list<platform::LogField>);

template <std::size_t... I>
void emit_n(LogFn write, platform::LogLevel level, std::string_view target, std::string_view message,
            const std::vector<platform::LogField>& fields, std::index_sequence<I...>) {
  write(level, target, message, {fields[I]...});
}

using Emitter = void (*)(LogFn, platform::LogLevel, std::string_view, std::string_view,
                         const std::vector<platform::LogField>&);

// Slot N holds a function that expands exactly N fields, since the length of a braced list is
// fixed at compile time.
template <std::size_t... N>
constexpr std::array<Emitter, sizeof...(N)> make_emitters(std::index_sequence<N...>) {
  return {[](LogFn write, platform::LogLevel level, std::string_view target, std::string_view message,
             const std::vector<platform::LogField>& fields) {
    emit_n(write, level, target, message, fields, std::make_index_sequence<N>());
  }...};
}

void emit(LogFn write, platform::LogLevel level, std::string_view target, std::string_view message,
          const std::vector<platform::LogField>& fields) {
  // The table has one slot more than kMaxFields because a line with zero fields needs its own.
  // Larger counts are clamped: of 30 fields, the first 24 are written.
  static constexpr auto kEmitters = make_emitters(std::make_index_sequence<kMaxFields + 1>());
  kEmitters[std::min(fields.size(), kMaxFields)](write, level, target, message, fields);
}

void log_with(LogFn write, platform::LogLevel level, std::string_view target, std::string_view message,
              std::initializer_list<platform::LogField> fields) {
  // Checked first so that a disabled level costs neither the vector copy nor the span walk.
  if (!platform::log_enabled(level)) return;
  std::vector<platform::LogField> all(fields.begin(), fields.end());
  auto has = [&all](std::string_view name) {
    return std::any_of(all.begin(), all.end(), [&](const platform::LogField& f) { return f.name == name; });
  };
  // The walk goes from the innermost span outwards and skips names already present, so a caller's
  // field wins over a span's, and an inner span's over an outer one's.
  for (SpanHandle span = current_span(); span; span = span->parent) {
    for (const platform::LogField& field : span->fields) {
      if (!has(field.name)) all.push_back(field);
    }
  }
  if (TraceId id = current_trace_id(); id && !has("trace_id")) all.push_back({"trace_id", *id});
  emit(write, level, target, message, all);
}

}  // namespace

// The parent is the span current at creation, not the one current when a line is logged later.
SpanHandle make_span(std::string name, std::vector<platform::LogField> fields) {
  return std::make_shared<const LogSpan>(LogSpan{std::move(name), std::move(fields), current_span()});
}

void log(platform::LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<platform::LogField> fields) {
  log_with(platform::log_event, level, target, message, fields);
}

void log_stored_change(platform::LogLevel level, std::string_view target, std::string_view message,
                       std::initializer_list<platform::LogField> fields) {
  log_with(platform::log_stored_change, level, target, message, fields);
}

}  // namespace scrivanta::device_driver::trace
