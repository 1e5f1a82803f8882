#include "scrivanta/parcelon_client/form.hpp"

#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"

namespace scrivanta::parcelon_client {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string valid_utf8(std::string bytes) {
  std::string out = lossy_utf8(bytes);
  wipe(bytes);
  return out;
}

}  // namespace

void append_form_component(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_component(out, key);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

std::string form_decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return valid_utf8(std::move(bytes));
}

FormPairs form_decode(std::string_view text) {
  FormPairs pairs;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(at, end - at);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode_component(piece), std::string());
      } else {
        pairs.emplace_back(form_decode_component(piece.substr(0, eq)), form_decode_component(piece.substr(eq + 1)));
      }
    }
    at = end + 1;
  }
  return pairs;
}

}  // namespace scrivanta::parcelon_client
