/*
 * Writes and reads offline-update bundles as ustar archives that hold only regular files with
 * allowed names. write_bundle sorts the members and writes each as header, content and zero
 * padding into a temporary file, which is renamed over the destination once complete. A name that
 * doesn't fit the ustar name and prefix fields goes into a pax header ahead of its member.
 * read_bundle walks the same layout from front to back, fails at the first thing it doesn't
 * accept, and hands back the content of one wanted member. Both sides share is_bundle_name as the
 * rule for names.
 */
#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"
#include "scrivanta/update_orchestrator/download.hpp"

namespace scrivanta::update_orchestrator::drafting_offline::ustar {

namespace fs = std::filesystem;
using download::DownloadError;

namespace {

constexpr std::size_t kNameWidth = 100;
constexpr std::size_t kPrefixWidth = 155;
constexpr std::size_t kMaxName = 255;

std::string os_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

IoError from_download(const DownloadError& e) {
  return IoError::os(e.kind == DownloadError::Kind::Io ? e.error : e.display());
}

// Code points below 32 and 127 to 159; a byte that is not UTF-8 is taken as itself.
bool has_control_character(std::string_view name) {
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto decoded = protocol::decode_utf8_char(rest);
    const char32_t c = decoded ? decoded->first : static_cast<unsigned char>(rest.front());
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    rest.remove_prefix(decoded ? decoded->second : 1);
  }
  return false;
}

// The outer modulo turns a full block into none: with 512-byte blocks, 1000 bytes need 24 more and
// 1024 need 0.
std::size_t padding(std::uint64_t size) { return static_cast<std::size_t>((kBlock - size % kBlock) % kBlock); }

// The longest beginning of `name` of at most `width` bytes that ends on a character boundary.
std::string_view cut_to_boundary(std::string_view name, std::size_t width) {
  if (name.size() <= width) return name;
  // name[end] is the first byte left out. With width 100 and a two-byte character at 99 and 100,
  // byte 100 is a continuation, so end moves to 99 and the whole character is dropped.
  std::size_t end = width;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

// A member name is 1 to 255 bytes of UTF-8, relative, without control characters, and either
// manifest.json alone or a path below scrivanta, debian or debian-security. The rule applies to
// writing and reading, so a stricter one also makes existing bundles unreadable.
bool is_bundle_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || name.front() == '/') return false;
  // A pax record holds UTF-8 only, so a name that is not could be written but never read back.
  if (protocol::validate_utf8(name) || has_control_character(name)) return false;
  std::size_t start = 0;
  std::string_view first;
  bool has_slash = false;
  while (true) {
    const auto slash = name.find('/', start);
    const auto component = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A doubled or trailing slash shows up as an empty component, so debian//a and debian/ are
    // refused along with . and .. steps.
    if (component.empty() || component == "." || component == "..") return false;
    if (start == 0) first = component;
    if (slash == std::string_view::npos) break;
    has_slash = true;
    start = slash + 1;
  }
  if (has_slash) return first == "scrivanta" || first == "debian" || first == "debian-security";
  return name == "manifest.json";
}

// Nothing comes back for two different causes, a name that isn't allowed and one with no fitting
// slash; put_member asks is_bundle_name again to tell them apart. An empty prefix means the name
// field alone is enough.
std::optional<std::pair<std::string, std::string>> split_name(std::string_view name) {
  if (!is_bundle_name(name)) return std::nullopt;
  if (name.size() <= kNameWidth) return std::pair<std::string, std::string>{std::string(), std::string(name)};
  // Goes from the last slash leftwards, so the first fit has the longest prefix. A 160-byte name
  // with slashes at 30 and 90 splits into 90 and 69 bytes, and the slash itself is stored in
  // neither field. A last component over 100 bytes can't be split at all.
  for (auto slash = name.rfind('/'); slash != std::string_view::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
    const auto before = name.substr(0, slash);
    const auto after = name.substr(slash + 1);
    if (before.size() <= kPrefixWidth && after.size() <= kNameWidth)
      return std::pair<std::string, std::string>{std::string(before), std::string(after)};
  }
  return std::nullopt;
}

