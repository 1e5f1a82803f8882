#include <functional>
#include <optional>

#include "scrivanta/platform/log/redact.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform {
namespace {

struct Match {
  std::size_t value_start;  // first byte of the secret value; everything before it is kept
};

using Finder = std::function<std::optional<Match>(std::string_view text, std::size_t from)>;

enum class ValueEnd {
  Marker,       // white space, double quote, apostrophe, comma
  KeyValue,     // as Marker, and a closing brace
  JsonString,   // the next double quote that is not escaped; unterminated drops the rest
  HeaderLine,   // the end of the line or a double quote (a cookie list holds blanks and ';')
  Credentials,  // one word, and a second one when the first is an authorization scheme
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool equal_at(std::string_view text, std::size_t at, std::string_view word, bool ignore_case) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char a = text[at + i];
    const char b = word[i];
    if (ignore_case ? lower(a) != lower(b) : a != b) return false;
  }
  return true;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

std::size_t skip_json_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

struct WordOptions {
  bool ignore_case = false;
  bool word_start = false;  // the byte before must not be a letter, digit or underscore
};

// Every candidate position of `word` from `from` on; `tail` decides, from the byte after the
// word, where the value starts (or that this occurrence does not count).
std::optional<Match> find_word(std::string_view text, std::size_t from, std::string_view word, WordOptions options,
                               const std::function<std::optional<std::size_t>(std::size_t)>& tail) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    if (!equal_at(text, at, word, options.ignore_case)) continue;
    if (options.word_start && at > 0 && identifier_byte(text[at - 1])) continue;
    if (auto value = tail(at + word.size())) return Match{*value};
  }
  return std::nullopt;
}

Finder exact_marker(std::string_view marker) {
  return [marker](std::string_view text, std::size_t from) {
    return find_word(text, from, marker, {}, [](std::size_t after) { return std::optional<std::size_t>(after); });
  };
}

bool ends_marker_value(std::string_view text, std::size_t at, ValueEnd end, std::size_t& length);

// The words "bearer token" and "bearer tokens" of a sentence about credentials: what follows
// "bearer" there is the word itself, never a credential, so it stays readable. Any other value,
// a token that merely starts with these letters included, is still taken for a credential.
bool names_the_word_token(std::string_view text, std::size_t value) {
  for (std::string_view word : {std::string_view("tokens"), std::string_view("token")}) {
    if (!equal_at(text, value, word, true)) continue;
    const std::size_t after = value + word.size();
    std::size_t length = 1;
    if (after == text.size() || ends_marker_value(text, after, ValueEnd::Marker, length)) return true;
  }
  return false;
}

// "Bearer" in any letter case followed by blanks.
Finder bearer_marker() {
  return [](std::string_view text, std::size_t from) {
    return find_word(text, from, "bearer", {.ignore_case = true},
                     [text](std::size_t after) -> std::optional<std::size_t> {
                       const std::size_t value = skip_blanks(text, after);
                       if (value == after || names_the_word_token(text, value)) return std::nullopt;
                       return value;
                     });
  };
}

// A header name in any letter case, then a colon with optional blanks around it.
Finder header_marker(std::string_view name) {
  return [name](std::string_view text, std::size_t from) {
    return find_word(text, from, name, {.ignore_case = true}, [text](std::size_t after) -> std::optional<std::size_t> {
      const std::size_t colon = skip_blanks(text, after);
      if (colon >= text.size() || text[colon] != ':') return std::nullopt;
      return skip_blanks(text, colon + 1);
    });
  };
}

Finder key_value(std::string_view key, WordOptions options) {
  return [key, options](std::string_view text, std::size_t from) {
    return find_word(text, from, key, options, [text](std::size_t after) -> std::optional<std::size_t> {
      const std::size_t eq = skip_blanks(text, after);
      if (eq >= text.size() || text[eq] != '=') return std::nullopt;
      return skip_blanks(text, eq + 1);
    });
  };
}

// "key" : "value" with JSON white space allowed around the colon.
Finder json_member(std::string_view key, bool ignore_case) {
  return [key, ignore_case](std::string_view text, std::size_t from) -> std::optional<Match> {
    for (std::size_t at = from; at + key.size() + 2 <= text.size(); ++at) {
      if (text[at] != '"' || !equal_at(text, at + 1, key, ignore_case)) continue;
      std::size_t i = at + 1 + key.size();
      if (i >= text.size() || text[i] != '"') continue;
      i = skip_json_space(text, i + 1);
      if (i >= text.size() || text[i] != ':') continue;
      i = skip_json_space(text, i + 1);
      if (i >= text.size() || text[i] != '"') continue;
      return Match{i + 1};
    }
    return std::nullopt;
  };
}

