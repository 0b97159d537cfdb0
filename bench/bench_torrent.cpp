// Content store throughput: piece hashing and the single-file torrent writer, both without
// the pause between pieces. bench/bench_torrent.sh runs this beside `openssl speed` and
// mktorrent on the same files; figures go to bench/README.md.
//
// WEXA_BENCH_HASH_FILE   file to hash (default: a 256 MiB file made in the temp folder)
// WEXA_BENCH_WRITER_FILE file for the writer (default: none, the writer benchmark is skipped)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/digest.h"
#include "content/torrent_writer.h"

using namespace wexa;
namespace fs = std::filesystem;

namespace {

// A file of `size` bytes in the temp folder, removed when the program ends.
struct MadeFile {
  std::string path;
  ~MadeFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

std::string made_file(uint64_t size) {
  static MadeFile made;
  if (!made.path.empty()) return made.path;
  made.path = (fs::temp_directory_path() / ("wexa-bench-" + std::to_string(getpid()) + ".mp4")).string();
  std::ofstream f(made.path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  uint32_t x = 1;
  for (char& c : block) c = static_cast<char>(x = x * 1103515245 + 12345);
  for (uint64_t done = 0; done < size; done += block.size()) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  return made.path;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void BM_Sha1Blocks16K(benchmark::State& state) {
  std::vector<uint8_t> block(16384, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(sha1(block.data(), block.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * 16384);
}
BENCHMARK(BM_Sha1Blocks16K)->UseRealTime();

void BM_HashPieces(benchmark::State& state) {
  std::string path = env_or("WEXA_BENCH_HASH_FILE", "");
  if (path.empty()) path = made_file(uint64_t{256} << 20);
  auto size = static_cast<uint32_t>(fs::file_size(path));
  uint32_t piece = piece_length_for(size);
  std::vector<uint8_t> hashes;
  for (auto _ : state) {
    hashes.clear();
    if (hash_pieces({{path, size}}, piece, false, &hashes) != 0) state.SkipWithError("hashing failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  state.counters["piece_KiB"] = piece / 1024;
}
BENCHMARK(BM_HashPieces)->Unit(benchmark::kMillisecond)->MinTime(3)->MeasureProcessCPUTime()->UseRealTime();

void BM_SingleFileWriter(benchmark::State& state) {
  std::string path = env_or("WEXA_BENCH_WRITER_FILE", "");
  if (path.empty()) {
    state.SkipWithError("set WEXA_BENCH_WRITER_FILE");
    return;
  }
  std::string stem = (fs::temp_directory_path() / "wexa-bench-writer").string();
  for (auto _ : state)
    if (write_single_file_torrent(path, stem, fs::path(path).filename().string(), "http://127.0.0.1", "", false) != 0)
      state.SkipWithError("writer failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(path)));
  std::remove((stem + ".torrent").c_str());
}
BENCHMARK(BM_SingleFileWriter)->Unit(benchmark::kMillisecond)->MinTime(3)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