std::string pax_path_record(std::string_view name) {
  const std::string body = fmt::format(" path={}\n", name);
  const auto digits = [](std::size_t n) { return fmt::formatted_size("{}", n); };
  // The length in front counts its own digits, so it is refined until it stops changing. For a
  // 91-byte name the body has 98 bytes: the guess goes 99, 100, 101, and 101 is 98 plus three
  // digits.
  std::size_t length = body.size() + 1;
  while (true) {
    const std::size_t next = body.size() + digits(length);
    if (next == length) break;
    length = next;
  }
  return fmt::format("{}{}", length, body);
}

// Fills all but the last byte with zero-padded octal digits and ends with NUL: 0644 in 8 bytes
// becomes 0000644. The field must not be empty, since its size less one would wrap. A 12-byte size
// field has 11 digits, so a size of 8 GiB or more is an error and isn't cut short.
std::expected<void, IoError> octal_field(std::span<std::uint8_t> field, std::uint64_t value) {
  const std::size_t digits = field.size() - 1;
  const std::string text = fmt::format("{:0{}o}", value, digits);
  if (text.size() > digits)
    return std::unexpected(IoError::other(fmt::format("{} doesn't fit a {}-digit octal field", value, digits)));
  std::memcpy(field.data(), text.data(), digits);
  field[digits] = 0;
  return {};
}

// Name and prefix are cut at their field widths without an error, so callers must pass pieces that
// already fit.
std::expected<Header, IoError> header(std::string_view prefix, std::string_view name, std::uint64_t size,
                                      char typeflag) {
  Header h{};
  const auto span = [&](std::size_t offset, std::size_t width) {
    return std::span<std::uint8_t>(h).subspan(offset, width);
  };
  std::memcpy(h.data(), name.data(), std::min(name.size(), kNameWidth));
  // Mode, owner, group, size and modification time. All but the size are constants, so the same
  // members give the same bytes and the same digest.
  for (const auto& [offset, width, value] :
       {std::tuple{100u, 8u, std::uint64_t{0644}}, std::tuple{108u, 8u, std::uint64_t{0}},
        std::tuple{116u, 8u, std::uint64_t{0}}, std::tuple{124u, 12u, size}, std::tuple{136u, 12u, std::uint64_t{0}}}) {
    if (auto written = octal_field(span(offset, width), value); !written) return std::unexpected(written.error());
  }
  h[156] = static_cast<std::uint8_t>(typeflag);
  // Two literals, because \000 in a single one would be read as one octal escape and swallow the
  // version digits.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  if (auto major = octal_field(span(329, 8), 0); !major) return std::unexpected(major.error());
  if (auto minor = octal_field(span(337, 8), 0); !minor) return std::unexpected(minor.error());
  std::memcpy(h.data() + 345, prefix.data(), std::min(prefix.size(), kPrefixWidth));
  // The checksum is the sum of the header bytes with its own field taken as spaces, so the other
  // fields must be in place by now. The largest sum, 512 times 255, is 377000 in octal and fits
  // six digits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (const auto byte : h) sum += byte;
  const std::string checksum = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, checksum.data(), 6);
  h[154] = 0;
  h[155] = ' ';
  return h;
}

// ---- Writing ----

