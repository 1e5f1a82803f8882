/*
 * Decides from a URL's text whether it may be launched, which route credentials may take to it,
 * and which web origin its parts name. The launch verdict rests on url_scheme, which reads the
 * scheme straight from the text, so it also answers for text that is no full URL. Credential
 * routing exists twice, for a URL that is parsed first and for a scheme and host already split,
 * and both refuse what they do not recognise. web_origin lower-cases, classifies and rewrites the
 * host, so that several spellings of one address give one text. Nothing is remembered between
 * calls.
 */
#include "scrivanta/protocol/url_policy.hpp"

#include "scrivanta/protocol/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <boost/url/ipv6_address.hpp>

#include "scrivanta/protocol/idna.hpp"
#include "scrivanta/protocol/url_parse.hpp"

namespace scrivanta::protocol {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_control(char c) {
  // The cast matters where char is signed: 0xC3, a lead byte of UTF-8, would be negative there,
  // fall below 0x20 and count as a control.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// The scheme arrives in lower case, so the names in the list must be lower case too. Text without
// a scheme is in no list.
bool scheme_in(std::string_view url, std::initializer_list<std::string_view> schemes) {
  const auto scheme = url_scheme(url);
  if (!scheme) return false;
  return std::find(schemes.begin(), schemes.end(), *scheme) != schemes.end();
}

}  // namespace

// The scheme is what stands before the first colon, in lower case: "MailTo:x" gives "mailto". A
// host with a port reads as a scheme too, so "localhost:80" gives "localhost", while "a/b:c" gives
// none because of the slash.
std::optional<std::string> url_scheme(std::string_view url) {
  // Browsers skip these before the scheme, so a policy that did not would be fooled by them.
  std::size_t start = 0;
  while (start < url.size() && (url[start] == ' ' || is_ascii_control(url[start]))) ++start;
  url.remove_prefix(start);
  const auto colon = url.find(':');
  // A colon in front would leave candidate empty, and candidate[0] below needs one character.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto candidate = url.substr(0, colon);
  if (!is_ascii_letter(candidate[0])) return std::nullopt;
  for (char c : candidate.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string scheme(candidate);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

bool is_unsafe_scheme(std::string_view url) { return scheme_in(url, {"javascript", "vbscript", "data"}); }

bool is_trusted_scheme(std::string_view url) {
  return scheme_in(url, {"http", "https", "mailto", "nordelle", "scrivanta-plexo"});
}

// launch_url_verdict does not consult this list: there a scheme outside the open list, or no
// scheme, already asks for confirmation.
bool scheme_needs_confirmation(std::string_view url) { return scheme_in(url, {"file", "chrome", "ssh", "smb"}); }

bool is_well_formed_launch_url(std::string_view url) {
  if (!url.empty() && url.front() == '-') return false;
  return std::none_of(url.begin(), url.end(), is_ascii_control);
}

// The order of the tests is the policy. The never-launchable schemes come first, so
// confirmed_unsafe_scheme cannot open them; malformed text comes next, so confirmation cannot open
// that either. "java\nscript:x" has no readable scheme because of the line break and ends as
// Malformed.
UrlLaunchVerdict launch_url_verdict(std::string_view url, bool confirmed_unsafe_scheme) {
  if (is_unsafe_scheme(url)) return UrlLaunchVerdict::NeverLaunchable;
  if (!is_well_formed_launch_url(url)) return UrlLaunchVerdict::Malformed;
  if (is_trusted_scheme(url) || confirmed_unsafe_scheme) return UrlLaunchVerdict::Open;
  return UrlLaunchVerdict::NeedsConfirmation;
}

// A leading '-' could be taken for an option by a program that gets the target as an argument.
// Empty text is refused here, though is_well_formed_launch_url lets it pass.
bool is_acceptable_launch_target(std::string_view target) { return !target.empty() && target.front() != '-'; }

bool is_desktop_id(std::string_view target) {
  if (!is_acceptable_launch_target(target)) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

// A URL that does not parse has no loopback host.
bool has_loopback_host(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && has_loopback_host(parsed->authority());
}

// Compares parsed addresses, not their spelling, so a long form of ::1 matches as well. For IPv4
// the one match is 127.0.0.1.
bool has_loopback_host(const boost::urls::authority_view& authority) {
  switch (authority.host_type()) {
    case boost::urls::host_type::ipv4: return authority.host_ipv4_address() == boost::urls::ipv4_address::loopback();
    case boost::urls::host_type::ipv6: return authority.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name: {
      // The encoded form: a name that needs decoding first is not one a plain reader agrees on.
      const std::string_view name = authority.encoded_host();
      static constexpr std::string_view kLocalhost = "localhost";
      if (name.size() != kLocalhost.size()) return false;
      for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kLocalhost[i]) return false;
      }
      return true;
    }
    default: return false;
  }
}

CredentialRoute credential_route(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed || !parsed->has_authority()) return CredentialRoute::Refused;
  using boost::urls::scheme;
  const scheme id = parsed->scheme_id();  // known schemes in any letter case
  if (id == scheme::https || id == scheme::wss) {
    return parsed->encoded_host().empty() ? CredentialRoute::Refused : CredentialRoute::Tls;
  }
  if ((id == scheme::http || id == scheme::ws) && has_loopback_host(url)) return CredentialRoute::Loopback;
  return CredentialRoute::Refused;
}

namespace {

bool is_loopback_ipv4_text(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t at = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    // Reading up to four digits lets a part that is too long show itself as digits > 3, and keeps
    // value below 10000, so it cannot overflow.
    while (at < host.size() && is_ascii_digit(host[at]) && digits < 4) {
      value = value * 10 + (host[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (first < 0) first = value;
    ++parts;
    if (at == host.size()) break;
    // A dot after the fourth part is refused here, so "127.0.0.1." fails; a dot after an earlier
    // part must be followed by a digit, or the next round finds digits at 0.
    if (host[at] != '.' || parts == 4) return false;
    ++at;
  }
  return parts == 4 && first == 127;
}

}  // namespace

// IPv6 is compared by spelling here, with or without brackets, so "0:0:0:0:0:0:0:1" does not
// match.
bool is_loopback_host_text(std::string_view host) {
  if (host == "::1" || host == "[::1]") return true;
  if (ascii_equal_ignoring_case(host, "localhost")) return true;
  return is_loopback_ipv4_text(host);
}

// The counterpart of credential_route for callers that hold scheme and host apart; the scheme
// comes without its colon.
CredentialRoute credential_route_of(std::string_view scheme, std::string_view host) {
  if (host.empty()) return CredentialRoute::Refused;
  if (ascii_equal_ignoring_case(scheme, "https") || ascii_equal_ignoring_case(scheme, "wss"))
    return CredentialRoute::Tls;
  if ((ascii_equal_ignoring_case(scheme, "http") || ascii_equal_ignoring_case(scheme, "ws")) &&
      is_loopback_host_text(host)) {
    return CredentialRoute::Loopback;
  }
  return CredentialRoute::Refused;
}

namespace {

// A web page's reading of one part of an IPv4 address: decimal, octal after a leading "0",
// hexadecimal after "0x" (nothing after the prefix reads as 0). None when it is no number; values
// above 2^32 are held at 2^32, which no part may reach.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // Capping at each step keeps the product far inside 64 bits however long the part is, and the
    // cap still fails the range tests in dotted_ipv4.
    value = std::min(value * radix + digit, kCap);
  }
  return value;
}

// Gives at least one label, and keeps empty ones: "a..b." becomes "a", "", "b", "". The views
// point into host, which must outlive them.
std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t at = 0;;) {
    const std::size_t dot = host.find('.', at);
    labels.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return labels;
    at = dot + 1;
  }
}

