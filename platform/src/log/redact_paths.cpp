/*
 * Replaces the user's name in file paths inside log text with a placeholder and leaves the rest of
 * the path readable. A context holds the folder patterns after which a name is expected, plus the
 * current user's name when the home folder reveals it. redact_paths walks the text and tries the
 * patterns through match_entry, which asks user_segment how many bytes the name covers. The known
 * name is tried first; otherwise generic_segment estimates the length. The shared context is built
 * once per process and then only read.
 */
#include <mutex>

#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/platform/paths.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform {
namespace {

// Counted in bytes. It restrains only names that hold white space; a longer one without any is
// still taken whole.
constexpr std::size_t kSegmentLimit = 64;

using utf8::ascii_digit;
using utf8::ascii_letter;
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_drive(std::string_view component) {
  return component.size() == 2 && ascii_letter(component[0]) && component[1] == ':';
}

bool same_bytes(std::string_view text, std::size_t at, std::string_view word, bool ignore_ascii_case) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char a = text[at + i];
    const char b = word[i];
    if (ignore_ascii_case ? upper(a) != upper(b) : a != b) return false;
  }
  return true;
}

// Length of the separator run at `at`: a single '/' when it comes first, else any mix of '\',
// %5C and %2F (either case); a later '/' ends the run.
std::size_t separator_run(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '/') return 1;
  std::size_t i = at;
  while (i < text.size()) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '%' && i + 2 < text.size() &&
               ((text[i + 1] == '5' && (text[i + 2] == 'C' || text[i + 2] == 'c')) ||
                (text[i + 1] == '2' && (text[i + 2] == 'F' || text[i + 2] == 'f')))) {
      i += 3;
    } else {
      break;
    }
  }
  return i - at;
}

bool is_terminator_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return false;
  }
}

// What may follow the user name for the name itself to be the segment.
bool ends_user_name(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  const utf8::Decoded d = utf8::decode(text, at);
  if (d.valid && (is_terminator_char(d.code_point) || utf8::is_white_space(d.code_point))) return true;
  return separator_run(text, at) > 0;
}

