#include "content/torrent_writer.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "common/digest.h"
#include "common/log.h"
#include "content/bencode_walk.h"
#include "content/file_ops.h"
#include "content/folder_scan.h"
#include "content/torrent_meta.h"
#include "platform/ascii.h"
#include "platform/sysinfo.h"
#include "platform/ticks.h"

namespace wexa {

namespace fs = std::filesystem;

const char* const kPublishableExtensions = ".rmvb.mp3.wmv.asf.mpeg.mpg.avi.mp4.3gp.mov";

uint32_t piece_length_for(uint32_t size) {
  if (size <= 0x200000) return 16384;
  auto b = static_cast<uint16_t>(std::sqrt(static_cast<double>(size / 4096)));
  for (int bit = 12; bit >= 0; --bit)
    if (b & (1u << bit)) return 1024u << bit;
  return 16384;
}

bool publishable_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot, 7));
  for (char& c : ext) {
    if (c == '!') return false;  // a partial file
    c = ascii_lower(c);
  }
  return std::string_view(kPublishableExtensions).find(ext) != std::string_view::npos;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void append_str(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

void append_int(std::string& out, std::string_view key, uint64_t v) {
  append_str(out, key);
  out += 'i';
  out += std::to_string(v);
  out += 'e';
}

void refuse_large(const std::string& path) {
  log_warn("cannot publish %s: content of 4 GiB or more does not fit a torrent", path.c_str());
}

std::string folder_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int store_torrent(const std::string& stem, const std::string& text) {
  errno = 0;
  if (files::replace_atomically(stem + ".torrent", reinterpret_cast<const uint8_t*>(text.data()), text.size()))
    return 0;
  // The operator must learn why a file was not published (a full disk, a folder not writable).
  const int e = errno != 0 ? errno : EIO;
  log_error("cannot write %s.torrent: %s", stem.c_str(), std::strerror(e));
  return -1;
}

uint64_t now_seconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// The content as one stream of fixed-size chunks read from the files in turn.
class ChunkReader {
 public:
  ChunkReader(const std::vector<HashSource>& files, size_t chunk) : files_(files), chunk_(chunk) {}

  // Fills buf with the next chunk (shorter only at the end); *n = 0 at the end. False when a
  // file cannot be opened or is shorter than its recorded length (it changed since it was
  // measured).
  bool next(uint8_t* buf, size_t* n) {
    size_t fill = 0;
    while (fill < chunk_) {
      if (!file_) {
        if (index_ == files_.size()) break;
        file_.reset(std::fopen(files_[index_].path.c_str(), "rb"));
        if (!file_) return false;
        std::setvbuf(file_.get(), nullptr, _IONBF, 0);  // chunks go straight into buf
        left_ = files_[index_].length;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(left_, chunk_ - fill));
      if (std::fread(buf + fill, 1, want, file_.get()) != want) return false;
      fill += want;
      left_ -= want;
      if (left_ == 0) {
        file_.reset();
        ++index_;
      }
    }
    *n = fill;
    return true;
  }

 private:
  const std::vector<HashSource>& files_;
  const size_t chunk_;
  size_t index_ = 0;
  File file_;
  uint64_t left_ = 0;
};

}  // namespace

namespace {

// Without the pause nothing spares the disk, so the pieces are hashed on every core: one
// thread reads whole pieces in order (the disk still sees one sequential reader), the hashers
// take them as they come and each digest goes to its piece's place.
int hash_pieces_parallel(const std::vector<HashSource>& files, uint32_t piece_length, unsigned hashers,
                         std::vector<uint8_t>* hashes) {
  uint64_t total = 0;
  for (const HashSource& f : files) total += f.length;
  const uint64_t count = (total + piece_length - 1) / piece_length;
  const size_t base = hashes->size();
  hashes->resize(base + count * 20);
  ChunkReader reader(files, piece_length);

  struct Work {
    uint64_t index;
    std::vector<uint8_t>* buffer;
    size_t n;
  };
  // Two pieces per hasher in flight: one being hashed, one read ahead.
  std::vector<std::vector<uint8_t>> buffers(size_t{hashers} * 2);
  std::vector<std::vector<uint8_t>*> free_buffers;
  std::deque<Work> work;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  auto hash_loop = [&] {
    for (;;) {
      Work w;
      {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return !work.empty() || done; });
        if (work.empty()) return;
        w = work.front();
        work.pop_front();
      }
      const Sha1Digest d = sha1(w.buffer->data(), w.n);
      std::lock_guard<std::mutex> g(m);
      std::memcpy(hashes->data() + base + w.index * 20, d.data(), d.size());
      free_buffers.push_back(w.buffer);
      cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < hashers; ++i) threads.emplace_back(hash_loop);
  } catch (const std::system_error&) {
    // Fewer threads than cores: the ones that started still do all the work.
  }
  if (threads.empty()) {
    hashes->resize(base);
    return -1;
  }
  for (auto& b : buffers) {
    b.resize(piece_length);
    free_buffers.push_back(&b);
  }

  bool failed = false;
  for (uint64_t index = 0;; ++index) {
    std::vector<uint8_t>* buffer;
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return !free_buffers.empty(); });
      buffer = free_buffers.back();
      free_buffers.pop_back();
    }
    size_t n = 0;
    const bool ok = reader.next(buffer->data(), &n);
    std::lock_guard<std::mutex> g(m);
    if (!ok || n == 0 || index >= count) {
      failed = !ok || n != 0 || index != count;
      done = true;
      cv.notify_all();
      break;
    }
    work.push_back({index, buffer, n});
    cv.notify_all();
  }
  for (std::thread& t : threads) t.join();
  if (failed) hashes->resize(base);
  return failed ? -1 : 0;
}

}  // namespace

