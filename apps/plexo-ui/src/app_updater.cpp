#include "scrivanta/plexo_ui/app_updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/url_parse.hpp"

namespace scrivanta::plexo_ui::updater {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace json = protocol::json;
namespace minisign = update_orchestrator::minisign;

namespace {

constexpr unsigned kMaxRedirects = 5;

bool is_https(std::string_view url) {
  auto parsed = protocol::parse_url(url);
  return parsed && parsed->scheme() == "https" && parsed->has_authority() && !parsed->host().empty();
}

std::expected<void, std::string> https_hops_only(std::span<const std::string>, std::string_view target) {
  if (is_https(target)) return {};
  return std::unexpected(fmt::format("an update address may only lead to https, not to {}", target));
}

std::optional<std::uint64_t> content_length_of(std::span<const http::Header> headers) {
  std::optional<std::uint64_t> out;
  for (const auto& h : headers) {
    if (h.name.size() != 14) continue;
    bool same = true;
    for (std::size_t i = 0; i < 14; ++i) {
      same = same && std::tolower(static_cast<unsigned char>(h.name[i])) == "content-length"[i];
    }
    if (!same) continue;
    std::uint64_t n = 0;
    const char* end = h.value.data() + h.value.size();
    auto [ptr, ec] = std::from_chars(h.value.data(), end, n);
    out = (ec == std::errc() && ptr == end && !h.value.empty()) ? std::optional(n) : std::nullopt;
  }
  return out;
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.as_object() ? object.as_object()->find(key) : nullptr;
  return v ? v->as_string() : nullptr;
}

std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.as_object()->find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (const auto* s = v->as_string()) return std::optional<std::string>(*s);
  return std::unexpected(fmt::format("the update manifest's `{}` is not text", key));
}

std::string version_text(std::string_view raw) {
  if (raw.starts_with('v')) raw.remove_prefix(1);
  return std::string(raw);
}

}  // namespace

bool FoundUpdate::critical() const {
  const json::Value* v = manifest.as_object() ? manifest.as_object()->find("critical") : nullptr;
  return v && v->as_bool() == std::optional<bool>(true);
}

std::expected<FoundUpdate, std::string> parse_manifest(std::string_view text, std::string_view platform) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("the update manifest is not valid JSON: " + parsed.error().text());
  if (!parsed->is_object()) return std::unexpected("the update manifest is not a JSON object");
  FoundUpdate out;
  const std::string* version = text_member(*parsed, "version");
  if (!version) return std::unexpected("the update manifest has no `version` text");
  auto semver = protocol::parse_semver(version_text(*version));
  if (!semver)
    return std::unexpected(fmt::format("the update manifest's version `{}` is not a valid version", *version));
  out.version = semver->text();
  auto notes = optional_text(*parsed, "notes");
  if (!notes) return std::unexpected(notes.error());
  out.notes = std::move(*notes);
  auto pub_date = optional_text(*parsed, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  out.pub_date = std::move(*pub_date);

  const json::Value* release = nullptr;
  if (const json::Value* platforms = parsed->as_object()->find("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected("the update manifest's `platforms` is not an object");
    for (const std::string& key : {std::string(platform) + "-appimage", std::string(platform)}) {
      if (const json::Value* entry = platforms->as_object()->find(key)) {
        release = entry;
        break;
      }
    }
    if (!release) return std::unexpected(fmt::format("the update manifest has no release for {}", platform));
    if (!release->is_object())
      return std::unexpected(fmt::format("the update manifest's {} entry is not an object", platform));
  } else {
    release = &*parsed;
  }
  const std::string* url = text_member(*release, "url");
  const std::string* signature = text_member(*release, "signature");
  if (!url) return std::unexpected("the update manifest names no release `url`");
  if (!signature) return std::unexpected("the update manifest carries no release `signature`");
  out.download_url = *url;
  out.signature = *signature;
  out.manifest = std::move(*parsed);
  return out;
}

namespace {
struct ClientHolder {
  http::Client client;
};
std::shared_ptr<ClientHolder> client_for(const UpdaterConfig& config) {
  auto client =
      http::Client::create({.user_agent = config.user_agent, .ca_file = config.ca_file, .resolve = config.resolve});
  if (!client) return nullptr;
  return std::make_shared<ClientHolder>(ClientHolder{std::move(*client)});
}
}  // namespace

std::expected<Updater, std::string> Updater::build(UpdaterConfig config, std::vector<std::string> endpoints,
                                                   AcceptRule accept) {
  if (endpoints.empty()) return std::unexpected("the updater has no endpoint");
  for (const auto& endpoint : endpoints) {
    if (!is_https(endpoint))
      return std::unexpected(fmt::format("update endpoint {} is not an https address", endpoint));
  }
  if (!accept) {
    auto running = protocol::parse_semver(config.current_version);
    if (!running) {
      return std::unexpected(fmt::format("the running version `{}` is not a valid version", config.current_version));
    }
    accept = [running = *running](const protocol::SemVersion& v, std::string_view) {
      return protocol::compare_precedence(v, running) > 0;
    };
  }
  if (!client_for(config)) return std::unexpected("the HTTP client for updates cannot start");
  return Updater(std::move(config), std::move(endpoints), std::move(accept));
}

std::expected<std::optional<FoundUpdate>, std::string> Updater::check() const {
  auto holder = client_for(config_);
  if (!holder) return std::unexpected("the HTTP client for updates cannot start");
  std::string last_error;
  for (const auto& endpoint : endpoints_) {
    http::Request request{.url = endpoint,
                          .headers = {{"Accept", "application/json"}},
                          .body_limit = kMaxManifestBytes,
                          .max_redirects = kMaxRedirects,
                          .redirect_hook = https_hops_only};
    auto response = holder->client.perform(request);
    if (!response) {
      last_error = fmt::format("couldn't fetch the update manifest: {}", response.error().display());
      continue;
    }
    if (response->status == 204) return std::optional<FoundUpdate>();
    if (response->status != 200) {
      last_error = fmt::format("the update server answered HTTP {} for the manifest", response->status);
      continue;
    }
    auto found = parse_manifest(response->body, config_.platform);
    if (!found) {
      last_error = found.error();
      continue;
    }
    auto version = protocol::parse_semver(found->version);
    if (!version || !accept_(*version, found->version)) return std::optional<FoundUpdate>();
    return std::optional<FoundUpdate>(std::move(*found));
  }
  return std::unexpected(last_error);
}

std::expected<std::string, std::string> download_release(const UpdaterConfig& config, const FoundUpdate& update,
                                                         const ChunkCallback& on_chunk) {
  if (!is_https(update.download_url)) {
    return std::unexpected(fmt::format("the release address {} is not an https address", update.download_url));
  }
  auto holder = client_for(config);
  if (!holder) return std::unexpected("the HTTP client for updates cannot start");
  const std::uint64_t cap = config.max_release_bytes;
  std::string bytes;
  std::optional<std::uint64_t> announced;
  http::Request request{.url = update.download_url,
                        .headers = {{"Accept", "application/octet-stream"}},
                        .body_limit = cap,
                        .max_redirects = kMaxRedirects,
                        .redirect_hook = https_hops_only,
                        .total_timeout = std::chrono::milliseconds(0)};
  request.on_response_start = [&](long status,
                                  std::span<const http::Header> headers) -> std::expected<void, std::string> {
    if (status < 200 || status > 299)
      return std::unexpected(fmt::format("the release server answered HTTP {}", status));
    announced = content_length_of(headers);
    if (announced && *announced > cap) {
      return std::unexpected(
          fmt::format("the release is {} bytes, more than the {} bytes an update may have", *announced, cap));
    }
    if (announced) bytes.reserve(static_cast<std::size_t>(*announced));
    return {};
  };
  request.body_sink = [&](std::string_view piece) -> std::expected<void, std::string> {
    bytes.append(piece);
    if (on_chunk) on_chunk(piece.size(), announced);
    return {};
  };
  auto response = holder->client.perform(request);
  if (!response) {
    if (response.error().kind == http::HttpError::Kind::TooLarge) {
      return std::unexpected(fmt::format("the release is larger than the {} bytes an update may have", cap));
    }
    return std::unexpected(response.error().display());
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format("the release server answered HTTP {}", response->status));
  }
  if (announced && bytes.size() != *announced) {
    return std::unexpected(fmt::format("the release ended after {} of {} bytes", bytes.size(), *announced));
  }
  if (auto ok = verify_release(config, update, bytes); !ok) return std::unexpected(ok.error());
  return bytes;
}

