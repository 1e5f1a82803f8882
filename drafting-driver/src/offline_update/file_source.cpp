/*
 * Gives seekable, exact-length reads of one file through a stdio stream and reports failures as
 * error text. open hands out an object that owns the stream until its destructor closes it. seek
 * and read_exact share the stream's position, so calls must follow one another and not overlap.
 * Both are coroutines that never suspend on the file: the stdio call blocks the thread that runs
 * them.
 */
#include "scrivanta/drafting_driver/offline_update/file_source.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace scrivanta::drafting_driver::offline_update {

namespace {
std::string os_error(int code) { return std::strerror(code); }
}  // namespace

std::expected<std::unique_ptr<FileImageSource>, std::string> FileImageSource::open(const std::filesystem::path& path,
                                                                                   std::size_t buffer_bytes) {
  // The e flag asks for close-on-exec, so a child process doesn't inherit the descriptor.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return std::unexpected(fmt::format("open {}: {}", path.string(), os_error(errno)));
  std::unique_ptr<FileImageSource> source(new FileImageSource(file));
  if (buffer_bytes != 0) {
    source->buffer_ = std::make_unique<char[]>(buffer_bytes);
    // Before the first read, as setvbuf requires.
    if (std::setvbuf(file, source->buffer_.get(), _IOFBF, buffer_bytes) != 0) source->buffer_.reset();
  }
  return source;
}

// Members are destroyed after this body, so buffer_ is still alive while fclose runs.
FileImageSource::~FileImageSource() { std::fclose(file_); }

boost::asio::awaitable<std::expected<void, std::string>> FileImageSource::seek(std::uint64_t offset) {
  // The range test comes first because a larger offset would turn negative in the cast to off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
    co_return std::unexpected(os_error(errno == 0 ? EINVAL : errno));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> FileImageSource::read_exact(std::span<std::uint8_t> out) {
  const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
  if (got == out.size()) co_return std::expected<void, std::string>{};
  if (std::ferror(file_) != 0) {
    std::clearerr(file_);
    co_return std::unexpected(os_error(errno == 0 ? EIO : errno));
  }
  // A short read without a stream error means end of file. Asking for 4096 bytes at offset 8192 of
  // a 10000-byte file yields 1808, and the message says 10000. Clearing the flag lets a later seek
  // and read start fresh.
  std::clearerr(file_);
  co_return std::unexpected(fmt::format("the file ends at {} bytes", ftello(file_)));
}

}  // namespace scrivanta::drafting_driver::offline_update
