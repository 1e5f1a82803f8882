#include "scrivanta/ipc_server/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// 0000-01-01T00:00:00Z, the earliest instant a four-digit RFC 3339 year can name.
constexpr std::int64_t kEarliestSeconds = -62167219200;

std::string errno_text(int error) { return std::strerror(error); }

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto error = protocol::validate_utf8(bytes);
    if (!error) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    out.append(kReplacement);
    const std::size_t skip = error->error_len ? *error->error_len : bytes.size() - error->valid_up_to;
    bytes.remove_prefix(error->valid_up_to + skip);
  }
  return out;
}

bool is_blank(std::string_view text) {
  return protocol::trim_unicode_white_space_end(protocol::trim_unicode_white_space_start(text)).empty();
}

class FileReader {
 public:
  explicit FileReader(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::expected<std::uint64_t, std::string> size() const {
    if (fd_ < 0) return std::unexpected(errno_text(open_errno_));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }
  std::expected<void, std::string> read_at(std::uint64_t offset, std::size_t length, std::string& out) const {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      if (n == 0) break;  // the file shrank: read what is there
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return {};
  }

 private:
  int fd_;
  int open_errno_ = errno;
};

// Hands the visitor the lines of `text` from the last to the first. False when it asked to stop.
bool visit_backwards(std::string_view text, const std::function<bool(std::string_view)>& visitor) {
  std::size_t end = text.size();
  for (;;) {
    const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(begin, end - begin);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      std::string decoded = decode_lossy(line);
      if (!is_blank(decoded) && visitor(decoded)) return false;
    }
    if (newline == std::string_view::npos) return true;
    end = newline;
  }
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<unsigned> read_hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(s[at + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// The JSON string starting at s[i] == '"'; `i` ends after its closing quote. `decode` false only
// skips it.
std::optional<std::string> read_string(std::string_view s, std::size_t& i, bool decode) {
  std::string out;
  ++i;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      if (decode) out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    if (!decode) {
      if (e == 'u') i += 4;
      continue;
    }
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = read_hex4(s, i);
        if (!unit) return std::nullopt;
        i += 4;
        char32_t code = *unit;
        if (code >= 0xD800 && code < 0xDC00) {
          auto low = (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') ? read_hex4(s, i + 2) : std::nullopt;
          if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        } else if (code >= 0xDC00 && code < 0xE000) {
          return std::nullopt;
        }
        protocol::append_utf8(out, code);
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Skips one value that is not a string: nested brackets are counted (no recursion), strings
// inside them skipped. False when the text ends first.
bool skip_value(std::string_view s, std::size_t& i) {
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      if (!read_string(s, i, false)) return false;
      if (depth == 0) return true;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return true;  // the end of the enclosing object
      if (--depth == 0) {
        ++i;
        return true;
      }
    } else if (c == ',' && depth == 0) {
      return true;
    }
    ++i;
  }
  return depth == 0;
}

std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const char c = s[at + k];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int year, int month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string_view level_text(LogLevel level) { return protocol::name_of(level); }

LogTailEntry entry_from_line(std::string_view line, const platform::PathRedactionContext& paths) {
  // Secrets first, then private paths: nothing below sees the text as it was written.
  const std::string redacted = platform::redact_paths(paths, platform::redact_secrets(line));
  LogTailEntry entry;
  entry.raw = redacted;
  auto parsed = json::from_text<json::Value>(redacted);
  if (!parsed || !parsed->is_object()) {
    entry.message = redacted;
    return entry;
  }
  const json::Value& v = *parsed;
  if (const auto* level = v["level"].as_string()) entry.level = level_of(*level);
  if (const auto* message = v["fields"]["message"].as_string()) {
    entry.message = *message;
  } else {
    entry.message = redacted;
  }
  if (const auto* target = v["target"].as_string()) entry.target = *target;
  if (const auto* timestamp = v["timestamp"].as_string()) entry.timestamp = *timestamp;
  return entry;
}

}  // namespace

std::expected<void, std::string> LogFileSource::for_each_line_newest_first(
    const std::function<bool(std::string_view)>& visitor) const {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<fs::path> files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const std::string name = it->path().filename().string();
    if (protocol::validate_utf8(name) || !name.starts_with(file_name)) continue;
    std::error_code type_error;
    const bool regular = it->is_regular_file(type_error);
    if (type_error) return std::unexpected(type_error.message());
    if (regular) files.push_back(it->path());
  }
  if (ec) return std::unexpected(ec.message());
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  std::string chunk;
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    FileReader reader(*file);
    auto size = reader.size();
    if (!size) return std::unexpected(size.error());
    std::uint64_t position = *size;
    std::string held;  // the start of the later chunk, up to its first newline
    while (position > 0) {
      const std::uint64_t start = position > kChunkBytes ? position - kChunkBytes : 0;
      if (auto read = reader.read_at(start, static_cast<std::size_t>(position - start), chunk); !read) {
        return std::unexpected(read.error());
      }
      position = start;
      chunk += held;
      std::size_t first = 0;
      if (start > 0) {
        const std::size_t newline = chunk.find('\n');
        if (newline == std::string::npos) {
          held = std::move(chunk);  // one line longer than the chunk: keep joining
          chunk.clear();
          continue;
        }
        held.assign(chunk, 0, newline);
        first = newline + 1;
      } else {
        held.clear();
      }
      if (!visit_backwards(std::string_view(chunk).substr(first), visitor)) return {};
    }
  }
  return {};
}