std::expected<void, std::string> verify_release(const UpdaterConfig& config, const FoundUpdate& update,
                                                std::string_view bytes) {
  auto signature = minisign::Signature::parse_manifest_form(update.signature);
  if (!signature) return std::unexpected("the release signature is malformed: " + signature.error());
  if (auto ok = minisign::verify(config.public_key, bytes, *signature); !ok) {
    return std::unexpected("the release signature does not verify: " + ok.error());
  }
  return {};
}

std::expected<void, std::string> install_release(const UpdaterConfig& config, const FoundUpdate& update,
                                                 std::string_view bytes) {
  if (auto ok = verify_release(config, update, bytes); !ok) return std::unexpected(ok.error());
  fs::path target = config.install_target;
  if (target.empty()) {
    auto running = running_appimage();
    if (!running) return std::unexpected(running.error());
    target = *running;
  }
  return replace_file_keeping_mode(target, bytes);
}

std::expected<fs::path, std::string> running_appimage() {
  const char* value = std::getenv("APPIMAGE");
  if (value == nullptr || *value == '\0') {
    return std::unexpected(
        "Plexo isn't running from an AppImage, so it can't replace itself; install the update from the signed "
        "download");
  }
  const fs::path path(value);
  if (!path.is_absolute()) return std::unexpected(fmt::format("the AppImage path {} is not absolute", value));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("the AppImage {} is not a regular file", value));
  }
  return path;
}

std::expected<void, std::string> replace_file_keeping_mode(const fs::path& target, std::string_view bytes) {
  const auto fail = [&](std::string_view step, const std::string& why) {
    return std::unexpected(fmt::format("couldn't {} {}: {}", step, target.string(), why));
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail("examine", platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("replace", "it is not a regular file");
  auto temp = platform::create_temp_sibling(target, platform::FileVisibility::Private);
  if (!temp) return fail("write the update beside", temp.error().text);
  const auto discard = [&] { ::unlink(temp->path().c_str()); };
  if (::fchmod(temp->fd(), st.st_mode & 07777) != 0) {
    const int e = errno;
    discard();
    return fail("give the update the mode of", platform::os_error_text(e));
  }
  if (auto written = platform::write_all(temp->fd(), bytes); !written) {
    discard();
    return fail("write the update beside", written.error().text);
  }
  if (::fsync(temp->fd()) != 0) {
    const int e = errno;
    discard();
    return fail("flush the update beside", platform::os_error_text(e));
  }
  if (const int e = temp->close_for_writing(); e != 0) {
    discard();
    return fail("close the update beside", platform::os_error_text(e));
  }
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    const int e = errno;
    discard();
    return fail("move the update over", platform::os_error_text(e));
  }
  platform::sync_parent_dir(target);
  return {};
}

}  // namespace scrivanta::plexo_ui::updater
