#include "scrivanta/protocol/semver.hpp"

#include <fmt/format.h>

namespace scrivanta::protocol {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::string describe(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  }
  return fmt::format("'{}'", c);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  std::size_t pos() const { return pos_; }

  std::expected<std::uint64_t, std::string> number(std::string_view what) {
    if (at_end()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", what));
    if (!is_digit(peek())) {
      return std::unexpected(fmt::format("unexpected character {} while parsing {}", describe(peek()), what));
    }
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      const std::uint64_t digit = static_cast<std::uint64_t>(peek() - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::unexpected(fmt::format("value of {} exceeds u64::MAX", what));
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ - start > 1 && text_[start] == '0') {
      return std::unexpected(fmt::format("invalid leading zero in {}", what));
    }
    return value;
  }

  std::expected<void, std::string> dot(std::string_view after) {
    if (at_end()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", after));
    if (peek() != '.') {
      return std::unexpected(fmt::format("unexpected character {} after {}", describe(peek()), after));
    }
    ++pos_;
    return {};
  }

  std::expected<std::vector<std::string>, std::string> identifiers(bool pre) {
    const std::string_view what = pre ? "pre-release identifier" : "build metadata";
    std::vector<std::string> out;
    for (;;) {
      const std::size_t start = pos_;
      while (!at_end() && is_ident_char(peek())) ++pos_;
      if (pos_ == start) {
        if (at_end()) return std::unexpected(fmt::format("empty identifier segment in {}", what));
        return std::unexpected(fmt::format("unexpected character {} while parsing {}", describe(peek()), what));
      }
      std::string ident(text_.substr(start, pos_ - start));
      bool numeric = true;
      for (char c : ident) numeric = numeric && is_digit(c);
      if (pre && numeric && ident.size() > 1 && ident[0] == '0') {
        return std::unexpected(fmt::format("invalid leading zero in {}", what));
      }
      out.push_back(std::move(ident));
      if (at_end() || peek() != '.') break;
      ++pos_;
    }
    return out;
  }

  std::expected<SemVersion, std::string> version() {
    SemVersion v;
    auto major = number("major version number");
    if (!major) return std::unexpected(major.error());
    if (auto d = dot("major version number"); !d) return std::unexpected(d.error());
    auto minor = number("minor version number");
    if (!minor) return std::unexpected(minor.error());
    if (auto d = dot("minor version number"); !d) return std::unexpected(d.error());
    auto patch = number("patch version number");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (!at_end() && peek() == '-') {
      ++pos_;
      auto pre = identifiers(true);
      if (!pre) return std::unexpected(pre.error());
      v.pre = std::move(*pre);
    }
    if (!at_end() && peek() == '+') {
      ++pos_;
      auto build = identifiers(false);
      if (!build) return std::unexpected(build.error());
      v.build = std::move(*build);
    }
    return v;
  }

  void skip_spaces() {
    while (!at_end() && peek() == ' ') ++pos_;
  }
  bool consume(char c) {
    if (!at_end() && peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool numeric_ident(const std::string& s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

int compare_ident(const std::string& a, const std::string& b) {
  const bool an = numeric_ident(a);
  const bool bn = numeric_ident(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string SemVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::expected<SemVersion, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  Parser parser(text);
  auto version = parser.version();
  if (!version) return version;
  if (!parser.at_end()) {
    return std::unexpected(fmt::format("unexpected character {} after patch version number", describe(parser.peek())));
  }
  return version;
}

int compare_precedence(const SemVersion& a, const SemVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;  // a pre-release sorts first
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compare_ident(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::expected<std::vector<SemComparator>, std::string> parse_requirement(std::string_view text) {
  Parser parser(text);
  std::vector<SemComparator> out;
  parser.skip_spaces();
  if (parser.at_end()) return std::unexpected(std::string("empty string, expected a version requirement"));
  for (;;) {
    SemComparator comparator;
    if (parser.consume('>')) {
      comparator.op = parser.consume('=') ? SemComparator::Op::GreaterEq : SemComparator::Op::Greater;
    } else if (parser.consume('<')) {
      comparator.op = parser.consume('=') ? SemComparator::Op::LessEq : SemComparator::Op::Less;
    } else {
      parser.consume('=');
      comparator.op = SemComparator::Op::Exact;
    }
    parser.skip_spaces();
    auto version = parser.version();
    if (!version) return std::unexpected(version.error());
    if (!version->build.empty()) return std::unexpected(std::string("build metadata is not allowed in a requirement"));
    comparator.version = std::move(*version);
    out.push_back(std::move(comparator));
    parser.skip_spaces();
    if (parser.at_end()) break;
    if (!parser.consume(',')) {
      return std::unexpected(
          fmt::format("expected comma after patch version number, found {}", describe(parser.peek())));
    }
    parser.skip_spaces();
  }
  return out;
}

bool requirement_matches(const std::vector<SemComparator>& requirement, const SemVersion& version) {
  for (const auto& comparator : requirement) {
    const int c = compare_precedence(version, comparator.version);
    bool holds = false;
    switch (comparator.op) {
      case SemComparator::Op::Exact: holds = c == 0; break;
      case SemComparator::Op::Greater: holds = c > 0; break;
      case SemComparator::Op::GreaterEq: holds = c >= 0; break;
      case SemComparator::Op::Less: holds = c < 0; break;
      case SemComparator::Op::LessEq: holds = c <= 0; break;
    }
    if (!holds) return false;
  }
  if (version.pre.empty()) return true;
  for (const auto& comparator : requirement) {
    const auto& v = comparator.version;
    if (v.major == version.major && v.minor == version.minor && v.patch == version.patch && !v.pre.empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace scrivanta::protocol