const json::Type& json_type(json::TypeTag<DiagnosticsLogsTailRequest>) {
  static const json::RecordType type =
      json::record<DiagnosticsLogsTailRequest>("DiagnosticsLogsTailRequest")
          .field("max_lines", &DiagnosticsLogsTailRequest::max_lines, json::defaulted)
          .field("max_age_hours", &DiagnosticsLogsTailRequest::max_age_hours, json::defaulted)
          .field("min_level", &DiagnosticsLogsTailRequest::min_level, json::defaulted)
          .field("recent_lines", &DiagnosticsLogsTailRequest::recent_lines, json::defaulted);
  return type;
}

json::Value LogTail::to_value() const {
  json::Array list;
  list.reserve(entries.size());
  for (const auto& e : entries) {
    list.push_back(json::Value::object({{"level", level_text(e.level)},
                                        {"message", e.message},
                                        {"raw", e.raw},
                                        {"target", e.target},
                                        {"timestamp", e.timestamp}}));
  }
  return json::Value::object({{"entries", json::Value(std::move(list))},
                              {"recent_truncated", recent_truncated},
                              {"tail_truncated", tail_truncated}});
}

LineHeader scan_line_header(std::string_view line) {
  LineHeader header;
  std::size_t i = skip_space(line, 0);
  if (i >= line.size() || line[i] != '{') return header;
  ++i;
  for (;;) {
    i = skip_space(line, i);
    if (i >= line.size() || line[i] != '"') return header;
    auto key = read_string(line, i, true);
    if (!key) return header;
    i = skip_space(line, i);
    if (i >= line.size() || line[i] != ':') return header;
    i = skip_space(line, i + 1);
    if (i >= line.size()) return header;
    if (line[i] == '"') {
      const bool wanted = (*key == "timestamp" && !header.timestamp) || (*key == "level" && !header.level);
      auto value = read_string(line, i, wanted);
      if (!value) return header;
      if (*key == "timestamp" && !header.timestamp)
        header.timestamp = std::move(*value);
      else if (*key == "level" && !header.level)
        header.level = std::move(*value);
    } else if (!skip_value(line, i)) {
      return header;
    }
    if (header.timestamp && header.level) return header;
    i = skip_space(line, i);
    if (i >= line.size() || line[i] != ',') return header;
    ++i;
  }
}

LogLevel level_of(const std::optional<std::string>& level) {
  if (!level) return LogLevel::info;
  for (LogLevel candidate : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error}) {
    if (protocol::ascii_equal_ignoring_case(*level, level_text(candidate))) return candidate;
  }
  return LogLevel::info;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month) ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t begin = i;
    std::uint32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == begin) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int sec = *second;
  if (sec == 60) {  // a leap second counts as the last instant of its minute
    sec = 59;
    nanos = 999999999;
  }
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return Instant{days * 86400 + *hour * 3600 + *minute * 60 + sec - offset, nanos};
}

