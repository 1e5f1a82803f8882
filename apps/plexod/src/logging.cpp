#include "scrivanta/plexod/logging.hpp"

#include <cstdlib>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/panic_hook.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/plexod/crash_reports.hpp"

namespace scrivanta::plexod {

void LoggingGuard::release() {
  if (!writer_) return;
  writer_->flush();
  writer_->stop();
  writer_.reset();
}

platform::LogFilter log_filter_from_environment() {
  const char* text = std::getenv(std::string(kLogFilterVariable).c_str());
  if (!text) return platform::LogFilter::info();
  return platform::LogFilter::parse(text).value_or(platform::LogFilter::info());
}

LoggingGuard init_logging(const std::filesystem::path& logs_folder) {
  std::string file_error;
  auto writer = platform::LogWriter::start(
      platform::LogWriter::Options{.logs_folder = logs_folder, .filter = log_filter_from_environment()}, &file_error);
  // ERROR events also become crash reports while a reporter is bound (and the user consents).
  writer->set_error_observer([](const platform::LogRecord& record, const std::string&) {
    if (auto reporter = bound_crash_reporter()) reporter->capture(log_event_report(record));
  });
  platform::install_log_writer(writer);
  if (!writer->has_file()) {
    platform::log_event(platform::LogLevel::Warn, "scrivanta_plexod", "can’t open the log file; logging to stderr only",
                        {{"log_dir", platform::path_text(logs_folder)}, {"error", file_error}});
  }
  return LoggingGuard(std::move(writer));
}

void install_panic_hook() {
  platform::logs::install_start_failure_panic_hook();
  platform::logs::route_terminate_to_panic_hook();
}

}  // namespace scrivanta::plexod