int hash_pieces(const std::vector<HashSource>& files, uint32_t piece_length, bool pause,
                std::vector<uint8_t>* hashes) {
  if (piece_length == 0) return -1;
  const unsigned cores = std::thread::hardware_concurrency();
  if (!pause && cores > 1) return hash_pieces_parallel(files, piece_length, cores, hashes);
  const uint32_t pause_ms = pause ? piece_length / 32768 : 0;
  // Chunks of at most 64 KiB divide every piece length (powers of two from 16 KiB), so a
  // chunk never straddles two pieces; small chunks keep the buffers in the core's cache.
  const size_t chunk = std::min<size_t>(piece_length, 65536);
  ChunkReader reader(files, chunk);

  // A ring of chunk buffers: a reader thread fills them while this thread hashes, so reading
  // and hashing overlap. A reader that found the ring full is woken only once half of it is
  // free again, so it reads in batches instead of waking for every chunk.
  constexpr size_t kSlots = 16;
  struct Slot {
    std::vector<uint8_t> data;
    size_t n = 0;
  };
  Slot slots[kSlots];
  for (Slot& sl : slots) sl.data.resize(chunk);
  std::mutex m;
  std::condition_variable reader_cv, hasher_cv;
  size_t full = 0;  // chunks read and not yet hashed
  bool failed = false, done = false;

  auto produce = [&] {
    for (size_t k = 0;; ++k) {
      Slot& sl = slots[k % kSlots];
      {
        std::unique_lock<std::mutex> g(m);
        reader_cv.wait(g, [&] { return full < kSlots; });
      }
      size_t n = 0;
      bool ok = reader.next(sl.data.data(), &n);
      std::lock_guard<std::mutex> g(m);
      if (!ok || n == 0) {
        failed = !ok;
        done = true;
        hasher_cv.notify_one();
        return;
      }
      sl.n = n;
      if (full++ == 0) hasher_cv.notify_one();
    }
  };
  std::thread producer;
  try {
    producer = std::thread(produce);
  } catch (const std::system_error&) {
    return -1;  // no thread to be had: nothing was read
  }

  Sha1 piece;
  size_t in_piece = 0;
  auto emit = [&] {
    Sha1Digest d = piece.finish();
    hashes->insert(hashes->end(), d.begin(), d.end());
    in_piece = 0;
    if (pause_ms) sleep_ms(pause_ms);
  };
  for (size_t k = 0;; ++k) {
    Slot& sl = slots[k % kSlots];
    {
      std::unique_lock<std::mutex> g(m);
      hasher_cv.wait(g, [&] { return full > 0 || done; });
      if (full == 0) break;  // done, and everything read has been hashed
    }
    piece.update(sl.data.data(), sl.n);
    in_piece += sl.n;
    {
      std::lock_guard<std::mutex> g(m);
      if (--full == kSlots / 2) reader_cv.notify_one();
    }
    if (in_piece == piece_length) emit();
  }
  if (in_piece > 0 && !failed) emit();
  producer.join();
  return failed ? -1 : 0;
}