std::expected<LogTail, std::string> read_log_tail(const TailReadContext& context,
                                                  const DiagnosticsLogsTailRequest& request) {
  const std::uint64_t max_lines = std::min(request.max_lines.value_or(kDefaultMaxLines), kLineLimit);
  const std::uint64_t recent = request.min_level ? std::min(request.recent_lines.value_or(0), kLineLimit) : 0;
  const std::uint64_t scan_limit = request.min_level ? std::max(max_lines + 1, kLevelScanLimit) : max_lines + 1;

  std::optional<Instant> cutoff;
  if (request.max_age_hours) {
    const auto since_epoch = context.now_utc.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
    const std::int64_t cutoff_seconds = secs.count() - static_cast<std::int64_t>(*request.max_age_hours) * 3600;
    if (cutoff_seconds < kEarliestSeconds) {
      return std::unexpected(
          fmt::format("max_age_hours {} reaches before the earliest representable date", *request.max_age_hours));
    }
    cutoff = Instant{cutoff_seconds, static_cast<std::uint32_t>(nanos)};
  }

  LogTail tail;
  std::vector<std::string> kept;  // newest first
  std::uint64_t looked = 0, in_window = 0, in_tail = 0;
  auto visited = context.source->for_each_line_newest_first([&](std::string_view line) -> bool {
    if (looked == scan_limit) {
      tail.tail_truncated = true;
      if (recent != 0) tail.recent_truncated = true;
      return true;
    }
    ++looked;
    const LineHeader header = scan_line_header(line);
    if (cutoff) {
      const auto at = header.timestamp ? parse_rfc3339(*header.timestamp) : std::nullopt;
      if (!at || *at < *cutoff) return false;
    }
    ++in_window;
    if (recent != 0 && in_window > recent) tail.recent_truncated = true;
    bool keep = false;
    if (!request.min_level || level_of(header.level) >= *request.min_level) {
      if (in_tail < max_lines) {
        ++in_tail;
        keep = true;
      } else {
        tail.tail_truncated = true;
      }
    }
    if (!keep && in_window <= recent) keep = true;
    if (keep) kept.emplace_back(line);
    if (tail.tail_truncated && (recent == 0 || tail.recent_truncated)) return true;
    return false;
  });
  if (!visited) return std::unexpected(visited.error());

  const platform::PathRedactionContext& paths = context.paths ? *context.paths : platform::path_redaction_context();
  tail.entries.reserve(kept.size());
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) tail.entries.push_back(entry_from_line(*line, paths));
  return tail;
}

}  // namespace scrivanta::ipc_server::diagnostics

namespace scrivanta::ipc_server::dispatcher {

namespace {

namespace asio = boost::asio;
using namespace diagnostics;

constexpr std::string_view kTimeoutText = "the logs couldn't be read in time; try again";

using ReadOutcome = std::expected<LogTail, std::string>;

struct LogTailContext {
  std::shared_ptr<const LogFileSource> source;
  std::shared_ptr<runtime::Semaphore> permits;
  LogTailOptions options;
};

// The read on the blocking pool. The permit travels with the job, so it is given back only when
// the read has ended, whoever waited for it.
struct ReadJob {
  std::shared_ptr<const LogTailContext> context;
  TailReadContext read_context;
  DiagnosticsLogsTailRequest request;
  runtime::SemaphorePermit permit;

  ReadOutcome operator()() {
    ReadOutcome outcome = context->options.read(read_context, request);
    permit.release();
    return outcome;
  }
};

ReadJob make_read_job(std::shared_ptr<const LogTailContext> context, const DiagnosticsLogsTailRequest& request,
                      runtime::SemaphorePermit permit) {
  ReadJob job;
  job.read_context.source = context->source;
  job.read_context.now_utc = context->options.wall_clock();
  job.read_context.paths = context->options.paths ? &*context->options.paths : nullptr;
  job.request = request;
  job.permit = std::move(permit);
  job.context = std::move(context);
  return job;
}

// A failure of the job itself comes back as its text.
asio::awaitable<ReadOutcome> run_read(ReadJob job) {
  std::string failure;
  try {
    co_return co_await runtime::spawn_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(std::move(failure));
}

class LogTailHandler final : public MethodHandler {
 public:
  explicit LogTailHandler(std::shared_ptr<const LogTailContext> context) : context_(std::move(context)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    if (params.is_null()) params = json::Value::empty_object();
    SCRIVANTA_CO_TRY(auto request, parse_params<DiagnosticsLogsTailRequest>(params, "diagnostics.logs.tail"));
    runtime::Clock& clock = *context_->options.clock;
    const auto deadline = clock.now() + context_->options.deadline;
    auto permit = co_await runtime::timeout_at(clock, deadline, context_->permits->acquire());
    if (!permit) co_return std::unexpected(rpc_error(kInternalError, std::string(kTimeoutText)));
    auto read =
        co_await runtime::timeout_at(clock, deadline, run_read(make_read_job(context_, request, std::move(*permit))));
    if (!read) co_return std::unexpected(rpc_error(kInternalError, std::string(kTimeoutText)));
    if (!*read) co_return std::unexpected(rpc_error(kInternalError, "read logs: " + read->error()));
    co_return (*read)->to_value();
  }

 private:
  std::shared_ptr<const LogTailContext> context_;
};

}  // namespace

void register_diagnostics(MethodRouter& router, std::shared_ptr<const LogFileSource> source, LogTailOptions options) {
  if (!options.permits) options.permits = std::make_shared<runtime::Semaphore>(kReadPermits);
  if (!options.read) options.read = read_log_tail;
  auto permits = options.permits;
  auto context = std::make_shared<const LogTailContext>(LogTailContext{std::move(source), permits, std::move(options)});
  router.register_method("diagnostics.logs.tail", Access::Requires(Capability::Diagnostics), LogTailHandler(context))
      .bound(std::chrono::milliseconds(10000));
}

}  // namespace scrivanta::ipc_server::dispatcher
