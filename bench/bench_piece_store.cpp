// Serving reads of a complete published file: 64 KiB range reads across the data files (what
// a peer request costs) and 64 KiB stream reads (what the HTTP gateway asks for), from a
// 256 MiB file that sits in the page cache. Complete files are reopened for every read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "content/piece_store.h"

namespace {

using namespace wexa;

constexpr uint32_t kFileBytes = 256u << 20;
constexpr uint32_t kPieceBytes = 512u << 10;
constexpr uint32_t kReadBytes = 64u << 10;

// One published task over a private folder, built once for every benchmark.
struct Published {
  Published() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl + "/";
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131 + 7);
    std::FILE* f = std::fopen((dir + "movie.mp4").c_str(), "wb");
    for (uint32_t i = 0; i < kFileBytes / chunk.size(); ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
    // Seeding never verifies, so placeholder piece hashes do.
    std::string hashes(size_t{kFileBytes / kPieceBytes} * 20, 'h');
    std::string torrent = "d4:infod6:lengthi" + std::to_string(kFileBytes) +
                          "e4:name9:movie.mp412:piece lengthi" + std::to_string(kPieceBytes) +
                          "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "ee";
    f = std::fopen((dir + "movie.mp4.torrent").c_str(), "wb");
    std::fwrite(torrent.data(), 1, torrent.size(), f);
    std::fclose(f);
    meta = std::make_unique<TorrentMeta>("movie.mp4", dir);
    store = std::make_unique<PieceStore>(*meta, dir, false);
    if (store->open_local_torrent() != 0 || store->create_files() != 0) std::abort();
    meta->mark_all_pieces();
    // Warm the page cache.
    std::vector<uint8_t> buf(kReadBytes);
    for (int64_t at = 0; at < kFileBytes; at += kReadBytes) store->read_range(at, buf.data(), kReadBytes);
  }
  ~Published() {
    store.reset();
    meta.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<TorrentMeta> meta;
  std::unique_ptr<PieceStore> store;
};

Published& published() {
  static Published p;
  return p;
}

void BM_RangeRead64K(benchmark::State& state) {
  PieceStore& s = *published().store;
  std::vector<uint8_t> buf(kReadBytes);
  int64_t at = 0;
  for (auto _ : state) {
    if (s.read_range(at, buf.data(), kReadBytes) != kReadBytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
    at = (at + kReadBytes) % kFileBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReadBytes);
}
BENCHMARK(BM_RangeRead64K);

void BM_StreamRead64K(benchmark::State& state) {
  PieceStore& s = *published().store;
  s.select_stream_file(0);
  std::vector<uint8_t> buf(kReadBytes);
  int64_t at = 0;
  for (auto _ : state) {
    if (s.stream_read(at, buf.data(), kReadBytes) != kReadBytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
    at = (at + kReadBytes) % kFileBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReadBytes);
}
BENCHMARK(BM_StreamRead64K);

// Baseline: pread of 64 KiB from a handle kept open, the copy out of the page cache alone.
void BM_PreadOpenHandle64K(benchmark::State& state) {
  int fd = ::open((published().dir + "movie.mp4").c_str(), O_RDONLY);
  std::vector<uint8_t> buf(kReadBytes);
  off_t at = 0;
  for (auto _ : state) {
    if (::pread(fd, buf.data(), kReadBytes, at) != kReadBytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
    at = (at + kReadBytes) % kFileBytes;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReadBytes);
}
BENCHMARK(BM_PreadOpenHandle64K);

}  // namespace