namespace {

std::expected<void, IoError> put(download::HashingWriter& out, std::span<const std::uint8_t> bytes) {
  if (auto written = out.write(bytes); !written) return std::unexpected(from_download(written.error()));
  return {};
}

std::expected<void, IoError> put(download::HashingWriter& out, std::string_view bytes) {
  return put(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, IoError> put_padding(download::HashingWriter& out, std::uint64_t size) {
  static const std::array<std::uint8_t, kBlock> zeros{};
  return put(out, std::span<const std::uint8_t>(zeros).first(padding(size)));
}

std::expected<void, IoError> put_file(download::HashingWriter& out, const BundleMember& member,
                                      const FileSource& file) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(os_text(errno)));
  std::array<std::uint8_t, kBufferSize> buffer;
  // Asks for one byte more than declared, so a file that has grown is noticed. Declared as 10 and
  // now 12 long, it stops with copied at 11 and 10 bytes written, and fails below. The test for
  // the maximum keeps the addition from wrapping to 0.
  const std::uint64_t most = file.size == std::numeric_limits<std::uint64_t>::max() ? file.size : file.size + 1;
  std::uint64_t copied = 0;
  while (copied < most) {
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), most - copied));
    const auto n = ::read(fd, buffer.data(), ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so it is saved first.
      const int error = errno;
      ::close(fd);
      return std::unexpected(IoError::os(os_text(error)));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // A byte past the declared size is counted, never written.
    const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(got, file.size - std::min(copied, file.size)));
    if (keep > 0) {
      if (auto written = put(out, std::span<const std::uint8_t>(buffer).first(keep)); !written) {
        ::close(fd);
        return written;
      }
    }
    copied += got;
  }
  ::close(fd);
  // The header and content are already in the output by now, so a mismatch has to fail the whole
  // bundle; write_bundle then deletes the temporary file.
  if (copied != file.size)
    return std::unexpected(
        IoError::other(fmt::format("member {} is {} bytes, declared {}", member.name, copied, file.size)));
  return {};
}

std::expected<void, IoError> put_member(download::HashingWriter& out, const BundleMember& member) {
  const std::uint64_t size = std::holds_alternative<std::string>(member.source)
                                 ? std::get<std::string>(member.source).size()
                                 : std::get<FileSource>(member.source).size;
  if (const auto split = split_name(member.name)) {
    auto h = header(split->first, split->second, size, '0');
    if (!h) return std::unexpected(h.error());
    if (auto written = put(out, *h); !written) return written;
  } else {
    if (!is_bundle_name(member.name)) {
      return std::unexpected(IoError::other("member name not allowed in an offline-update bundle: " +
                                            protocol::debug_quoted(member.name)));
    }
    const std::string record = pax_path_record(member.name);
    // The pax header is a member of its own, so its record is padded to a block before the real
    // header starts.
    auto pax = header("", "PaxHeader", record.size(), 'x');
    if (!pax) return std::unexpected(pax.error());
    if (auto written = put(out, *pax); !written) return written;
    if (auto written = put(out, record); !written) return written;
    if (auto written = put_padding(out, record.size()); !written) return written;
    // A reader that ignores pax headers sees this shortened name, while read_bundle takes the full
    // one from the record. Cutting on a character boundary keeps it valid UTF-8.
    auto h = header("", cut_to_boundary(member.name, kNameWidth), size, '0');
    if (!h) return std::unexpected(h.error());
    if (auto written = put(out, *h); !written) return written;
  }
  if (const auto* bytes = std::get_if<std::string>(&member.source)) {
    if (auto written = put(out, *bytes); !written) return written;
  } else if (auto copied = put_file(out, member, std::get<FileSource>(member.source)); !copied) {
    return copied;
  }
  return put_padding(out, size);
}

}  // namespace

// The destination changes only by the rename at the end, so an earlier bundle there stays whole
// until then. The members are taken by value because they are sorted here.
std::expected<Written, IoError> write_bundle(const fs::path& destination, std::vector<BundleMember> members) {
  // The update cache is private: the folder is made (or narrowed to) 0700 and must be ours.
  if (auto dir = download::ensure_private_dir(destination.parent_path()); !dir)
    return std::unexpected(from_download(dir.error()));
  const fs::path temporary = download::temp_sibling_path(destination, "writing");
  auto fd = download::create_private_file(temporary);
  if (!fd) return std::unexpected(from_download(fd.error()));
  download::HashingWriter out(*fd, temporary);
  const auto fail = [&](IoError e) -> std::expected<Written, IoError> {
    out.close();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(e));
  };

  // Sorting makes the archive and its digest independent of the caller's order, and puts equal
  // names next to each other for the check below. read_bundle would refuse such duplicates.
  std::sort(members.begin(), members.end(),
            [](const BundleMember& a, const BundleMember& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (members[i].name == members[i - 1].name) return fail(IoError::other("duplicate ustar member"));
  }
  for (const auto& member : members) {
    if (auto written = put_member(out, member); !written) return fail(std::move(written.error()));
  }
  // Two zero blocks end a tar archive. They go in before the digest and length are taken, so both
  // cover the whole file.
  static const std::array<std::uint8_t, 2 * kBlock> end_blocks{};
  if (auto written = put(out, end_blocks); !written) return fail(std::move(written.error()));
  Written result;
  result.digest_hex = out.finish_hex();
  result.length = out.bytes_written();
  // Synced before the rename, so that after a crash the destination name doesn't point at content
  // that never reached the disk.
  if (auto synced = out.sync(); !synced) return fail(from_download(synced.error()));
  out.close();
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return fail(IoError::os(os_text(errno)));
  return result;
}

