// Writes the source of the client's embedded method manifest: the manifest of the whole method
// table, as the text the service prints for `--dump-methods=json` once every family registers.
//
//   scrivanta_embed_method_manifest <output.cpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "scrivanta/api/method_manifest.hpp"

namespace {

constexpr std::string_view kDelimiter = "manifest";

std::string source_text(const std::string& manifest) {
  std::string out;
  out += "// Written when the client is built, from the method table of the API records; edit the table.\n";
  out += "#include \"embedded_manifest.hpp\"\n\n";
  out += "namespace scrivanta::ipc_client::detail {\n\n";
  out += "std::string_view embedded_method_manifest() {\n";
  out += "  static constexpr std::string_view kText = R\"";
  out += kDelimiter;
  out += "(";
  out += manifest;
  out += ")";
  out += kDelimiter;
  out += "\";\n  return kText;\n}\n\n";
  out += "}  // namespace scrivanta::ipc_client::detail\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argc > 0 ? argv[0] : "scrivanta_embed_method_manifest");
    return 2;
  }
  const std::string manifest = scrivanta::api::MethodManifest::from_table().to_pretty_json();
  if (manifest.find(std::string(")") + std::string(kDelimiter) + "\"") != std::string::npos) {
    std::fprintf(stderr, "the manifest text holds the raw string's closing delimiter\n");
    return 1;
  }
  const std::filesystem::path target = argv[1];
  std::filesystem::path partial = target;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << source_text(manifest);
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", partial.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    std::fprintf(stderr, "cannot replace %s: %s\n", target.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
