#include "scrivanta/protocol/idna.hpp"

#include <dlfcn.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace scrivanta::protocol {

namespace {

// RFC 3492's parameters for Punycode.
constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::optional<std::uint32_t> digit_of(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// ICU's IDNA processing with the options a web page's URL parser sets, loaded once per process.
// The functions are reached under the names the installed headers give them, which carry ICU's
// version, so the table and the library loaded always agree.
#define SCRIVANTA_ICU_NAME_TEXT(x) #x
#define SCRIVANTA_ICU_NAME(x) SCRIVANTA_ICU_NAME_TEXT(x)

struct PageIdna {
  decltype(&::uidna_nameToASCII) name_to_ascii = nullptr;
  const UIDNA* idna = nullptr;
};

PageIdna load_page_idna() {
  PageIdna out;
  // RTLD_LOCAL: nothing else binds to its symbols through this handle. It stays open for the
  // life of the process, as the processing object does.
  void* handle = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return out;
  auto open = reinterpret_cast<decltype(&::uidna_openUTS46)>(dlsym(handle, SCRIVANTA_ICU_NAME(uidna_openUTS46)));
  out.name_to_ascii =
      reinterpret_cast<decltype(&::uidna_nameToASCII)>(dlsym(handle, SCRIVANTA_ICU_NAME(uidna_nameToASCII)));
  if (!open || !out.name_to_ascii) return {};
  UErrorCode status = U_ZERO_ERROR;
  out.idna =
      open(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
           &status);
  if (U_FAILURE(status)) return {};
  return out;
}

const PageIdna& page_idna() {
  static const PageIdna once = load_page_idna();
  return once;
}

// Errors a page's parser does not hold against a host: hyphen placement and DNS lengths.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool idna_keeps(std::string_view name) {
  const PageIdna& icu = page_idna();
  if (!icu.idna) return false;
  const std::u16string wide(name.begin(), name.end());
  std::u16string out(wide.size() + 16, u'\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t written = icu.name_to_ascii(icu.idna, wide.data(), static_cast<int32_t>(wide.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0 || written < 0) return false;
  return std::u16string_view(out.data(), static_cast<std::size_t>(written)) == wide;
}

// The label rules that hold for a decoded "xn--" label whatever the IDNA tables say.
bool decodes_to_a_label(std::string_view label) {
  const auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  bool beyond_ascii = false;
  for (char32_t c : *decoded) beyond_ascii = beyond_ascii || c >= 0x80;
  if (!beyond_ascii) return false;
  const std::u32string_view prefix = U"xn--";
  return decoded->substr(0, prefix.size()) != prefix;
}

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view text) {
  std::u32string out;
  // The basic code points, when there are any, end at the last delimiter; a delimiter at the
  // start is read as a digit.
  const std::size_t delimiter = text.rfind('-');
  std::size_t at = 0;
  if (delimiter != std::string_view::npos && delimiter > 0) {
    for (char c : text.substr(0, delimiter)) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      out.push_back(static_cast<char32_t>(c));
    }
    at = delimiter + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (at < text.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (at == text.size()) return std::nullopt;
      const auto digit = digit_of(text[at++]);
      if (!digit) return std::nullopt;
      if (*digit > (kMax - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (*digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMax - n) return std::nullopt;
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

bool is_page_readable_name(std::string_view name) {
  bool encoded = false;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    const std::string_view label = name.substr(at, dot - at);
    if (label.starts_with("xn--")) {
      if (!decodes_to_a_label(label)) return false;
      encoded = true;
    }
    at = dot + 1;
  }
  return !encoded || idna_keeps(name);
}

}  // namespace scrivanta::protocol
