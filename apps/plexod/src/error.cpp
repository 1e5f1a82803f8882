#include "scrivanta/plexod/error.hpp"

namespace scrivanta::plexod {

Error Error::message(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

Error Error::io(platform::IoError error) {
  Error e;
  e.kind_ = Kind::Io;
  e.text_ = error.text;
  e.io_ = std::move(error);
  return e;
}

Error Error::already_running(platform::IoError error) {
  Error e;
  e.kind_ = Kind::AlreadyRunning;
  e.text_ = "another scrivanta-plexod of this instance is already running: " + error.text;
  e.io_ = std::move(error);
  return e;
}

Error Error::from_source(const platform::ErrorSource& source) {
  Error top = message(source.display());
  if (const auto* system = dynamic_cast<const platform::SystemError*>(&source)) top = io(system->io());
  if (const platform::ErrorSource* next = source.cause()) {
    top.cause_ = std::make_shared<const Error>(from_source(*next));
  }
  return top;
}

Error Error::context(std::string text) const& { return Error(*this).context(std::move(text)); }

Error Error::context(std::string text) && {
  Error outer = message(std::move(text));
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

const std::string& Error::root_text() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return e->text_;
}

std::string Error::report() const {
  std::string out = text_;
  if (!cause_) return out;
  out += "\n\nCaused by:";
  for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
    out += "\n    ";
    out += e->text_;
  }
  return out;
}

std::string start_failure_reason(const Error& error) {
  const std::string& top = error.text();
  const std::string& root = error.root_text();
  if (std::string_view(top).ends_with(root)) return top;
  return top + ": " + root;
}

}  // namespace scrivanta::plexod
