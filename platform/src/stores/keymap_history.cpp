#include "scrivanta/platform/stores/keymap_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::device_storage {

namespace fs = std::filesystem;

namespace {

MigrationError io(const fs::path& path, IoError error) {
  return MigrationError(MigrationError::Io{path, SystemError(std::move(error))});
}

DeviceStoreError persistence(MigrationError error) {
  return DeviceStoreError(DeviceStoreError::Persistence{std::move(error)});
}

bool is_snapshot_kind(std::string_view kind) {
  return kind == kKindManual || kind == kKindPreRestore || kind == kKindPreUpdate;
}

template <class Parse>
bool parses_as_one_entry(std::string_view line, const fs::path& path, Parse parse) {
  auto entries = parse(line, path);
  return entries && entries->size() == 1;
}

bool whole_backup_line(std::string_view line, const fs::path& path) {
  return parses_as_one_entry(line, path, history::parse_entries);
}

bool whole_keymap_line(std::string_view line, const fs::path& path) {
  return parses_as_one_entry(line, path, history::parse_keymap_entries);
}

// Makes the file end with a line feed before a line is appended, so that the new line never
// joins what stands before it: the remains of an interrupted append are cut off, while a whole
// entry that only lacks its line feed (the reader takes such a last line) gets it.
std::expected<void, IoError> end_with_line_feed(int fd, const fs::path& path, WholeLine whole_line) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  off_t end = st.st_size;
  if (end == 0) return {};
  char last = 0;
  if (::pread(fd, &last, 1, end - 1) != 1) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  if (last == '\n') return {};
  off_t keep = 0;  // just after the last line feed; 0 while none is found
  char buf[4096];
  for (off_t pos = end; pos > 0 && keep == 0;) {
    off_t start = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(pos - start), start);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    for (ssize_t i = n - 1; i >= 0; --i)
      if (buf[i] == '\n') {
        keep = start + i + 1;
        break;
      }
    pos = start;
  }
  std::string tail(static_cast<std::size_t>(end - keep), '\0');
  for (std::size_t got = 0; got < tail.size();) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, keep + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(IoError::from_errno(n < 0 ? errno : EIO));
    got += static_cast<std::size_t>(n);
  }
  if (whole_line(tail, path)) return write_all(fd, "\n");
  if (::ftruncate(fd, keep) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Opens the history file (made private, whatever the umask says: it holds the user's past
// keymaps) and writes the line at its end; the descriptor is left open for the flush.
std::expected<int, MigrationError> write_appended(const fs::path& path, std::string_view line, WholeLine whole_line) {
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(
        io(path, IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte")));
  if (path.has_parent_path()) {
    if (auto made = create_missing_private_folders(path.parent_path()); !made)
      return std::unexpected(io(path.parent_path(), IoError::from_errno(made.error().os_error)));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io(path, IoError::from_errno(errno)));
  auto fail = [&](IoError e) {
    ::close(fd);
    return std::unexpected(io(path, std::move(e)));
  };
  if (auto ended = end_with_line_feed(fd, path, whole_line); !ended) return fail(ended.error());
  if (auto wrote = write_all(fd, line); !wrote) return fail(wrote.error());
  return fd;
}

// 0, or the errno of the flush.
int flush(int fd) {
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {}
  return rc == 0 ? 0 : errno;
}

// Closes the written file after its flush gave `flush_error`.
std::expected<void, MigrationError> close_flushed(const fs::path& path, int fd, int flush_error) {
  if (flush_error != 0) {
    ::close(fd);
    return std::unexpected(io(path, IoError::from_errno(flush_error)));
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(io(path, IoError::from_errno(errno)));
  return {};
}

std::expected<void, MigrationError> append_text(const fs::path& path, std::string_view line, WholeLine whole_line) {
  const int fd = SCRIVANTA_TRY(write_appended(path, line, whole_line));
  return close_flushed(path, fd, flush(fd));
}

// Puts `text` in place of the history at `path` at once: a private sibling written and flushed,
// then renamed over it. A crash leaves either the old file or the new one.
std::expected<void, MigrationError> replace_history_text(const fs::path& path, std::string_view text) {
  auto temp = create_temp_sibling(path, FileVisibility::Private);
  if (!temp) return std::unexpected(io(temp_sibling_path(path), std::move(temp.error())));
  const fs::path& tmp = temp->path();
  auto tmp_error = [&](int errnum) { return std::unexpected(io(tmp, IoError::from_errno(errnum))); };
  if (auto wrote = write_all(temp->fd(), text); !wrote) return std::unexpected(io(tmp, wrote.error()));
  int rc;
  while ((rc = ::fsync(temp->fd())) != 0 && errno == EINTR) {}
  if (rc != 0) return tmp_error(errno);
  if (const int e = temp->close_for_writing(); e != 0) return tmp_error(e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(io(path, IoError::from_errno(errno)));
  sync_parent_dir(path);
  return {};
}

std::expected<void, MigrationError> trim_to(const fs::path& path, std::uint64_t limit, std::uint64_t kept) {
  SCRIVANTA_TRY(trim_history_file(path, limit, kept));
  return {};
}

std::expected<void, MigrationError> trim_keymap_history(const fs::path& path) {
  return trim_to(path, kKeymapHistoryLimitBytes, kKeymapHistoryKeptBytes);
}

std::expected<std::vector<history::HistoryEntry>, DeviceStoreError> read_backup(const DeviceStorage& storage,
                                                                                std::string_view dir,
                                                                                fs::path* path_out = nullptr) {
  auto path = SCRIVANTA_TRY(backup_history_path(storage, dir));
  auto entries = history::read_entries(path);
  if (!entries) return std::unexpected(persistence(std::move(entries.error())));
  if (path_out) *path_out = path;
  return std::move(*entries);
}

// The readers' form: lines whose payload names no device are passed over.
std::expected<std::vector<history::HistoryEntry>, DeviceStoreError> read_backup_passing_anonymous(
    const DeviceStorage& storage, std::string_view dir, std::vector<std::size_t>* skipped) {
  auto path = SCRIVANTA_TRY(backup_history_path(storage, dir));
  std::vector<std::size_t> passed;
  auto entries = history::read_entries_passing_anonymous(path, passed);
  if (skipped) *skipped = std::move(passed);
  if (!entries) return std::unexpected(persistence(std::move(entries.error())));
  return std::move(*entries);
}

}  // namespace

std::expected<void, MigrationError> append_line(const fs::path& path, const history::HistoryEntry& entry) {
  std::string line;
  history::append_line_text(line, entry);
  return append_text(path, line, whole_backup_line);
}

std::expected<void, MigrationError> append_line(const fs::path& path, const history::KeymapHistoryEntry& entry) {
  std::string line;
  history::append_line_text(line, entry);
  return append_keymap_line(path, line);
}

std::expected<void, MigrationError> append_keymap_line(const fs::path& path, std::string_view line) {
  return append_bounded_line(path, line, whole_keymap_line, kKeymapHistoryLimitBytes, kKeymapHistoryKeptBytes);
}

std::expected<void, MigrationError> append_bounded_line(const fs::path& path, std::string_view line,
                                                        WholeLine whole_line, std::uint64_t limit, std::uint64_t kept) {
  SCRIVANTA_TRY(append_text(path, line, whole_line));
  return trim_to(path, limit, kept);
}

// The flush is taken by whoever comes first: a job on the blocking pool, or finish(). A save
// runs on that pool itself, so finish() never waits for a job still queued behind busy threads.
struct FlushingAppend::State {
  fs::path path;
  int fd = -1;
  std::mutex mutex;
  std::condition_variable flushed;
  bool flush_taken = false;
  bool flush_done = false;
  int flush_error = 0;
  std::optional<std::expected<void, MigrationError>> outcome;

  // Flushes unless somebody else has begun to; false then.
  bool take_flush() {
    {
      std::lock_guard lock(mutex);
      if (flush_taken) return false;
      flush_taken = true;
    }
    const int error = flush(fd);
    {
      std::lock_guard lock(mutex);
      flush_error = error;
      flush_done = true;
    }
    flushed.notify_all();
    return true;
  }

  void wait_flushed() {
    if (take_flush()) return;
    std::unique_lock lock(mutex);
    flushed.wait(lock, [&] { return flush_done; });
  }
};

FlushingAppend::FlushingAppend(std::shared_ptr<State> state) : state_(std::move(state)) {}
FlushingAppend::FlushingAppend(FlushingAppend&&) noexcept = default;

FlushingAppend::~FlushingAppend() {
  if (state_) (void)finish();
}

std::expected<void, MigrationError> FlushingAppend::finish() {
  State& s = *state_;
  if (!s.outcome) {
    s.wait_flushed();
    s.outcome = close_flushed(s.path, s.fd, s.flush_error);
    if (*s.outcome) s.outcome = trim_keymap_history(s.path);
  }
  return *s.outcome;
}

std::expected<FlushingAppend, MigrationError> start_keymap_line_append(const fs::path& path, std::string_view line) {
  auto state = std::make_shared<FlushingAppend::State>();
  state->path = path;
  state->fd = SCRIVANTA_TRY(write_appended(path, line, whole_keymap_line));
  // Outside a runtime nothing flushes beside the save: finish() does it.
  if (runtime::Runtime* rt = runtime::Runtime::current()) rt->post_blocking([state] { (void)state->take_flush(); });
  return FlushingAppend(std::move(state));
}

std::expected<std::size_t, MigrationError> trim_history_file(const fs::path& path, std::uint64_t limit,
                                                             std::uint64_t kept) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(io(path, IoError::from_errno(errno)));
  }
  if (static_cast<std::uint64_t>(st.st_size) <= limit) return 0;
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(io(path, std::move(bytes.error())));
  const std::string_view text = *bytes;
  // The first line that starts within the last `kept` bytes, and everything after it; the newest
  // line stays even when it alone is larger than that, so a trim never leaves the file empty.
  std::size_t from = text.size() > kept ? text.size() - static_cast<std::size_t>(kept) : 0;
  if (from > 0 && text[from - 1] != '\n') {
    const std::size_t feed = text.find('\n', from);
    from = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  if (from == text.size() && !text.empty()) {
    const std::size_t feed = text.size() < 2 ? std::string_view::npos : text.rfind('\n', text.size() - 2);
    from = feed == std::string_view::npos ? 0 : feed + 1;
  }
  const std::size_t dropped = static_cast<std::size_t>(std::count(text.begin(), text.begin() + from, '\n'));
  SCRIVANTA_TRY(replace_history_text(path, text.substr(from)));
  return dropped;
}

std::expected<fs::path, DeviceStoreError> backup_history_path(const DeviceStorage& storage, std::string_view dir) {
  auto folder = SCRIVANTA_TRY(device_dir_path(storage.root(), dir));
  return folder / "history" / "backup.jsonl";
}

std::expected<std::optional<BackupSnapshot>, DeviceStoreError> find_backup_snapshot(const DeviceStorage& storage,
                                                                                    std::string_view dir,
                                                                                    std::uint64_t timestamp_ms,
                                                                                    std::vector<std::size_t>* skipped) {
  auto entries = SCRIVANTA_TRY(read_backup_passing_anonymous(storage, dir, skipped));
  for (auto& e : entries)
    if (e.timestamp_ms == timestamp_ms) return std::optional<BackupSnapshot>(std::move(e.payload));
  return std::nullopt;
}

std::expected<std::vector<BackupListEntry>, DeviceStoreError> read_backup_entries(const DeviceStorage& storage,
                                                                                  std::string_view dir,
                                                                                  std::vector<std::size_t>* skipped) {
  auto entries = SCRIVANTA_TRY(read_backup_passing_anonymous(storage, dir, skipped));
  std::vector<history::HistoryEntry*> kept;
  for (auto& e : entries)
    if (is_snapshot_kind(e.kind)) kept.push_back(&e);
  std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->timestamp_ms > b->timestamp_ms; });
  std::vector<BackupListEntry> out;
  out.reserve(kept.size());
  for (auto* e : kept) out.push_back({e->kind, e->summary, static_cast<double>(e->timestamp_ms)});
  return out;
}

std::expected<std::size_t, DeviceStoreError> prune_backup_history(const DeviceStorage& storage, std::string_view dir,
                                                                  std::chrono::system_clock::time_point now,
                                                                  std::uint32_t max_age_days) {
  SCRIVANTA_TRY(backup_history_path(storage, dir));
  if (max_age_days == 0) return 0;
  fs::path path;
  auto entries = SCRIVANTA_TRY(read_backup(storage, dir, &path));
  const std::uint64_t now_ms = time::unix_ms(now);
  const std::uint64_t age_ms = static_cast<std::uint64_t>(max_age_days) * 86'400'000ull;
  const std::uint64_t cutoff = now_ms > age_ms ? now_ms - age_ms : 0;
  std::string text;
  std::size_t removed = 0;
  for (const auto& e : entries) {
    if (is_snapshot_kind(e.kind) && e.timestamp_ms < cutoff) {
      ++removed;
      continue;
    }
    history::append_line_text(text, e);
  }
  if (removed == 0) return 0;
  if (auto replaced = replace_history_text(path, text); !replaced)
    return std::unexpected(persistence(std::move(replaced.error())));
  return removed;
}

}  // namespace scrivanta::platform::device_storage
