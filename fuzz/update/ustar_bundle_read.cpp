// Hostile offline-update archives: arbitrary bytes read as a bundle file, looking for the member
// that names the release index. Whatever the reader takes in must come from the archive (never
// more than the file held, never past the member limit); the numeric and pax-name helpers answer
// a value or a refusal, and every name the writer's pax record carries reads back the same.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"

namespace ustar = scrivanta::update_orchestrator::drafting_offline::ustar;

namespace {

constexpr std::string_view kWanted = "scrivanta/dists/trixie/InRelease";

// One in-memory file for every run: the reader opens archives by path.
int archive_fd() {
  static const int fd = memfd_create("fuzz-bundle", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

void put_archive(std::span<const std::uint8_t> bytes) {
  const int fd = archive_fd();
  if (ftruncate(fd, 0) != 0) std::abort();
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  put_archive(bytes);
  static const std::string path = "/proc/self/fd/" + std::to_string(archive_fd());
  if (auto read = ustar::read_bundle(path, kWanted); read) {
    if (*read && ((*read)->size() > ustar::kMaxWantedMember || (*read)->size() + ustar::kBlock > size)) std::abort();
  } else if (read.error().empty()) {
    std::abort();
  }

  // The header helpers over the first bytes, as the reader gives them a header's fields.
  (void)ustar::parse_octal(bytes.first(std::min<std::size_t>(size, 12)));
  const std::string_view text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, ustar::kBlock));
  if (auto name = ustar::parse_pax_path(text); name ? !ustar::is_bundle_name(*name) : name.error().empty())
    std::abort();
  if (ustar::is_bundle_name(text)) {
    auto back = ustar::parse_pax_path(ustar::pax_path_record(text));
    if (!back || *back != text) std::abort();
  }
  return 0;
}