bool ends_marker_value(std::string_view text, std::size_t at, ValueEnd end, std::size_t& length) {
  const utf8::Decoded d = utf8::decode(text, at);
  length = d.length;
  const char32_t c = d.code_point;
  if (end == ValueEnd::HeaderLine) return c == '\n' || c == '\r' || c == '"';
  if (d.valid && utf8::is_white_space(c)) return true;
  if (c == '"' || c == '\'' || c == ',') return true;
  return end == ValueEnd::KeyValue && c == '}';
}

std::size_t skip_marker_value(std::string_view text, std::size_t v, ValueEnd end) {
  while (v < text.size()) {
    std::size_t length = 1;
    if (ends_marker_value(text, v, end, length)) break;
    v += length;
  }
  return v;
}

bool scheme_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::string run_pass(std::string_view text, const Finder& find, ValueEnd end) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (auto match = find(text, pos)) {
    out.append(text.substr(pos, match->value_start - pos));
    std::size_t v = match->value_start;
    if (end == ValueEnd::JsonString) {
      out += kRedacted;
      // An escaped quote belongs to the value: stopping there would leave the rest of the
      // secret in the text.
      while (v < text.size() && text[v] != '"') v += (text[v] == '\\' && v + 1 < text.size()) ? 2 : 1;
      if (v >= text.size()) return out;  // unterminated: the rest is dropped
    } else if (end == ValueEnd::KeyValue && v < text.size() && (text[v] == '"' || text[v] == '\'')) {
      // key="value" and key='value': the quoted value, whatever it holds, up to its closing quote.
      const char quote = text[v];
      out += quote;
      out += kRedacted;
      const std::size_t close = text.find(quote, v + 1);
      if (close == std::string_view::npos) return out;
      v = close;
    } else if (end == ValueEnd::Credentials) {
      // "<scheme> <credentials>": both words are redacted, so "Basic <token>" hides the token.
      out += kRedacted;
      const std::size_t first_end = skip_marker_value(text, v, ValueEnd::Marker);
      v = first_end;
      const std::size_t next = skip_blanks(text, first_end);
      if (next > first_end && next < text.size() &&
          scheme_word(text.substr(match->value_start, first_end - match->value_start))) {
        const std::size_t second_end = skip_marker_value(text, next, ValueEnd::Marker);
        if (second_end > next) {
          out.append(text.substr(first_end, next - first_end));
          out += kRedacted;
          v = second_end;
        }
      }
    } else {
      out += kRedacted;
      v = skip_marker_value(text, v, end);
    }
    pos = v;
  }
  out.append(text.substr(pos));
  return out;
}

struct SecretKey {
  std::string_view name;
  bool key_value;
  bool json;
  WordOptions options;
};

// The keys whose values never reach a log, in the order they are applied.
constexpr SecretKey kSecretKeys[] = {
    {"macro_content", true, true, {}},
    {"keymap_content", true, true, {}},
    {"parcelon_token", true, true, {}},
    {"token", true, true, {}},
    {"access_token", true, true, {}},
    {"refresh_token", true, true, {}},
    {"session_token", true, true, {}},
    {"ws_token", true, true, {}},
    {"accessToken", true, true, {}},
    {"refreshToken", true, true, {}},
    {"sessionToken", true, true, {}},
    {"csrfToken", true, true, {}},
    // Passwords, OAuth client secrets, authorization codes and their verifiers.
    {"password", true, true, {}},
    {"client_secret", true, true, {}},
    {"code_verifier", true, true, {}},
    {"authorization_code", true, true, {}},
    {"code", true, true, {.word_start = true}},
    // The state of an authorization grant and the redirects that carry it with the code.
    {"state", false, true, {}},
    {"redirect_to", true, true, {}},
    {"redirect_url", true, true, {}},
    // Header values carried as JSON members.
    {"authorization", false, true, {.ignore_case = true}},
    {"cookie", false, true, {.ignore_case = true}},
    {"set-cookie", false, true, {.ignore_case = true}},
    {"x-csrftoken", false, true, {.ignore_case = true}},
};

}  // namespace

std::string redact_after_marker(std::string_view text, std::string_view marker) {
  return run_pass(text, exact_marker(marker), ValueEnd::Marker);
}

std::string redact_secrets(std::string_view text) {
  std::string out = run_pass(text, bearer_marker(), ValueEnd::Marker);
  out = run_pass(out, header_marker("authorization"), ValueEnd::Credentials);
  out = run_pass(out, exact_marker(kClientTokenPrefix), ValueEnd::Marker);
  out = run_pass(out, header_marker("set-cookie"), ValueEnd::HeaderLine);
  out = run_pass(out, header_marker("cookie"), ValueEnd::HeaderLine);
  out = run_pass(out, header_marker("x-csrftoken"), ValueEnd::Marker);
  for (const SecretKey& key : kSecretKeys) {
    if (key.key_value) out = run_pass(out, key_value(key.name, key.options), ValueEnd::KeyValue);
    if (key.json) out = run_pass(out, json_member(key.name, key.options.ignore_case), ValueEnd::JsonString);
  }
  return out;
}

}  // namespace scrivanta::platform
