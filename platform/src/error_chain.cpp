#include "scrivanta/platform/error_chain.hpp"

namespace scrivanta::platform {

ErrorChain ErrorChain::message(std::string text) {
  ErrorChain e;
  e.text_ = std::move(text);
  return e;
}

ErrorChain ErrorChain::io(IoError error) {
  ErrorChain e;
  e.kind_ = Kind::Io;
  e.text_ = error.text;
  e.io_ = std::move(error);
  return e;
}

ErrorChain ErrorChain::already_running(IoError error) {
  ErrorChain e;
  e.kind_ = Kind::AlreadyRunning;
  e.text_ = "another scrivanta-plexod of this instance is already running: " + error.text;
  e.io_ = std::move(error);
  return e;
}

ErrorChain ErrorChain::from_source(const ErrorSource& source) {
  ErrorChain top = message(source.display());
  if (const auto* system = dynamic_cast<const SystemError*>(&source)) top = io(system->io());
  if (const ErrorSource* next = source.cause()) {
    top.cause_ = std::make_shared<const ErrorChain>(from_source(*next));
  }
  return top;
}

ErrorChain ErrorChain::context(std::string text) const& { return ErrorChain(*this).context(std::move(text)); }

ErrorChain ErrorChain::context(std::string text) && {
  ErrorChain outer = message(std::move(text));
  outer.cause_ = std::make_shared<const ErrorChain>(std::move(*this));
  return outer;
}

const std::string& ErrorChain::root_text() const {
  const ErrorChain* e = this;
  while (e->cause_) e = e->cause_.get();
  return e->text_;
}

std::string ErrorChain::report() const {
  std::string out = text_;
  if (!cause_) return out;
  out += "\n\nCaused by:";
  for (const ErrorChain* e = cause_.get(); e; e = e->cause_.get()) {
    out += "\n    ";
    out += e->text_;
  }
  return out;
}

std::string start_failure_reason(const ErrorChain& error) {
  const std::string& top = error.text();
  const std::string& root = error.root_text();
  if (std::string_view(top).ends_with(root)) return top;
  return top + ": " + root;
}

std::string couldnt_load(const std::filesystem::path& path) { return "Couldn’t load " + path_text(path); }

}  // namespace scrivanta::platform