// ---- Reading ----

std::optional<std::uint64_t> parse_octal(std::span<const std::uint8_t> field) {
  std::size_t end = 0;
  while (end < field.size() && field[end] != 0 && field[end] != ' ') ++end;
  if (end == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(field.data()), end);
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // The shift needs the top three bits clear, otherwise high digits would be lost without
    // notice.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::expected<std::string, std::string> parse_pax_path(std::string_view data) {
  if (protocol::validate_utf8(data)) return std::unexpected(std::string("pax header isn't UTF-8"));
  const auto space = data.find(' ');
  if (space == std::string_view::npos) return std::unexpected(std::string("malformed pax record"));
  const auto digits = data.substr(0, space);
  bool ok = !digits.empty() && digits.front() != '0';
  std::uint64_t length = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') ok = false;
    if (!ok) break;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (length > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      ok = false;
    else
      length = length * 10 + d;
  }
  if (!ok) return std::unexpected(std::string("malformed pax record length"));
  // The length counts the entire record, so equality leaves no room for a second record or
  // trailing bytes.
  if (length != data.size()) return std::unexpected(std::string("pax header must hold exactly one record"));
  const auto rest = data.substr(space + 1);
  // Six is path= plus the newline, so the subtraction below can't wrap. For path=debian/a and a
  // newline, 14 bytes, the value is the 8 bytes from index 5. An empty value gets through here and
  // fails in is_bundle_name.
  if (rest.size() < 6 || !rest.starts_with("path=") || rest.back() != '\n')
    return std::unexpected(std::string("pax header may carry only a path record"));
  const auto value = rest.substr(5, rest.size() - 6);
  if (!is_bundle_name(value)) return std::unexpected("unsafe pax path " + protocol::debug_quoted(value));
  return std::string(value);
}

namespace {

// Reads a file through one 8192-byte buffer.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  ~BufferedFile() { ::close(fd_); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Fills `out` completely, or fails with the operating system's text or "failed to fill whole
  // buffer" at the end of the file.
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      if (auto filled = refill(); !filled) return filled;
      // refill succeeds with an empty buffer at the end of the file, so equal positions here mean
      // there is no more data.
      if (begin_ == end_) return std::unexpected(std::string("failed to fill whole buffer"));
      const auto n = std::min(out.size(), end_ - begin_);
      std::memcpy(out.data(), buffer_.data() + begin_, n);
      begin_ += n;
      out = out.subspan(n);
    }
    return {};
  }

  // Skips `count` bytes; false when the file ends first.
  std::expected<bool, std::string> skip(std::uint64_t count) {
    // Reads the bytes instead of seeking, since a seek past the end succeeds and would hide a
    // truncated file.
    while (count > 0) {
      if (auto filled = refill(); !filled) return std::unexpected(filled.error());
      if (begin_ == end_) return false;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - begin_));
      begin_ += n;
      count -= n;
    }
    return true;
  }

 private:
  std::expected<void, std::string> refill() {
    if (begin_ < end_) return {};
    while (true) {
      const auto n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_text(errno));
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return {};
    }
  }

  int fd_;
  std::array<std::uint8_t, kBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::string_view field_text(const Header& h, std::size_t offset, std::size_t width) {
  const auto* start = reinterpret_cast<const char*>(h.data() + offset);
  const auto* nul = static_cast<const char*>(std::memchr(start, 0, width));
  return std::string_view(start, nul ? static_cast<std::size_t>(nul - start) : width);
}

}  // namespace

