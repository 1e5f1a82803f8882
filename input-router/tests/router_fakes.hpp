#pragma once
// Test doubles for the router's desktop back ends, and a router over a small in-memory catalog:
// _default binds bold (ctrl+b) and undo (ctrl+z); "word" rebinds bold (ctrl+shift+b) and unbinds
// italic; the user's overrides give word's undo ctrl+alt+z, _default's redo ctrl+y and the
// uncatalogued "notes" bold meta+b.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::input_router::testing {

class RecordingInjector final : public injector::KeystrokeInjector {
 public:
  std::expected<void, InjectError> inject(const protocol::Keystroke& keystroke) override {
    std::lock_guard lock(mutex_);
    if (!throw_text_.empty()) throw std::runtime_error(throw_text_);
    typed_.push_back(keystroke);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  std::string_view name() const override { return "recording"; }

  std::vector<protocol::Keystroke> typed() const {
    std::lock_guard lock(mutex_);
    return typed_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    typed_.clear();
  }
  void fail_with(InjectError e) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(e);
  }
  void throw_on_inject(std::string text) {
    std::lock_guard lock(mutex_);
    throw_text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<protocol::Keystroke> typed_;
  std::optional<InjectError> failure_;
  std::string throw_text_;
};

class ScriptedProbe final : public accessibility::AccessibilityProbe {
 public:
  accessibility::AccessibilityStatus status() const override { return status_.load(); }
  std::optional<std::string> repair_url() const override { return std::nullopt; }
  void set(accessibility::AccessibilityStatus s) { status_ = s; }

 private:
  std::atomic<accessibility::AccessibilityStatus> status_{accessibility::AccessibilityStatus::Unknown};
};

struct LaunchCall {
  std::string kind;  // "url" or "app"
  std::string target;
  bool confirmed = false;
  bool operator==(const LaunchCall&) const = default;
};

class RecordingLauncher final : public launcher::AppLauncher {
 public:
  std::expected<void, LaunchError> open_url(std::string_view url, bool confirmed) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"url", std::string(url), confirmed});
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  std::expected<void, LaunchError> launch_app(std::string_view target) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"app", std::string(target), false});
    if (!throw_text_.empty()) throw std::runtime_error(throw_text_);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  std::string_view name() const override { return "recording launcher"; }

  std::vector<LaunchCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void fail_with(LaunchError e) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(e);
  }
  void throw_on_launch(std::string text) {
    std::lock_guard lock(mutex_);
    throw_text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LaunchCall> calls_;
  std::optional<LaunchError> failure_;
  std::string throw_text_;
};

// Answers a fixed outcome, after sleeping `delay` on `clock` when given one.
class ScriptedHandler final : public router::VendorHandler {
 public:
  explicit ScriptedHandler(router::VendorOutcome outcome, runtime::Clock* clock = nullptr,
                           runtime::Clock::duration delay = {})
      : outcome_(std::move(outcome)), clock_(clock), delay_(delay) {}

  boost::asio::awaitable<router::VendorOutcome> handle(std::optional<std::string> device_id) override {
    {
      std::lock_guard lock(mutex_);
      devices_.push_back(std::move(device_id));
    }
    if (clock_) co_await runtime::sleep_for(*clock_, delay_);
    finished_ = true;
    co_return outcome_;
  }

  std::vector<std::optional<std::string>> devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  bool finished() const { return finished_; }

 private:
  router::VendorOutcome outcome_;
  runtime::Clock* clock_;
  runtime::Clock::duration delay_;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> devices_;
  std::atomic<bool> finished_ = false;
};

inline protocol::Keystroke ks(std::string_view text) { return protocol::Keystroke::parse(text).value(); }

inline catalog::Catalog sample_catalog() {
  using catalog::ActionTable;
  using catalog::AppOs;
  catalog::CatalogApp def;
  def.key = "_default";
  def.name = "Default";
  def.group = "default";
  def.common = {{"writer.bold", ks("ctrl+b")}, {"writer.italic", ks("ctrl+i")}, {"writer.undo", ks("ctrl+z")}};
  catalog::CatalogApp word;
  word.key = "word";
  word.name = "Word";
  word.group = "writing";
  word.common = {{"writer.bold", ks("ctrl+shift+b")}};
  word.os_tables = {{AppOs::linux, {{"writer.italic", std::nullopt}}}};
  std::map<std::string, catalog::CatalogApp> apps;
  apps.emplace("word", std::move(word));
  std::map<std::string, ActionTable> overrides;
  overrides["word"] = {{"writer.undo", ks("ctrl+alt+z")}};
  overrides["_default"] = {{"writer.redo", ks("ctrl+y")}};
  overrides["notes"] = {{"writer.bold", ks("meta+b")}};
  return catalog::Catalog(AppOs::linux, std::move(def), std::move(apps), std::move(overrides));
}

struct Fixture {
  explicit Fixture(runtime::Clock* clock = nullptr) {
    router = router::Router::create(router::RouterParts{
        .catalog = catalog, .injector = injector, .accessibility = probe, .launcher = launcher, .clock = clock});
  }
  std::shared_ptr<catalog::SharedCatalog> catalog = std::make_shared<catalog::SharedCatalog>(sample_catalog());
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<router::Router> router;
};

}  // namespace scrivanta::input_router::testing
