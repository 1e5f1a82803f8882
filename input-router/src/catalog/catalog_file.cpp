// Reading the catalog folder and its per-application TOML files.

#include <fmt/format.h>

#include <toml++/toml.h>

#include <cerrno>
#include <system_error>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::input_router::catalog {

namespace {

constexpr std::string_view kTarget = "scrivanta_input_router::catalog";

std::string io_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? platform::IoError::from_errno(ec.value()).text
             : ec.message();
}

std::string_view node_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "a datetime";
    default: return "a value";
  }
}

// " at line L column C" for a node that carries its place in the file.
std::string at(const toml::node& node) {
  const auto& src = node.source();
  if (src.begin.line == 0) return {};
  return fmt::format(" at line {} column {}", src.begin.line, src.begin.column);
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", node_type_name(node), expected, at(node));
}

struct ShapeError {
  std::string text;
};

std::optional<std::optional<protocol::Keystroke>> keystroke_entry(const std::filesystem::path& file,
                                                                  const std::string& action, const std::string& text,
                                                                  CatalogError& error) {
  auto parsed = parse_keystroke_text(text);
  if (!parsed) {
    error = CatalogError::invalid_keystroke(file, text, action, parsed.error().message());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

std::vector<AppOs> platforms_from_names(const std::vector<std::string>& names, const std::filesystem::path& file) {
  std::vector<AppOs> out;
  for (const auto& name : names) {
    const std::string lower = protocol::ascii_lower(name);
    if (lower == "macos")
      out.push_back(AppOs::macos);
    else if (lower == "windows")
      out.push_back(AppOs::windows);
    else if (lower == "linux")
      out.push_back(AppOs::linux);
    else
      platform::log_event(platform::LogLevel::Warn, kTarget, "ignoring unknown platform",
                          {{"unknown_platform", lower}, {"file", file.string()}});
  }
  return out;
}

std::expected<CatalogApp, CatalogError> parse_catalog_file(const std::filesystem::path& path, std::string key) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    // A folder has no size to report; reading it gives the system's own reason below.
    if (ec != std::errc::is_a_directory) return std::unexpected(CatalogError::io(io_text(ec)));
  } else if (size > kMaxCatalogFileBytes) {
    return std::unexpected(CatalogError::too_large(path, size));
  }
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected(CatalogError::io(bytes.error().text));
  // The file may have grown between the size check and the read.
  if (bytes->size() > kMaxCatalogFileBytes) return std::unexpected(CatalogError::too_large(path, bytes->size()));
  if (protocol::validate_utf8(*bytes)) return std::unexpected(CatalogError::io("stream did not contain valid UTF-8"));

  auto parse_error = [&](std::string text) {
    return std::unexpected(CatalogError::at(CatalogError::Kind::Parse, path, std::move(text)));
  };

  toml::table root;
  try {
    root = toml::parse(*bytes, path.string());
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return parse_error(fmt::format("{} at line {} column {}", e.description(), src.begin.line, src.begin.column));
  }

  CatalogApp app;
  app.key = std::move(key);

  const toml::node* meta_node = root.get("meta");
  if (!meta_node) return parse_error("missing field `meta`");
  const toml::table* meta = meta_node->as_table();
  if (!meta) return parse_error(invalid_type(*meta_node, "struct RawMeta"));

  const toml::node* name = meta->get("name");
  if (!name) return parse_error(fmt::format("missing field `name`{}", at(*meta_node)));
  if (!name->is_string()) return parse_error(invalid_type(*name, "a string"));
  app.name = name->as_string()->get();

  app.group = "default";
  if (const toml::node* group = meta->get("group")) {
    if (!group->is_string()) return parse_error(invalid_type(*group, "a string"));
    app.group = group->as_string()->get();
  }

  std::vector<std::string> platform_names;
  if (const toml::node* platforms = meta->get("platforms")) {
    const toml::array* list = platforms->as_array();
    if (!list) return parse_error(invalid_type(*platforms, "a sequence"));
    for (const toml::node& item : *list) {
      if (!item.is_string()) return parse_error(invalid_type(item, "a string"));
      platform_names.push_back(item.as_string()->get());
    }
  }

  // The shape of `actions` is checked whole before any keystroke is read, as a reader of the raw
  // file would: a value of the wrong shape is a parse error even when a keystroke is bad too.
  const toml::table* actions = nullptr;
  if (const toml::node* actions_node = root.get("actions")) {
    actions = actions_node->as_table();
    if (!actions) return parse_error(invalid_type(*actions_node, "a map"));
    for (const auto& [id, value] : *actions) {
      bool fits = value.is_string();
      if (const toml::table* per_os = value.as_table()) {
        fits = true;
        for (const auto& [os, text] : *per_os) fits = fits && text.is_string();
      }
      if (!fits)
        return parse_error(fmt::format("data did not match any variant of untagged enum RawActionValue{}", at(value)));
    }
  }

  CatalogError error;
  if (actions) {
    for (const auto& [id_key, value] : *actions) {
      const std::string id(id_key.str());
      if (const auto* text = value.as_string()) {
        auto entry = keystroke_entry(path, id, text->get(), error);
        if (!entry) return std::unexpected(std::move(error));
        app.common[id] = std::move(*entry);
        continue;
      }
      const toml::table& per_os = *value.as_table();
      for (const auto& [os_key, text] : per_os) {
        const std::string_view os_name = os_key.str();
        std::optional<AppOs> os;
        if (os_name == "macos")
          os = AppOs::macos;
        else if (os_name == "windows")
          os = AppOs::windows;
        else if (os_name == "linux")
          os = AppOs::linux;
        if (!os) {
          platform::log_event(platform::LogLevel::Warn, kTarget, "ignoring unknown OS table",
                              {{"unknown_os", std::string(os_name)}, {"file", path.string()}});
          continue;
        }
        auto entry = keystroke_entry(path, id, text.as_string()->get(), error);
        if (!entry) return std::unexpected(std::move(error));
        app.os_tables[*os][id] = std::move(*entry);
      }
    }
  }

  app.platforms = platforms_from_names(platform_names, path);
  return app;
}

std::expected<Catalog, CatalogError> load_catalog_dir(const std::filesystem::path& dir,
                                                      std::optional<std::filesystem::path> overrides_path, AppOs host) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(CatalogError::at(CatalogError::Kind::DirUnreadable, dir, io_text(ec)));

  std::optional<CatalogApp> default_app;
  std::map<std::string, CatalogApp> apps;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry the listing cannot report ends nothing but itself
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // no extension ('.' at the start does not count)
    if (name.compare(dot + 1, std::string::npos, "toml") != 0) continue;
    if (name.front() == '.') continue;
    const std::string stem = name.substr(0, dot);
    if (protocol::validate_utf8(stem)) continue;
    if (stem.front() == '_' && stem != "_default") continue;
    auto parsed = parse_catalog_file(dir / name, stem);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (stem == "_default")
      default_app = std::move(*parsed);
    else
      apps.insert_or_assign(stem, std::move(*parsed));
  }
  if (!default_app) return std::unexpected(CatalogError::at(CatalogError::Kind::DefaultMissing, dir));

  std::erase_if(apps, [host](const auto& entry) {
    const auto& platforms = entry.second.platforms;
    return !platforms.empty() && std::find(platforms.begin(), platforms.end(), host) == platforms.end();
  });
  return Catalog::load_overrides_file(host, std::move(*default_app), std::move(apps), std::move(overrides_path));
}

}  // namespace scrivanta::input_router::catalog
