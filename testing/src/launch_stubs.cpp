#include "scrivanta/testing/launch_stubs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace scrivanta::testing {
namespace fs = std::filesystem;

LaunchToolStubs::LaunchToolStubs() : bin_(dir_.path() / "bin"), record_(dir_.path() / "calls") {
  fs::create_directories(bin_);
  write_file(record_, "");
  write_stub("gtk-launch");
  write_stub("xdg-open");
}

// Each call is one record: a marker line, the tool, the argument count and the arguments, each on a
// line of its own, so spaces inside arguments survive. The record is appended in one write: tools
// started without waiting for each other record side by side, and a test reads the file while
// they run. The scripts use shell built-ins only, so PATH may hold nothing but the stub folder.
void LaunchToolStubs::write_stub(std::string_view tool) {
  const fs::path script = bin_ / std::string(tool);
  write_file(script, fmt::format(R"(#!/bin/sh
record="call
{0}
$#
"
for a in "$@"; do record="$record$a
"; done
printf '%s' "$record" >> '{1}'
if [ -f '{2}.status' ]; then
  while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line" >&2; done < '{2}.stderr'
  read -r status < '{2}.status'
  exit "$status"
fi
exit 0
)",
                                 tool, record_.string(), (bin_ / ("." + std::string(tool))).string()));
  ::chmod(script.c_str(), 0755);
}

void LaunchToolStubs::fail(std::string_view tool, int status, std::string_view error_text) {
  const fs::path base = bin_ / ("." + std::string(tool));
  write_file(base.string() + ".stderr", error_text);
  write_file(base.string() + ".status", std::to_string(status));
}

void LaunchToolStubs::succeed(std::string_view tool) {
  const fs::path base = bin_ / ("." + std::string(tool));
  fs::remove(base.string() + ".status");
  fs::remove(base.string() + ".stderr");
}

void LaunchToolStubs::remove(std::string_view tool) { fs::remove(bin_ / std::string(tool)); }

std::vector<LaunchToolCall> LaunchToolStubs::calls() const {
  std::vector<LaunchToolCall> out;
  std::vector<std::string> lines;
  const std::string text = file_text(record_);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A record still being written (its last lines not there yet) is not a call yet.
  for (std::size_t i = 0; i + 2 < lines.size() && lines[i] == "call";) {
    const std::size_t count = std::stoul(lines[i + 2]);
    if (i + 3 + count > lines.size()) break;
    LaunchToolCall call{lines[i + 1], {}};
    for (std::size_t k = 0; k < count; ++k) call.args.push_back(lines[i + 3 + k]);
    out.push_back(std::move(call));
    i += 3 + count;
  }
  return out;
}

void LaunchToolStubs::clear_calls() { write_file(record_, ""); }

}  // namespace scrivanta::testing