std::string with_encoded_blanks(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// Guesses the byte length of a name whose text is unknown. Blanks are the hard part: "ann lee/x"
// gives 7, as the separator shows that the blank is inside the name, while "ann is away" gives 3,
// cut at the first blank because no separator follows.
std::size_t generic_segment(std::string_view text, std::size_t start) {
  std::size_t pos = start;
  std::optional<std::size_t> first_space;
  bool clean = true;
  bool stopped_before_separator = false;
  bool previous_alnum = false;  // the character before the current one is a letter or digit
  bool previous_blank = false;
  bool previous_space = false;
  bool at_first = true;
  while (pos < text.size()) {
    if (separator_run(text, pos) > 0) {
      stopped_before_separator = true;
      break;
    }
    const utf8::Decoded d = utf8::decode(text, pos);
    if (is_terminator_char(d.code_point)) break;
    // Past the limit the result can only be the cut at the first white space, so the scan stops.
    if (first_space && pos - start > kSegmentLimit) break;
    const bool space = d.valid && utf8::is_white_space(d.code_point);
    const bool alnum = d.valid && utf8::is_alphanumeric(d.code_point);
    if (space) {
      if (!first_space) first_space = pos - start;
      if (d.code_point == ' ') {
        // A blank may belong to a name only after a letter, a digit or another blank. "ann, see
        // a/b" is therefore taken as prose and cut to "ann,", and the trimming below leaves "ann".
        if (at_first || (!previous_alnum && !previous_blank)) clean = false;
      } else {
        clean = false;
      }
    } else if (previous_blank && !alnum) {
      clean = false;
    }
    previous_blank = d.code_point == ' ';
    previous_space = space;
    previous_alnum = alnum;
    at_first = false;
    pos += d.length;
  }
  std::size_t end;
  const std::size_t length = pos - start;
  if (stopped_before_separator && clean && !previous_space && length <= kSegmentLimit) {
    end = pos;
  } else if (first_space) {
    end = start + *first_space;
  } else {
    end = pos;
  }
  // Punctuation that closes a sentence or bracket is not part of the name: "ann)." shrinks from 5
  // bytes to 3. A segment of nothing else shrinks to 0, which match_entry rejects.
  while (end > start) {
    const char c = text[end - 1];
    if (c == ';' || c == ',' || c == '.' || c == '!' || c == '\'' || c == ')' || c == ']' || c == '}') {
      --end;
    } else {
      break;
    }
  }
  return end - start;
}

std::size_t user_segment(const PathRedactionContext& context, const PathRedactionEntry& entry, std::string_view text,
                         std::size_t at) {
  // The known name goes first because it may hold what generic_segment would cut, as in "ann lee
  // is away". The check of what follows keeps "ann" from matching the front of "anna".
  if (context.user_name && !context.user_name->empty()) {
    const bool ignore_case = entry.kind != PathMatchKind::Exact;
    for (const std::string& variant : {*context.user_name, with_encoded_blanks(*context.user_name)}) {
      if (same_bytes(text, at, variant, ignore_case) && ends_user_name(text, at + variant.size())) {
        return variant.size();
      }
    }
  }
  return generic_segment(text, at);
}

struct SegmentMatch {
  std::size_t start;
  std::size_t length;
};

std::optional<SegmentMatch> match_entry(const PathRedactionContext& context, const PathRedactionEntry& entry,
                                        std::string_view text, std::size_t at) {
  std::size_t q = at;
  const bool drive_kind = entry.kind != PathMatchKind::Exact;
  if (drive_kind) {
    // Reads text[at], so `at` must lie inside the text; the loop in redact_paths ensures that.
    if (!ascii_letter(text[q])) return std::nullopt;
    if (entry.kind == PathMatchKind::OneDrive && upper(text[q]) != entry.drive) return std::nullopt;
    // A letter or digit in front makes this the tail of a longer word, not a drive letter.
    if (q > 0 && (ascii_letter(text[q - 1]) || ascii_digit(text[q - 1]))) return std::nullopt;
    if (q + 1 >= text.size() || text[q + 1] != ':') return std::nullopt;
    q += 2;
  }
  // For "C:\Users\ann\x" q goes from 2 to 3 past the separator, to 8 past "Users" and to 9 past
  // the next separator, which gives the segment {9, 3}.
  for (const std::string& component : entry.components) {
    const std::size_t run = separator_run(text, q);
    if (run == 0) return std::nullopt;
    q += run;
    if (!same_bytes(text, q, component, drive_kind)) return std::nullopt;
    q += component.size();
  }
  const std::size_t run = separator_run(text, q);
  // A separator must follow, so a folder such as "Users2" does not match "Users".
  if (run == 0) return std::nullopt;
  q += run;
  const std::size_t length = user_segment(context, entry, text, q);
  if (length == 0) return std::nullopt;
  return SegmentMatch{q, length};
}

std::vector<std::string_view> home_components(std::string_view home) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= home.size()) {
    std::size_t j = i;
    while (j < home.size() && home[j] != '/' && home[j] != '\\') ++j;
    const std::string_view part = home.substr(i, j - i);
    // Dropping "." and "?" lets "\\?\C:\Users\ann" split into "C:", "Users" and "ann".
    if (!part.empty() && part != "." && part != "?") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

PathRedactionContext PathRedactionContext::for_home(std::optional<std::string_view> home) {
  PathRedactionContext context;
  context.entries = {
      {{"Users"}, PathMatchKind::Exact, 0},
      {{"home"}, PathMatchKind::Exact, 0},
      {{"media"}, PathMatchKind::Exact, 0},
      {{"Users"}, PathMatchKind::AnyDrive, 0},
  };
  if (!home) return context;
  const auto parts = home_components(*home);
  if (parts.empty()) return context;
  const std::string_view last = parts.back();
  if (last == ".." || is_drive(last)) return context;
  context.user_name = std::string(last);
  if (parts.size() < 2) return context;
  std::optional<PathRedactionEntry> candidate;
  if (is_drive(parts.front())) {
    // A home directly under the drive adds no entry: one without components would redact the first
    // folder of every path on that drive.
    if (parts.size() > 2) {
      // The drive is stored in upper case because match_entry compares it with an upper-cased
      // letter. "D:\people\ann" yields 'D' and the component "people".
      PathRedactionEntry entry{{}, PathMatchKind::OneDrive, upper(parts.front()[0])};
      for (std::size_t i = 1; i + 1 < parts.size(); ++i) entry.components.emplace_back(parts[i]);
      candidate = std::move(entry);
    }
  } else {
    PathRedactionEntry entry{{}, PathMatchKind::Exact, 0};
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) entry.components.emplace_back(parts[i]);
    candidate = std::move(entry);
  }
  if (candidate) {
    bool present = false;
    for (const auto& e : context.entries) present = present || e == *candidate;
    if (!present) context.entries.push_back(std::move(*candidate));
  }
  return context;
}

const PathRedactionContext& path_redaction_context() {
  // Never destroyed: every log line passes through it, the last ones of threads still running
  // while the process exits among them.
  static const PathRedactionContext* context = new PathRedactionContext([] {
    auto base = base_folders();
    if (!base) return PathRedactionContext::for_home(std::nullopt);
    return PathRedactionContext::for_home(base->home.native());
  }());
  return *context;
}

std::string redact_paths(const PathRedactionContext& context, std::string_view text) {
  if (text.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  bool any = false;
  while (pos < text.size()) {
    std::optional<SegmentMatch> found;
    for (const PathRedactionEntry& entry : context.entries) {
      found = match_entry(context, entry, text, pos);
      if (found) break;
    }
    if (!found) {
      ++pos;
      continue;
    }
    any = true;
    out.append(text.substr(copied, found->start - copied));
    out += kUserPlaceholder;
    // Resumes right after the name, so a further match that begins there is still found.
    copied = pos = found->start + found->length;
  }
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace scrivanta::platform
