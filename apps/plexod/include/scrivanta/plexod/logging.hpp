#pragma once
// Process-wide logging of the service, and the panic hook that reports a crash during start-up.

#include <filesystem>
#include <memory>
#include <string_view>

#include "scrivanta/platform/log/log_writer.hpp"

namespace scrivanta::plexod {

// The log-filter variable: comma-separated directives ("debug", "scrivanta_ipc_server=trace").
inline constexpr std::string_view kLogFilterVariable = "SCRIVANTA_LOG";

// The writer thread's handle; releasing it flushes the queued lines and ends the thread.
class LoggingGuard {
 public:
  explicit LoggingGuard(std::shared_ptr<platform::LogWriter> writer) : writer_(std::move(writer)) {}
  LoggingGuard(LoggingGuard&&) noexcept = default;
  LoggingGuard& operator=(LoggingGuard&&) noexcept = default;
  ~LoggingGuard() { release(); }
  void release();
  const std::shared_ptr<platform::LogWriter>& writer() const { return writer_; }

 private:
  std::shared_ptr<platform::LogWriter> writer_;
};

// The filter from the log-filter variable; info when it is unset or does not parse.
platform::LogFilter log_filter_from_environment();

// JSON lines to standard error and the daily file in `logs_folder`; never fails (without a file
// it logs the warning and writes to standard error only).
LoggingGuard init_logging(const std::filesystem::path& logs_folder);

// Sets the start-in-progress mark, puts the start-failure hook in front of the panic hook and
// makes an uncaught exception a panic.
void install_panic_hook();

}  // namespace scrivanta::plexod
