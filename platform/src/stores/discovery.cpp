/*
 * Writes, publishes and reads the small JSON file through which a listener's endpoints and token
 * are found. Publishing serializes the document, writes it to a private temporary file, renames
 * that over the target, and then removes the file at the legacy location. Reading tries the
 * current location before the legacy one and parses through a visitor that fills a DiscoveryFile.
 * Readers get an empty optional for any failure, whereas writers report an IoError.
 */
#include "scrivanta/platform/stores/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/install_id.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::logs {

namespace fs = std::filesystem;
namespace json = protocol::json;

namespace {

constexpr std::string_view kNoDirectories = "could not determine user directories for the current platform";

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Equality is tested as containment in both directions, which relies on path_is_inside counting a
// path as inside itself.
bool same_path(const fs::path& a, const fs::path& b) {
  return path_is_inside(a.native(), b.native()) && path_is_inside(b.native(), a.native());
}

// The folder is private because the file carries the listener's token.
void restrict_folder(const fs::path& dir) {
  while (::chmod(dir.c_str(), 0700) != 0 && errno == EINTR) {}
}

// ---- reading

constexpr std::array<std::string_view, 4> kMembers = {"ws_url", "uds_path", "pipe_name", "token"};

// Unknown members are skipped, so files with extra names still load. A known member may appear
// once: it is marked as seen even when null, so a null "ws_url" followed by a second "ws_url" is
// an error. Members that don't appear leave their field untouched.
class DiscoveryVisitor final : public json::Visitor {
 public:
  explicit DiscoveryVisitor(DiscoveryFile& out) : out_(out) {}
  std::string expecting() const override { return "struct DiscoveryFile"; }

  json::Status visit_map(json::MapAccess& map) override {
    std::array<bool, kMembers.size()> seen{};
    std::string key;
    for (;;) {
      auto has = SCRIVANTA_TRY(map.next_key(key));
      if (!has) return {};
      std::size_t i = 0;
      while (i < kMembers.size() && kMembers[i] != key) ++i;
      if (i < kMembers.size() && seen[i]) return std::unexpected(json::messages::duplicate_field(kMembers[i]));
      auto src = SCRIVANTA_TRY(map.value());
      // The value of an unknown member must still be consumed, or the map could not move on to the
      // next key.
      if (i == kMembers.size()) {
        if (auto s = src->skip(); !s) return s;
        continue;
      }
      seen[i] = true;
      std::optional<std::string> value;
      // Null leaves the optional empty, the same outcome as a member that is absent.
      auto null = SCRIVANTA_TRY(src->read_null());
      if (!null) {
        value.emplace();
        if (auto s = src->read_string(*value, "a string"); !s) return s;
      }
      switch (i) {
        case 0: out_.ws_url = std::move(value); break;
        case 1:
          if (value)
            out_.uds_path = fs::path(std::move(*value));
          else
            out_.uds_path.reset();
          break;
        case 2: out_.pipe_name = std::move(value); break;
        default: out_.token = std::move(value); break;
      }
    }
  }

 private:
  DiscoveryFile& out_;
};

class DiscoveryType final : public json::Type {
 public:
  std::string expecting() const override { return "struct DiscoveryFile"; }
  json::Status read(json::Source& in, void* out) const override {
    DiscoveryVisitor visitor(*static_cast<DiscoveryFile*>(out));
    return in.read_map(visitor);
  }
  void write(json::TextWriter& out, const void*) const override { out.null(); }
  json::Value to_value(const void*) const override { return json::Value(); }
};

}  // namespace

// ---- writing

std::expected<std::string, IoError> new_discovery_token() {
  auto uuid = SCRIVANTA_TRY(install_id::Uuid::new_v4());
  return uuid.hyphenated();
}

std::expected<std::string, IoError> discovery_text(const DiscoveryFile& doc) {
  // A path can hold arbitrary bytes but JSON text can't, so it is checked first; validate_utf8
  // gives a true result when the bytes are invalid.
  if (doc.uds_path && protocol::validate_utf8(doc.uds_path->native())) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
  }
  json::TextWriter w(json::TextWriter::Style::pretty);
  auto text_or_null = [&w](const std::optional<std::string>& v) {
    if (v)
      w.string(*v);
    else
      w.null();
  };
  w.begin_object();
  w.key("ws_url");
  text_or_null(doc.ws_url);
  w.key("uds_path");
  if (doc.uds_path)
    w.string(doc.uds_path->native());
  else
    w.null();
  w.key("pipe_name");
  text_or_null(doc.pipe_name);
  // Unlike the other members, which are written as null when empty, an absent token is left out
  // entirely.
  if (doc.token) {
    w.key("token");
    w.string(*doc.token);
  }
  w.end_object();
  return w.take();
}

// Readers of the target see either the old file or the complete new one, because the content is
// built under a ".tmp" name in the same folder and then renamed. The error paths after the open
// attempt remove the temporary file.
std::expected<void, IoError> write_discovery_file(const fs::path& target, const DiscoveryFile& doc) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    restrict_folder(parent);  // a failure here is not the write's failure
  }
  // Serialized before the temporary file is opened, so a bad path fails without leaving one
  // behind.
  auto text = SCRIVANTA_TRY(discovery_text(doc));

  fs::path temp = target;
  temp += ".tmp";
  remove_quietly(temp);
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the token can't be
  // written through it to another file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // errno is copied before the cleanup, since unlink may replace it with its own error.
    const int e = errno;
    remove_quietly(temp);
    return std::unexpected(IoError::from_errno(e));
  }
  // A leftover that could not be removed keeps its own mode under O_TRUNC; the token must not
  // become readable by others through it.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    remove_quietly(temp);
    return std::unexpected(IoError::from_errno(e));
  }
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    remove_quietly(temp);
    return std::unexpected(written.error());
  }
  // The flush comes before the rename so that the data is sent to disk before the target name
  // points to it.
  while (::fsync(fd) != 0 && errno == EINTR) {}
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    remove_quietly(temp);
    return std::unexpected(IoError::from_errno(e));
  }
  return {};
}

std::expected<void, IoError> publish_discovery_file(const DiscoveryFile& doc) {
  auto path = discovery_file_path();
  if (!path) return std::unexpected(IoError::custom(IoErrorKind::NotFound, std::string(kNoDirectories)));
  if (auto written = write_discovery_file(*path, doc); !written) return written;
  // The legacy file goes only after the new one is in place. If both locations are the same path,
  // removing it would delete the file just written.
  if (auto legacy = legacy_discovery_file_path(); legacy && !same_path(*legacy, *path)) remove_quietly(*legacy);
  return {};
}

// ---- reading

std::optional<DiscoveryFile> read_discovery_at(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  static const DiscoveryType type;
  DiscoveryFile doc;
  // Parsing fills a local document, so fields set before an error are discarded with it.
  if (!json::read_from_text(type, *bytes, &doc)) return std::nullopt;
  return doc;
}

std::optional<std::string> discovery_file_refusal(const fs::path& path) {
  return untrusted_file_refusal(path, "discovery file");
}

std::optional<DiscoveryFile> read_discovery_file() {
  auto path = discovery_file_path();
  if (!path) return std::nullopt;
  // The legacy location is tried not only when this file is missing but also when it can't be read
  // or parsed.
  if (auto doc = read_discovery_at(*path)) return doc;
  auto legacy = legacy_discovery_file_path();
  if (!legacy || same_path(*legacy, *path)) return std::nullopt;
  return read_discovery_at(*legacy);
}

}  // namespace scrivanta::platform::logs
