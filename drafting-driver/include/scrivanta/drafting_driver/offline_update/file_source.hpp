#pragma once
// An update file on disk as the chunk sender's source: opened once, positioned and read a chunk
// at a time, so only one chunk of it is ever in memory.
//
//   auto source = FileImageSource::open(path);
//   auto done = co_await session.offline_update_chunks(job, **source, 0, size, progress);

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "scrivanta/device_driver/offline_update_records.hpp"

namespace scrivanta::drafting_driver::offline_update {

class FileImageSource final : public device_driver::ImageSource {
 public:
  // The file, or the reason it cannot be opened for reading. A non-zero `buffer_bytes` sizes the
  // read buffer (else the C library's default).
  static std::expected<std::unique_ptr<FileImageSource>, std::string> open(const std::filesystem::path& path,
                                                                           std::size_t buffer_bytes = 0);
  ~FileImageSource() override;

  boost::asio::awaitable<std::expected<void, std::string>> seek(std::uint64_t offset) override;
  // A file that ends before `out` is full is an error ("the file ends at <n> bytes").
  boost::asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> out) override;

 private:
  explicit FileImageSource(std::FILE* file) : file_(file) {}
  std::FILE* file_;
  std::unique_ptr<char[]> buffer_;  // outlives every read of file_
};

}  // namespace scrivanta::drafting_driver::offline_update