// An error means the bundle is malformed or unreadable. An empty optional means the walk reached
// the end but wanted wasn't there, or was larger than kMaxWantedMember. The walk goes on after a
// match, so a later bad or duplicate member still fails the call.
std::expected<std::optional<std::string>, std::string> read_bundle(const fs::path& path, std::string_view wanted) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_text(errno));
  BufferedFile file(fd);
  std::optional<std::string> pending;
  std::optional<std::string> found;
  std::set<std::string, std::less<>> seen;
  Header h;
  while (true) {
    if (auto read = file.read_exact(h); !read) return std::unexpected("truncated ustar: " + read.error());
    // Has to be tested ahead of the magic, which an end block doesn't carry.
    if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) {
      if (pending) return std::unexpected(std::string("pax header with no member after it"));
      return found;
    }
    if (std::memcmp(h.data() + 257, "ustar\0", 6) != 0 || std::memcmp(h.data() + 263, "00", 2) != 0)
      return std::unexpected(std::string("not a strict ustar header"));
    const auto checksum = parse_octal(std::span<const std::uint8_t>(h).subspan(148, 8));
    if (!checksum) return std::unexpected(std::string("bad checksum field"));
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    if (sum != *checksum) return std::unexpected(std::string("ustar header checksum mismatch"));
    const auto size = parse_octal(std::span<const std::uint8_t>(h).subspan(124, 12));
    if (!size) return std::unexpected(std::string("bad size field"));
    const char flag = static_cast<char>(h[156]);
    if (flag == 'x') {
      if (pending) return std::unexpected(std::string("two pax headers for one member"));
      if (*size == 0 || *size > kBlock) return std::unexpected(std::string("pax header size out of range"));
      // A whole block is read, so the padding after the record is used up too. The record for a
      // 255-byte name has 265 bytes and fits.
      Header data;
      if (auto read = file.read_exact(data); !read) return std::unexpected("truncated pax header: " + read.error());
      auto name = parse_pax_path(std::string_view(reinterpret_cast<const char*>(data.data()), *size));
      if (!name) return std::unexpected(std::move(name.error()));
      pending = std::move(*name);
      continue;
    }
    if (flag != '\0' && flag != '0') {
      return std::unexpected("non-regular member (type " +
                             protocol::debug_quoted_char(static_cast<char32_t>(static_cast<unsigned char>(flag))) +
                             ")");
    }
    std::string name;
    if (pending) {
      name = std::move(*pending);
      // Moving the string out leaves the optional set, so without the reset the next member would
      // take the pax branch too.
      pending.reset();
    } else {
      const auto base = field_text(h, 0, 100);
      if (protocol::validate_utf8(base)) return std::unexpected(std::string("member name isn't UTF-8"));
      const auto prefix = field_text(h, 345, 155);
      if (protocol::validate_utf8(prefix)) return std::unexpected(std::string("member prefix isn't UTF-8"));
      name = prefix.empty() ? std::string(base) : fmt::format("{}/{}", prefix, base);
    }
    if (!is_bundle_name(name)) return std::unexpected("unsafe member name " + protocol::debug_quoted(name));
    if (seen.contains(name)) return std::unexpected("duplicate member " + protocol::debug_quoted(name));
    seen.insert(name);
    // The size comes from at most 12 octal digits, so it stays below 2 to the 36th and the sum
    // can't overflow.
    std::uint64_t skip = *size + padding(*size);
    if (name == wanted && *size <= kMaxWantedMember) {
      std::string content(static_cast<std::size_t>(*size), '\0');
      auto read =
          file.read_exact(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
      if (!read) return std::unexpected(fmt::format("truncated member {}: {}", name, read.error()));
      found = std::move(content);
      skip = padding(*size);
    }
    auto skipped = file.skip(skip);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    if (!*skipped) return std::unexpected("truncated member " + name);
  }
}

}  // namespace scrivanta::update_orchestrator::drafting_offline::ustar
