// Build step: plexo-embed-assets <front-end output folder> <generated source>
// Writes the source only when its text changed, so an unchanged front-end rebuilds nothing.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "scrivanta/plexo_ui/asset_builder.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plexo-embed-assets <folder> <output.cpp>\n");
    return 2;
  }
  auto set = scrivanta::plexo_ui::build_asset_set(argv[1]);
  if (!set) {
    std::fprintf(stderr, "plexo-embed-assets: %s\n", set.error().c_str());
    return 1;
  }
  std::string text = scrivanta::plexo_ui::generated_asset_source(*set);
  {
    std::ifstream old(argv[2], std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (previous == text) return 0;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "plexo-embed-assets: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