std::string torrent_text(const std::string& name, uint32_t total, const std::vector<TorrentFile>& files,
                         uint32_t piece_length, const std::vector<uint8_t>& hashes,
                         const std::string& announce, const std::string& adurl,
                         uint64_t creation_date) {
  std::string t;
  t.reserve(hashes.size() + name.size() + announce.size() + adurl.size() + 256 + files.size() * 64);
  t += 'd';
  append_str(t, "encoding");
  append_str(t, code_page_name());
  append_str(t, "info");
  t += 'd';
  if (files.empty()) {
    append_int(t, "length", total);
  } else {
    append_str(t, "files");
    t += 'l';
    for (const TorrentFile& f : files) {
      t += 'd';
      append_int(t, "length", f.length);
      append_str(t, "path");
      t += 'l';
      for (const std::string& c : f.components) append_str(t, c);
      t += "ee";
    }
    t += 'e';
  }
  append_str(t, "name");
  append_str(t, name);
  append_int(t, "piece length", piece_length);
  append_str(t, "pieces");
  append_str(t, std::string_view(reinterpret_cast<const char*>(hashes.data()), hashes.size()));
  t += 'e';
  append_str(t, "announce");
  append_str(t, announce);
  append_str(t, "adurl");
  append_str(t, adurl);
  append_str(t, "creation date");
  append_str(t, std::to_string(creation_date));
  t += 'e';
  return t;
}

int write_single_file_torrent(const std::string& data_path, const std::string& stem,
                              const std::string& name, const std::string& tracker_url,
                              const std::string& adurl, bool pause) {
  std::error_code ec;
  File probe(std::fopen(data_path.c_str(), "rb"));
  if (!probe || fs::is_directory(data_path, ec)) {
    probe.reset();
    files::remove(stem + ".torrent");
    return write_multi_file_torrent(data_path, stem, name, tracker_url, adurl, pause);
  }
  probe.reset();
  uint64_t size = fs::file_size(data_path, ec);
  if (ec) return -1;
  if (!publishable_name(name) || !safe_path_component(name)) return -1;
  if (size > UINT32_MAX) {
    refuse_large(data_path);
    return -1;
  }
  const auto size32 = static_cast<uint32_t>(size);
  const uint32_t piece_length = piece_length_for(size32);
  std::vector<uint8_t> hashes;
  hashes.reserve((size / piece_length + 1) * 20);
  if (hash_pieces({{data_path, size32}}, piece_length, pause, &hashes) != 0) return -1;
  return store_torrent(stem, torrent_text(name, size32, {}, piece_length, hashes,
                                          tracker_url + "/announce", adurl, now_seconds()));
}

int write_multi_file_torrent(const std::string& data_path, const std::string& stem,
                             const std::string& name, const std::string& tracker_url,
                             const std::string& adurl, bool pause) {
  std::string folder = data_path;
  if (folder.empty() || folder.back() != '/') folder += '/';
  const std::string torrent_name = folder_name(folder);
  if (!safe_path_component(torrent_name)) return -1;
  std::vector<std::string> paths;
  if (scan_folder(folder, &paths, "") != 0) return -1;
  if (paths.empty() || paths.size() > kMaxTorrentFiles) return -1;

  std::vector<TorrentFile> entries;
  std::vector<HashSource> sources;
  uint64_t total = 0;
  for (const std::string& p : paths) {
    File f(std::fopen(p.c_str(), "rb"));
    if (!f) return -1;
    std::error_code ec;
    uint64_t size = fs::file_size(p, ec);
    if (ec) return -1;
    total += size;
    if (size > UINT32_MAX || total > UINT32_MAX) {
      refuse_large(p);
      return -1;
    }
    TorrentFile tf;
    tf.length = static_cast<uint32_t>(size);
    std::string rel = p.substr(folder.size());
    for (size_t start = 0;;) {
      size_t slash = rel.find('/', start);
      tf.components.push_back(rel.substr(start, slash - start));
      if (!safe_path_component(tf.components.back())) return -1;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    entries.push_back(std::move(tf));
    sources.push_back({p, static_cast<uint32_t>(size)});
  }
  const auto total32 = static_cast<uint32_t>(total);
  const uint32_t piece_length = piece_length_for(total32);
  std::vector<uint8_t> hashes;
  hashes.reserve((total / piece_length + 1) * 20);
  if (hash_pieces(sources, piece_length, pause, &hashes) != 0) return -1;
  return store_torrent(stem, torrent_text(torrent_name, total32, entries, piece_length, hashes,
                                          tracker_url + "/announce", adurl, now_seconds()));
}

int replace_adurl(TorrentMeta& meta, const std::string& adurl) {
  std::vector<uint8_t> raw;
  const std::string path = meta.torrent_path();
  if (!files::read_all(path, kMaxTorrentBytes, raw)) return 2;
  size_t begin = 0, end = 0;
  // The value is found by walking the top-level dictionary, so a name that happens to
  // contain "5:adurl" cannot mislead it.
  if (!find_top_level_string(raw.data(), raw.size(), "adurl", &begin, &end)) return 2;
  std::string value;
  append_str(value, adurl);
  std::vector<uint8_t> out(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(begin));
  out.insert(out.end(), value.begin(), value.end());
  out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(end), raw.end());
  if (!files::replace_atomically(path, out.data(), out.size())) return 2;
  meta.adurl = adurl;
  return 0;
}

}  // namespace wexa