// A name a web page takes for an IPv4 address: its last label (a final empty one after a dot
// aside) is a decimal number or "0x" with hexadecimal digits.
bool ends_in_a_number(std::vector<std::string_view> labels) {
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  return std::all_of(last.begin() + 2, last.end(),
                     [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

std::optional<std::string> dotted_ipv4(std::vector<std::string_view> labels) {
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  if (labels.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto label : labels) {
    auto number = ipv4_number(label);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // Every part but the last is one byte; the last fills the bytes that are left.
  std::uint64_t address = numbers.back();
  if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The eight pieces in lower-case hexadecimal, the first longest run of two or more zero pieces
// written "::".
std::string web_ipv6(const boost::urls::ipv6_address::bytes_type& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // 8 is no valid index, so without a run the writing loop never meets run_start.
  std::size_t run_start = 8, run_size = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    // The strict comparison keeps the first of two equally long runs.
    if (end - i > run_size && end - i >= 2) {
      run_start = i;
      run_size = end - i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_start) {
      // A piece before the run has already written one ':', so one more completes the "::"; at the
      // start both are needed. For ::1 the run covers pieces 0 to 6 and the text is "[::1]".
      out += i == 0 ? "::" : ":";
      i += run_size - 1;
      continue;
    }
    std::string piece;
    // The test on piece.empty() makes a zero piece write one "0" instead of nothing.
    for (unsigned v = pieces[i]; piece.empty() || v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool is_plain_name_char(char c) {
  return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

// Checks scheme, host and port in that order and returns the first refusal. A bracketed host goes
// through the IPv6 reader; another is an IPv4 address if its last label is a number, else a name.
std::expected<WebOrigin, WebOriginRefusal> web_origin(const WebOriginParts& parts) {
  WebOrigin origin;
  origin.scheme = ascii_lower(parts.scheme);
  if (origin.scheme != "http" && origin.scheme != "https") return std::unexpected(WebOriginRefusal::Scheme);
  const std::string_view host = parts.host;
  if (host.empty()) return std::unexpected(WebOriginRefusal::NoHost);
  if (!parts.zone_id.empty()) return std::unexpected(WebOriginRefusal::ZoneId);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::unexpected(WebOriginRefusal::Host);
    const std::string_view inner = host.substr(1, host.size() - 2);
    // Looked for before parsing, so that a zone inside the brackets is reported as ZoneId and not
    // as a bad host.
    if (inner.find('%') != std::string_view::npos) return std::unexpected(WebOriginRefusal::ZoneId);
    auto address = boost::urls::parse_ipv6_address(inner);
    if (!address) return std::unexpected(WebOriginRefusal::Host);
    origin.host = web_ipv6(address->to_bytes());
  } else {
    const std::string name = ascii_lower(host);
    if (!std::all_of(name.begin(), name.end(), is_plain_name_char)) return std::unexpected(WebOriginRefusal::Host);
    const auto labels = labels_of(name);
    if (ends_in_a_number(labels)) {
      auto address = dotted_ipv4(labels);
      if (!address) return std::unexpected(WebOriginRefusal::Host);
      origin.host = std::move(*address);
    } else {
      if (!is_page_readable_name(name)) return std::unexpected(WebOriginRefusal::InternationalName);
      origin.host = name;
    }
  }
  if (!parts.port.empty()) {
    if (!std::all_of(parts.port.begin(), parts.port.end(), is_ascii_digit)) {
      return std::unexpected(WebOriginRefusal::Port);
    }
    // Leading zeros go first, so "0080" counts as "80" and the length test below sees significant
    // digits; a lone "0" stays.
    std::string_view digits = parts.port;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    unsigned number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars leaves number at 0 when the digits overflow it, so the length test is what
    // refuses such a port; 65536 fails on its value.
    if (digits.size() > 5 || number > 65535) return std::unexpected(WebOriginRefusal::Port);
    const bool default_port =
        (origin.scheme == "http" && digits == "80") || (origin.scheme == "https" && digits == "443");
    // A scheme's own port is left out, so that "https" with "443" and "https" without a port give
    // equal origins.
    if (!default_port) origin.port = std::string(digits);
  }
  return origin;
}

}  // namespace scrivanta::protocol
