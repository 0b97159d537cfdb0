// wexa_torrent: looks at torrents and makes them, with the server's own reader and writer.
//   wexa_torrent show FILE.torrent
//   wexa_torrent make [--no-pause] DATA_PATH OUT_STEM [TRACKER_URL [ADURL]]
// "make" writes OUT_STEM.torrent for a file (or a folder of up to 99 files); TRACKER_URL
// defaults to WEXA_TRACKER_URL. Only dotted addresses and "localhost" are resolved.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/deployment.h"
#include "common/netaddr.h"
#include "content/file_ops.h"
#include "content/torrent_meta.h"
#include "content/torrent_writer.h"
#include "content/tracker_url.h"

using namespace wexa;

// Installed as the tracker host lookup before any command, so names other than "localhost" never
// reach a resolver; only dotted text parses.
static bool local_lookup(const std::string& host, uint32_t* addr) {
  return parse_ipv4(host == "localhost" ? "127.0.0.1" : host, addr);
}

static int usage() {
  std::fprintf(stderr,
               "usage: wexa_torrent show FILE.torrent\n"
               "       wexa_torrent make [--no-pause] DATA_PATH OUT_STEM [TRACKER_URL [ADURL]]\n");
  return 2;
}

// hex_upper with A-F lowered: the info hash prints in lower case, the task hash in upper.
static std::string lower_hex(const uint8_t* p, size_t n) {
  std::string s = hex_upper(p, n);
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

static int show(const char* path) {
  std::vector<uint8_t> raw;
  // A file above kMaxTorrentBytes fails the read just like a missing one.
  if (!files::read_all(path, kMaxTorrentBytes, raw)) {
    std::printf("cannot read %s (missing, or larger than %zu bytes)\n", path, kMaxTorrentBytes);
    return 1;
  }
  TorrentMeta m("", "");
  if (m.load_memory(raw.data(), raw.size()) != 0) {
    std::printf("%s: not a usable torrent\n", path);
    return 1;
  }
  Sha1Digest ih = m.info_hash();
  std::printf("info_hash %s\n", lower_hex(ih.data(), ih.size()).c_str());
  std::printf("task_hash %s\n", hex_upper(m.task_hash().data(), m.task_hash().size()).c_str());
  std::printf("name %s\n", m.name.c_str());
  std::printf("total_length %lld\n", static_cast<long long>(m.total_length));
  std::printf("piece_length %lld\n", static_cast<long long>(m.piece_length));
  std::printf("pieces %u\n", m.piece_count);
  // The first character of each stored path is skipped in the listing.
  for (const FileEntry& f : m.files) std::printf("file %u %s\n", f.length, f.path.c_str() + 1);
  for (const auto& [url, t] : m.trackers) std::printf("tracker %s\n", url.c_str());
  if (!m.adurl.empty()) std::printf("adurl %s\n", m.adurl.c_str());
  return 0;
}

static int make(int argc, char** argv) {
  bool pause = true;
  int i = 0;
  // --no-pause is recognised only right after "make".
  if (i < argc && std::strcmp(argv[i], "--no-pause") == 0) {
    pause = false;
    ++i;
  }
  // Two to four arguments remain: DATA_PATH, OUT_STEM, then the optional tracker and ad URLs.
  if (argc - i < 2 || argc - i > 4) return usage();
  std::string data = argv[i], stem = argv[i + 1];
  // A missing tracker argument falls back to the deployment's tracker URL.
  std::string tracker = argc - i > 2 ? argv[i + 2] : deployment().tracker_url;
  std::string adurl = argc - i > 3 ? argv[i + 3] : "";
  std::string trimmed = data;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = trimmed.substr(trimmed.rfind('/') + 1);
  if (write_single_file_torrent(trimmed, stem, name, tracker, adurl, pause) != 0) {
    std::printf("no torrent written for %s\n", data.c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  set_tracker_host_lookup(local_lookup);
  if (argc == 3 && std::strcmp(argv[1], "show") == 0) return show(argv[2]);
  // make sees only the arguments after "make".
  if (argc >= 2 && std::strcmp(argv[1], "make") == 0) return make(argc - 2, argv + 2);
  return usage();
}
