#include "scrivanta/platform/log_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform {
namespace {

// Writes all of `text`, retrying interrupted and short writes. False when the descriptor fails.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int open_log_file(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::mutex stderr_mutex;  // one line at a time on standard error, whoever writes

}  // namespace

struct LogWriter::State {
  Options options;
  std::function<void(const LogRecord&, const std::string&)> error_observer;

  struct Item {
    std::string date;
    std::string line;  // with its line feed
  };
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<Item> queue;
  bool stopping = false;
  bool file_enabled = false;
  bool busy = false;  // the thread holds items it has not written yet
  std::size_t dropped = 0;
  std::thread thread;

  // Owned by the thread.
  int file_fd = -1;
  std::string file_date;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty() && stopping) break;
      std::deque<Item> batch;
      batch.swap(queue);
      busy = true;
      lock.unlock();
      for (const Item& item : batch) append(item);
      lock.lock();
      busy = false;
      drained.notify_all();
    }
    if (file_fd >= 0) ::close(file_fd);
    file_fd = -1;
    drained.notify_all();
  }

  void append(const Item& item) {
    if (item.date != file_date || file_fd < 0) {
      if (file_fd >= 0) ::close(file_fd);
      file_date = item.date;
      file_fd = open_log_file(*options.logs_folder / (options.file_prefix + "." + item.date));
    }
    if (file_fd >= 0) (void)write_all(file_fd, item.line);
  }
};

LogWriter::LogWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

LogWriter::~LogWriter() { stop(); }

std::shared_ptr<LogWriter> LogWriter::start(Options options, std::string* file_error) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  if (state->options.logs_folder) {
    std::error_code ec;
    std::filesystem::create_directories(*state->options.logs_folder, ec);
    if (ec) {
      if (file_error) *file_error = IoError::from_errno(ec.value()).text;
    } else {
      const auto now = std::chrono::system_clock::now();
      state->file_date = utc_date(now);
      state->file_fd = open_log_file(*state->options.logs_folder /
                                     daily_log_file_name(state->options.file_prefix, now));
      if (state->file_fd < 0) {
        if (file_error) *file_error = IoError::from_errno(errno).text;
      } else {
        state->file_enabled = true;
      }
    }
  }
  State* raw = state.get();
  if (raw->file_enabled) raw->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<LogWriter>(new LogWriter(std::move(state)));
}

void LogWriter::write(const LogRecord& record, std::chrono::system_clock::time_point at) {
  if (!state_->options.filter.enabled(record.level, record.target)) return;
  const std::string line = redact_log_line(format_log_line(record, at));
  write_line_unredacted(line, at);
  if (record.level == LogLevel::Error && state_->error_observer) state_->error_observer(record, line);
}

void LogWriter::write_line(std::string_view line, std::chrono::system_clock::time_point at) {
  write_line_unredacted(redact_log_line(line), at);
}

void LogWriter::write_line_unredacted(const std::string& redacted, std::chrono::system_clock::time_point at) {
  std::string text = redacted;
  text += '\n';
  if (state_->options.stderr_fd >= 0) {
    std::lock_guard lock(stderr_mutex);
    (void)write_all(state_->options.stderr_fd, text);  // a failed write loses this line only
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->file_enabled || state_->stopping) return;
  if (state_->queue.size() >= state_->options.queue_capacity) {
    ++state_->dropped;
    return;
  }
  state_->queue.push_back({utc_date(at), std::move(text)});
  state_->wake.notify_one();
}

void LogWriter::set_error_observer(std::function<void(const LogRecord&, const std::string&)> observer) {
  state_->error_observer = std::move(observer);
}

bool LogWriter::has_file() const {
  std::lock_guard lock(state_->mutex);
  return state_->file_enabled;
}

std::size_t LogWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

const LogFilter& LogWriter::filter() const { return state_->options.filter; }

void LogWriter::flush() {
  std::unique_lock lock(state_->mutex);
  if (!state_->file_enabled) return;
  state_->drained.wait(lock, [&] { return (state_->queue.empty() && !state_->busy) || !state_->thread.joinable(); });
}

void LogWriter::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->wake.notify_all();
  }
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock(state_->mutex);
  state_->file_enabled = false;
}

void install_log_writer(const std::shared_ptr<LogWriter>& writer) {
  set_log_max_level(writer->filter().most_verbose());
  set_log_sink([writer](const LogRecord& record) { writer->write(record, std::chrono::system_clock::now()); });
}

}  // namespace scrivanta::platform
