#include "scrivanta/platform/log/log_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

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

// Writes as much of `text` as `fd` takes without blocking, a pipe buffer's worth at a time, each
// only once the descriptor says it can take more. False when it stopped short.
bool write_without_waiting(int fd, std::string_view text) {
  while (!text.empty()) {
    pollfd ready{fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & POLLOUT) == 0) return false;
    const ssize_t n = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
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

// The name of a day's file: the first under the daily name, each later one with its number.
std::string piece_name(const std::string& prefix, const std::string& date, unsigned piece) {
  if (piece == 0) return fmt::format("{}.{}", prefix, date);
  return fmt::format("{}.{}.{:06}", prefix, date, piece);
}

// The number of the newest file of the day in the folder (0 when there is none), so that a
// restarted writer goes on where the last one stopped.
unsigned newest_piece(const std::filesystem::path& folder, const std::string& prefix, const std::string& date) {
  const std::string first = fmt::format("{}.{}.", prefix, date);
  unsigned newest = 0;
  auto listing = DirListing::open(folder);
  if (!listing) return 0;
  while (auto name = next_readable_entry(*listing)) {
    if (!name->starts_with(first) || name->size() != first.size() + 6) continue;
    unsigned piece = 0;
    const char* digits = name->data() + first.size();
    const auto [end, ec] = std::from_chars(digits, name->data() + name->size(), piece);
    if (ec == std::errc() && end == name->data() + name->size()) newest = std::max(newest, piece);
  }
  return newest;
}

std::mutex stderr_mutex;  // one line at a time on standard error, whoever writes

// How long stopping or flushing waits for standard error to take the queued lines. A reader that
// never reads would otherwise hold up the service's exit.
constexpr auto kStderrDrainLimit = std::chrono::seconds(2);

// Standard error on a thread of its own behind a bounded queue: whoever reads it (a terminal,
// the journal, a parent's pipe) may stop reading, and a full pipe then blocks the write. Only
// this thread waits; a line that finds the queue full is dropped and counted. Shared with the
// thread, which may be left behind blocked in a write when the writer stops.
struct StderrOutput {
  int fd = -1;
  std::size_t capacity = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<std::string> queue;
  bool stopping = false;
  bool busy = false;
  bool ended = false;
  std::size_t dropped = 0;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty() && stopping) break;
      std::deque<std::string> batch;
      batch.swap(queue);
      busy = true;
      lock.unlock();
      {
        std::lock_guard out(stderr_mutex);
        for (const std::string& line : batch) (void)write_all(fd, line);  // a failed write loses this line only
      }
      lock.lock();
      busy = false;
      drained.notify_all();
    }
    ended = true;
    drained.notify_all();
  }

  // False when the queue was full and the line was dropped.
  bool push(std::string line) {
    std::lock_guard lock(mutex);
    if (queue.size() >= capacity) {
      ++dropped;
      return false;
    }
    queue.push_back(std::move(line));
    wake.notify_one();
    return true;
  }

  // Waits (up to the limit) until every line queued so far is written.
  bool wait_drained(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    return drained.wait_for(lock, limit, [&] { return ended || (queue.empty() && !busy); });
  }
};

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

  std::shared_ptr<StderrOutput> stderr_output;  // none: no standard-error output
  std::thread stderr_thread;
  bool stderr_stopped = false;  // later lines are written directly

  // Owned by the thread (and by start() before the thread runs).
  int file_fd = -1;
  std::string file_date;
  unsigned file_piece = 0;
  std::uint64_t file_size = 0;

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
    if (item.date != file_date || file_fd < 0) open_day(item.date);
    if (file_fd >= 0 && file_size > 0 && file_size + item.line.size() > options.file_limit_bytes) {
      ++file_piece;
      open_piece();
    }
    if (file_fd >= 0 && write_all(file_fd, item.line)) file_size += item.line.size();
  }

  // Opens the newest file of the day; errno tells why when file_fd stays -1.
  void open_day(const std::string& date) {
    file_date = date;
    file_piece = newest_piece(*options.logs_folder, options.file_prefix, date);
    open_piece();
  }

  void open_piece() {
    if (file_fd >= 0) ::close(file_fd);
    const std::filesystem::path path = *options.logs_folder / piece_name(options.file_prefix, file_date, file_piece);
    file_fd = open_log_file(path);
    file_size = 0;
    if (file_fd < 0) return;
    const int saved = errno;
    struct stat st {};
    if (::fstat(file_fd, &st) == 0) file_size = static_cast<std::uint64_t>(st.st_size);
    (void)prune_logs_past_size(*options.logs_folder, options.folder_limit_bytes, path);
    errno = saved;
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
      state->open_day(utc_date(std::chrono::system_clock::now()));
      if (state->file_fd < 0) {
        if (file_error) *file_error = IoError::from_errno(errno).text;
      } else {
        state->file_enabled = true;
      }
    }
  }
  State* raw = state.get();
  if (raw->file_enabled) raw->thread = std::thread([raw] { raw->run(); });
  if (raw->options.stderr_fd >= 0) {
    auto output = std::make_shared<StderrOutput>();
    output->fd = raw->options.stderr_fd;
    output->capacity = raw->options.stderr_queue_capacity;
    raw->stderr_output = output;
    raw->stderr_thread = std::thread([output] { output->run(); });
  }
  return std::shared_ptr<LogWriter>(new LogWriter(std::move(state)));
}

