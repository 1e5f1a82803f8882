// The application identity table and the canonical app ids it gives.

#include "scrivanta/input_router/identities.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <toml++/toml.h>
#include <wctype.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::input_router::identities {

namespace {

constexpr std::string_view kTarget = "scrivanta_input_router::identities";

// The C library's Unicode character tables, independent of the process's own locale.
locale_t unicode_ctype() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t lower_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  const locale_t loc = unicode_ctype();
  if (!loc) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased_letter(char32_t c) {
  const locale_t loc = unicode_ctype();
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return loc && (::iswupper_l(static_cast<wint_t>(c), loc) || ::iswlower_l(static_cast<wint_t>(c), loc));
}

std::string_view os_name(AppOs os) { return catalog::app_os_file_name(os); }

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::vector<char32_t> chars;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto decoded = protocol::decode_utf8_char(text.substr(i));
    if (!decoded) {  // not UTF-8: kept byte for byte
      out += text[i++];
      chars.push_back(0xFFFD);
      continue;
    }
    chars.push_back(decoded->first);
    i += decoded->second;
  }
  out.clear();
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const char32_t c = chars[k];
    if (c == 0x0130) {  // capital I with dot above: i followed by the combining dot
      out += "i\xCC\x87";
    } else if (c == 0x03A3) {  // capital sigma: final form at the end of a word
      const bool after_letter = k > 0 && is_cased_letter(chars[k - 1]);
      const bool before_letter = k + 1 < chars.size() && is_cased_letter(chars[k + 1]);
      protocol::append_utf8(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
    } else {
      protocol::append_utf8(out, lower_char(c));
    }
  }
  return out;
}

std::string normalize_id(std::string_view id) { return unicode_lower(protocol::trim_unicode_white_space(id)); }

std::expected<AppIdentities, std::string> AppIdentities::from_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column));
  }

  // Checked whole first: no partial table is built from a file of the wrong shape.
  struct Raw {
    std::vector<std::string> ids[3];
  };
  std::map<std::string, Raw> raw;
  for (const auto& [key, value] : root) {
    const toml::table* app = value.as_table();
    auto where = [](const toml::node& n) {
      return fmt::format(" at line {} column {}", n.source().begin.line, n.source().begin.column);
    };
    if (!app)
      return std::unexpected(
          fmt::format("invalid type for `{}`, expected struct RawIdentity{}", key.str(), where(value)));
    Raw entry;
    if (const toml::node* name = app->get("name"); name && !name->is_string())
      return std::unexpected(fmt::format("invalid type for `{}.name`, expected a string{}", key.str(), where(*name)));
    for (AppOs os : {AppOs::macos, AppOs::windows, AppOs::linux}) {
      const toml::node* list = app->get(os_name(os));
      if (!list) continue;
      const toml::array* ids = list->as_array();
      if (!ids)
        return std::unexpected(
            fmt::format("invalid type for `{}.{}`, expected a sequence{}", key.str(), os_name(os), where(*list)));
      for (const toml::node& id : *ids) {
        if (!id.is_string())
          return std::unexpected(
              fmt::format("invalid type in `{}.{}`, expected a string{}", key.str(), os_name(os), where(id)));
        entry.ids[static_cast<int>(os)].push_back(id.as_string()->get());
      }
    }
    raw.emplace(std::string(key.str()), std::move(entry));
  }

  AppIdentities table;
  table.app_count_ = raw.size();
  for (const auto& [key, entry] : raw) {
    for (AppOs os : {AppOs::macos, AppOs::windows, AppOs::linux}) {
      auto& map = table.by_os_[static_cast<int>(os)];
      for (const auto& id : entry.ids[static_cast<int>(os)]) {
        std::string normalized = normalize_id(id);
        if (normalized.empty()) continue;
        auto [it, inserted] = map.emplace(normalized, key);
        if (!inserted && it->second != key)
          platform::log_event(platform::LogLevel::Warn, kTarget,
                              "app identity table lists one platform id under two apps",
                              {{"platform_id", normalized}, {"kept", it->second}, {"ignored", key}});
      }
    }
    table.keys_.emplace(unicode_lower(key), key);
  }
  return table;
}

std::string AppIdentities::canonical_id(AppOs os, std::string_view id) const {
  const std::string_view trimmed = protocol::trim_unicode_white_space(id);
  const std::string normalized = unicode_lower(trimmed);
  const auto& map = by_os_[static_cast<int>(os)];
  if (auto it = map.find(normalized); it != map.end()) return it->second;
  if (auto it = keys_.find(normalized); it != keys_.end()) return it->second;
  if (os == AppOs::windows && normalized.size() >= 4 && normalized.ends_with(".exe")) return normalized;
  return std::string(trimmed);
}

}  // namespace scrivanta::input_router::identities

namespace scrivanta::input_router::layer_rules {

protocol::LayerRulesDocument canonicalize_rules(const identities::AppIdentities& table, catalog::AppOs os,
                                                protocol::LayerRulesDocument document) {
  protocol::canonicalize_rules(document, [&](std::string_view id) { return table.canonical_id(os, id); });
  return document;
}

}  // namespace scrivanta::input_router::layer_rules
