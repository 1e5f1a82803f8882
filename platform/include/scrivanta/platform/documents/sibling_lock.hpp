#pragma once
// Advisory lock between processes (and threads) on "<file>.lock" beside a guarded file.

#include <expected>
#include <filesystem>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform {

// Holding the guard holds the lock; destroying it closes the lock file, which releases it.
class SiblingLock {
 public:
  SiblingLock(SiblingLock&& other) noexcept;
  SiblingLock& operator=(SiblingLock&& other) noexcept;
  SiblingLock(const SiblingLock&) = delete;
  SiblingLock& operator=(const SiblingLock&) = delete;
  ~SiblingLock();

  const std::filesystem::path& guarded_path() const { return guarded_; }

 private:
  friend std::expected<SiblingLock, IoError> lock_sibling(const std::filesystem::path& path);
  SiblingLock(std::filesystem::path guarded, int fd) : guarded_(std::move(guarded)), fd_(fd) {}

  std::filesystem::path guarded_;
  int fd_ = -1;
};

// Creates the parent folder and the lock file when missing, then waits without a time limit for
// an exclusive flock on it.
std::expected<SiblingLock, IoError> lock_sibling(const std::filesystem::path& path);

}  // namespace scrivanta::platform
