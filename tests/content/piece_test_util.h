// Helpers of the piece-store tests: file checks and deterministic content.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/data_file.h"
#include "content/file_ops.h"
#include "tests/support/files.h"

namespace wexa::test {

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Deterministic content: byte i of a stream with this seed.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// Bytes of a span as its handle reads them.
inline std::vector<uint8_t> span_bytes(const FileSpan& s) {
  std::vector<uint8_t> b(s.length);
  if (!s.file || files::read_at(s.file->fd(), s.offset, b.data(), b.size()) != b.size()) b.clear();
  return b;
}

}  // namespace wexa::test

#include "common/digest.h"

namespace wexa::test {

// A torrent for content split into files (one file: a single-file torrent named `name`),
// with the real piece hashes of `content`.
struct TorrentFile {
  std::string path;  // "a/b.mp4" for a file of a multi-file torrent
  uint32_t length;
};

inline std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

inline std::string piece_hashes(const std::vector<uint8_t>& content, uint32_t piece_length) {
  std::string out;
  for (size_t at = 0; at < content.size(); at += piece_length) {
    size_t n = std::min<size_t>(piece_length, content.size() - at);
    Sha1Digest d = sha1(content.data() + at, n);
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return out;
}

inline std::string make_torrent(const std::string& name, const std::vector<TorrentFile>& files,
                                uint32_t piece_length, const std::string& hashes) {
  std::string info = "d";
  if (files.size() == 1 && files[0].path.empty()) {
    info += "6:lengthi" + std::to_string(files[0].length) + "e";
  } else {
    info += "5:filesl";
    for (const auto& f : files) {
      info += "d6:lengthi" + std::to_string(f.length) + "e4:pathl";
      size_t start = 0;
      for (;;) {
        size_t slash = f.path.find('/', start);
        info += bstr(f.path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      info += "ee";
    }
    info += "e";
  }
  info += "4:name" + bstr(name) + "12:piece lengthi" + std::to_string(piece_length) + "e6:pieces" +
          bstr(hashes) + "e";
  return "d4:info" + info + "e";
}

inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace wexa::test