void LogWriter::write(const LogRecord& record, std::chrono::system_clock::time_point at) {
  if (!state_->options.filter.enabled(record.level, record.target)) return;
  const std::string line = redact_log_line(format_log_line(record, at));
  write_line_unredacted(line, at);
  if (record.level == LogLevel::Error && state_->error_observer) state_->error_observer(record, line);
}

void LogWriter::write_line(std::string_view line, std::chrono::system_clock::time_point at) {
  write_line_unredacted(redact_log_line(bounded_log_line(line)), at);
}

void LogWriter::write_line_unredacted(const std::string& redacted, std::chrono::system_clock::time_point at) {
  std::string text = redacted;
  text += '\n';
  bool direct = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stderr_output) {
      direct = state_->stderr_stopped;
      if (!direct) (void)state_->stderr_output->push(text);
    }
    if (state_->file_enabled && !state_->stopping) {
      if (state_->queue.size() >= state_->options.queue_capacity) {
        ++state_->dropped;
      } else {
        state_->queue.push_back({utc_date(at), direct ? text : std::move(text)});
        state_->wake.notify_one();
      }
    }
  }
  if (direct) {
    // After stop(): the process is ending, and nothing else is left to write these lines. They
    // are written only as far as standard error takes them without waiting: the output thread
    // may be stuck in a write to a pipe nobody reads (holding the output lock), and a task
    // winding down must not be held by that.
    std::unique_lock out(stderr_mutex, std::try_to_lock);
    if (out) (void)write_without_waiting(state_->options.stderr_fd, text);  // the rest of the line is lost
  }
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

std::size_t LogWriter::stderr_dropped() const {
  if (!state_->stderr_output) return 0;
  std::lock_guard lock(state_->stderr_output->mutex);
  return state_->stderr_output->dropped;
}

const LogFilter& LogWriter::filter() const { return state_->options.filter; }

void LogWriter::flush() {
  std::shared_ptr<StderrOutput> output;
  {
    std::unique_lock lock(state_->mutex);
    output = state_->stderr_output;
    if (state_->file_enabled) {
      state_->drained.wait(lock,
                           [&] { return (state_->queue.empty() && !state_->busy) || !state_->thread.joinable(); });
    }
  }
  if (output) (void)output->wait_drained(kStderrDrainLimit);
}

void LogWriter::stop() {
  std::shared_ptr<StderrOutput> output;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->wake.notify_all();
    output = state_->stderr_output;
  }
  if (state_->thread.joinable()) state_->thread.join();
  {
    std::lock_guard lock(state_->mutex);
    state_->file_enabled = false;
  }
  if (!output) return;
  const bool drained = output->wait_drained(kStderrDrainLimit);
  {
    std::lock_guard lock(state_->mutex);
    state_->stderr_stopped = true;  // from now on lines are written directly
  }
  bool ended = false;
  {
    std::unique_lock lock(output->mutex);
    output->stopping = true;
    output->wake.notify_all();
    // The lines queued meanwhile are still written before the thread ends.
    if (drained) ended = output->drained.wait_for(lock, kStderrDrainLimit, [&] { return output->ended; });
  }
  // A thread still blocked in a write to an unread standard error is left to the process's end;
  // it holds its own share of the output, so nothing it touches goes away.
  if (ended) {
    state_->stderr_thread.join();
  } else {
    state_->stderr_thread.detach();
  }
}

void install_log_writer(const std::shared_ptr<LogWriter>& writer) {
  set_log_max_level(writer->filter().most_verbose());
  set_log_sink([writer](const LogRecord& record) { writer->write(record, std::chrono::system_clock::now()); },
               [writer](LogLevel level, std::string_view target) { return writer->filter().enabled(level, target); });
}

}  // namespace scrivanta::platform
