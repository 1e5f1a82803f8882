// Writing a 256 MiB archives bundle from cache files (the dialect's writer: headers, copy
// through an 8 KiB buffer, SHA-256 of every byte, fsync, rename) beside GNU tar writing the same
// files to a pipe into sha256sum, in the same run. The writer should stay within a small
// multiple of the pipeline, which does the same copying and hashing without the sync.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scrivanta/testing/files.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"

namespace fs = std::filesystem;
namespace ustar = scrivanta::update_orchestrator::drafting_offline::ustar;

namespace {

constexpr std::size_t kFiles = 64;
constexpr std::uint64_t kFileBytes = 4 * 1024 * 1024;  // 64 files of 4 MiB: 256 MiB

struct Fixture {
  scrivanta::testing::TempDir dir;
  std::vector<std::string> names;  // relative to the cache folder, as tar takes them
  std::vector<ustar::BundleMember> members;
};

const Fixture& fixture() {
  static const std::unique_ptr<Fixture> f = [] {
    auto made = std::make_unique<Fixture>();
    Fixture& out = *made;
    const fs::path cache = out.dir.path() / "cache";
    fs::create_directories(cache / "debian" / "pool");
    std::string block(kFileBytes, '\0');
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kFiles; ++i) {
      for (auto& c : block) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        c = static_cast<char>(seed);
      }
      const std::string name = "debian/pool/pkg" + std::to_string(i) + ".deb";
      std::ofstream(cache / name, std::ios::binary) << block;
      out.names.push_back(name);
      out.members.push_back({name, ustar::FileSource{cache / name, kFileBytes}});
    }
    out.members.push_back({"manifest.json", std::string(R"({"bytes":268435456,"files":64,"kind":"archives"})")});
    return made;
  }();
  return *f;
}

void BM_WriteArchivesBundle(benchmark::State& state) {
  const auto& f = fixture();
  const fs::path out = f.dir.path() / "out" / "archives.tar";
  for (auto _ : state) {
    auto written = ustar::write_bundle(out, f.members);
    if (!written) state.SkipWithError(written.error().text.c_str());
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}

void BM_GnuTarPipedIntoSha256sum(benchmark::State& state) {
  const auto& f = fixture();
  const fs::path cache = f.dir.path() / "cache";
  std::string list;
  for (const auto& n : f.names) list += "'" + n + "' ";
  const std::string command =
      "cd '" + cache.string() + "' && /usr/bin/tar --format=ustar -cf - " + list + "| /usr/bin/sha256sum > /dev/null";
  for (auto _ : state) {
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("tar | sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}

}  // namespace

BENCHMARK(BM_WriteArchivesBundle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GnuTarPipedIntoSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
