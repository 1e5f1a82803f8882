// Build step: plexo-embed-assets <front-end output folder> <generated source>
// Writes the source only when its text changed, so an unchanged front-end rebuilds nothing.
//   plexo-embed-assets --policy <folder>
// prints the content security policy the shell serves that folder's document with, so a page
// served elsewhere (the browser tests) can carry the same one.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/plexo_ui/asset_builder.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plexo-embed-assets <folder> <output.cpp> | --policy <folder>\n");
    return 2;
  }
  if (std::string_view(argv[1]) == "--policy") {
    auto set = scrivanta::plexo_ui::build_asset_set(argv[2], scrivanta::plexo_ui::AssetPacking::HashesOnly);
    if (!set) {
      std::fprintf(stderr, "plexo-embed-assets: %s\n", set.error().c_str());
      return 1;
    }
    std::printf("%s\n", scrivanta::plexo_ui::content_security_policy_text(set->script_hashes).c_str());
    return 0;
  }
  auto set = scrivanta::plexo_ui::build_asset_set(argv[1]);
  if (!set) {
    std::fprintf(stderr, "plexo-embed-assets: %s\n", set.error().c_str());
    return 1;
  }
  std::string text = scrivanta::plexo_ui::generated_asset_source(*set);
  if (scrivanta::platform::read_whole_file(argv[2]).value_or(std::string()) == text) return 0;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "plexo-embed-assets: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
