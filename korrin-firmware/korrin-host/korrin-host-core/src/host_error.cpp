#include "scrivanta/korrin_host_core/host_error.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace korrin::host {

namespace {

bool backtraces_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("SCRIVANTA_BACKTRACE");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return enabled;
}

std::vector<void*> capture_frames() {
  std::vector<void*> frames(64);
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  frames.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return frames;
}

// The texts under the object: its source errors, innermost last.
void append_sources(const HostError::Object& o, std::vector<std::string>& out) {
  if (auto* t = o.get_if<TransportError>()) {
    if (t->kind == TransportError::Kind::WriteError && t->write_error) {
      out.push_back(t->write_error->display());
      if (t->write_error->source) out.push_back(*t->write_error->source);
    } else if (t->kind == TransportError::Kind::Serialization) {
      out.emplace_back(wire::message(t->wire));
    }
  } else if (auto* c = o.get_if<CodecError>()) {
    if (c->kind == CodecError::Kind::Io)
      out.push_back(c->io.display());
    else if (c->kind == CodecError::Kind::Serialization)
      out.emplace_back(wire::message(c->wire));
  } else if (auto* b = o.get_if<BleError>()) {
    if (b->source) out.push_back(*b->source);
  }
}

}  // namespace

std::string HostError::Object::debug() const {
  return std::visit([](const auto& e) { return e.debug(); }, value);
}

struct HostError::Inner {
  Object object;
  std::vector<std::string> contexts;
  std::vector<void*> frames;  // empty when backtraces are off
};

HostError::HostError(Object object)
    : inner_(std::make_unique<Inner>(
          Inner{std::move(object), {}, backtraces_enabled() ? capture_frames() : std::vector<void*>{}})) {}

HostError::HostError(const HostError& other) : inner_(std::make_unique<Inner>(*other.inner_)) {}

HostError& HostError::operator=(const HostError& other) {
  if (this != &other) inner_ = std::make_unique<Inner>(*other.inner_);
  return *this;
}

HostError::HostError(HostError&&) noexcept = default;
HostError& HostError::operator=(HostError&&) noexcept = default;
HostError::~HostError() = default;

HostError HostError::context(std::string text) && {
  inner_->contexts.push_back(std::move(text));
  return std::move(*this);
}

HostError& HostError::add_context(std::string text) {
  inner_->contexts.push_back(std::move(text));
  return *this;
}

std::string HostError::display() const {
  if (!inner_->contexts.empty()) return inner_->contexts.back();
  return inner_->object.display();
}

std::vector<std::string> HostError::chain() const {
  std::vector<std::string> out(inner_->contexts.rbegin(), inner_->contexts.rend());
  out.push_back(inner_->object.display());
  append_sources(inner_->object, out);
  return out;
}

std::string HostError::full_display() const {
  std::string out;
  for (const auto& text : chain()) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

std::string HostError::debug() const {
  std::string out = display();
  if (!inner_->contexts.empty()) {
    out += "\n\nCaused by:";
    auto texts = chain();
    for (std::size_t i = 1; i < texts.size(); ++i) out += fmt::format("\n    {}: {}", i - 1, texts[i]);
  }
  out += "\n\n" + inner_->object.debug();
  return out;
}

const HostError::Object& HostError::object() const { return inner_->object; }
const std::vector<std::string>& HostError::contexts() const { return inner_->contexts; }

std::optional<std::string> HostError::backtrace() const {
  if (inner_->frames.empty()) return std::nullopt;
  char** symbols = ::backtrace_symbols(inner_->frames.data(), static_cast<int>(inner_->frames.size()));
  std::string out;
  for (std::size_t i = 0; i < inner_->frames.size(); ++i) {
    out += fmt::format("{:>4}: {}\n", i, symbols ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

namespace error {

HostError with_context(wire::WireError e, std::string_view text) { return HostError(e).context(std::string(text)); }
HostError usb_context(UsbError e, std::string_view text) { return HostError(std::move(e)).context(std::string(text)); }
HostError usb_context_formatted(UsbError e, std::string text) {
  return HostError(std::move(e)).context(std::move(text));
}
HostError active_configuration_error(UsbError e) {
  return HostError(std::move(e)).context("Failed to read USB active configuration");
}
HostError from_literal() { return HostError(Message{"timed out awaiting the motor's outcome"}); }

}  // namespace error

}  // namespace korrin::host
