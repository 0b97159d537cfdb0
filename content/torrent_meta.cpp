#include "content/torrent_meta.h"

#include <cstdio>
#include <memory>

#include "content/bencode_walk.h"
#include "content/bitfield.h"
#include "content/tracker_url.h"
#include "platform/ticks.h"

namespace wexa {

TorrentMeta::TorrentMeta(std::string k, std::string folder, const ProcessState* srv)
    : key(std::move(k)), stem(key), data_folder(std::move(folder)), server(srv) {}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// What a task needs beyond well-formed text: sizes that agree and names that stay inside the
// task's folder.
bool usable(const TorrentFields& f) {
  if (!f.has_info || !f.has_pieces) return false;
  // A piece is buffered whole while it arrives, so a torrent from a peer must not be able to
  // make one piece cost gigabytes; real torrents stay far below this.
  if (f.piece_length <= 0 || f.piece_length > kMaxPieceLength) return false;
  if (f.total_length <= 0) return false;
  if (f.files.empty() && f.total_length > int64_t{UINT32_MAX}) return false;
  // The files must cover the content exactly, or pieces would map past the last file.
  int64_t sum = 0;
  for (const FileEntry& e : f.files) sum += e.length;
  if (!f.files.empty() && sum != f.total_length) return false;
  int64_t pieces = (f.total_length - 1) / f.piece_length + 1;
  if (pieces != int64_t{f.piece_count}) return false;
  return safe_path_component(f.name);
}

}  // namespace

int TorrentMeta::load_file() {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(torrent_path().c_str(), "rb"));
  if (!file) return -1;
  // One byte more than the largest torrent tells a torrent that is too large.
  std::vector<uint8_t> buf(kMaxTorrentBytes + 1);
  size_t got = std::fread(buf.data(), 1, buf.size(), file.get());
  if (got == 0 || got > kMaxTorrentBytes || buf[got - 1] != 'e') return -1;
  buf.resize(got);
  return load_bytes(std::move(buf), false);
}

int TorrentMeta::load_memory(const uint8_t* data, size_t n) {
  if (!data || n == 0 || n > kMaxTorrentBytes || data[n - 1] != 'e') return -1;
  return load_bytes(std::vector<uint8_t>(data, data + n), true);
}

int TorrentMeta::load_bytes(std::vector<uint8_t> bytes, bool keep_trackers) {
  TrackerResolver resolver = server_tracker_resolver(server);
  TorrentFields f;
  if (walk_torrent(bytes.data(), bytes.size(), &resolver, &f) != 0 || !usable(f)) return -1;

  // A fetching task installs a torrent while other threads read its totals (is_complete)
  // under the bitfield lock, so the fields change under it too.
  Lock g(bitfield_lock);
  raw = std::move(bytes);
  info_offset = static_cast<uint32_t>(f.info_offset);
  info_length = static_cast<uint32_t>(f.info_length);
  pieces_offset = static_cast<uint32_t>(f.pieces_offset);
  piece_count = f.piece_count;
  piece_length = f.piece_length;
  total_length = f.total_length;
  creation_date = f.creation_date;
  name = std::move(f.name);
  adurl = std::move(f.adurl);
  files = std::move(f.files);
  if (!keep_trackers) {
    trackers.clear();
    primary_ip_net = 0;
    primary_port_net = 0;
  }
  for (TrackerEntry& t : f.trackers) trackers.emplace(t.url, std::move(t));
  if (f.has_primary) {
    primary_ip_net = f.primary_ip_net;
    primary_port_net = f.primary_port_net;
  }

  // The network's own tracker stands for the index server: such tasks are known by their
  // piece table, all others by the usual info-hash.
  bool own = primary_ip_net != 0 && primary_ip_net == resolver.own_addr_net;
  task_hash_ = own ? piece_table_digest() : info_hash();

  bitfield_size = bitfield_bytes(piece_count);
  have.assign(bitfield_size, 0);
  busy.assign(bitfield_size, 0);
  have_bytes = 0;
  load_resume();
  return 0;
}

Sha1Digest TorrentMeta::piece_table_digest() const {
  return sha1(raw.empty() ? nullptr : raw.data() + pieces_offset, size_t{piece_count} * 20);
}

Sha1Digest TorrentMeta::info_hash() const {
  return sha1(raw.empty() ? nullptr : raw.data() + info_offset, info_length);
}

uint32_t TorrentMeta::piece_size(uint32_t i) const {
  if (i >= piece_count) return 0;
  if (i + 1 < piece_count) return static_cast<uint32_t>(piece_length);
  return static_cast<uint32_t>(total_length - int64_t{piece_count - 1} * piece_length);
}

bool TorrentMeta::torrent_exists() const {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(torrent_path().c_str(), "rb"));
  return f != nullptr;
}

std::string TorrentMeta::tracker_url(uint32_t ip_net, uint16_t port_net) const {
  for (const auto& [url, t] : trackers)
    if (t.ip_net == ip_net && t.port_net == port_net) return url;
  return {};
}

void TorrentMeta::add_tracker(const TrackerEntry& e) { trackers.emplace(e.url, e); }

uint32_t TorrentMeta::upload_rate() {
  Lock g(upload_lock);
  return upload_meter.rate(tick_count(), 2);
}

uint32_t TorrentMeta::download_rate() {
  Lock g(download_lock);
  return download_meter.rate(tick_count(), 1);
}

void TorrentMeta::add_upload(uint32_t bytes) {
  Lock g(upload_lock);
  upload_meter.add(tick_count(), bytes);
  for (uint64_t& t : upload_totals) t += bytes;
}

void TorrentMeta::add_download(uint32_t bytes) {
  Lock g(download_lock);
  download_meter.add(tick_count(), bytes);
}

}  // namespace wexa
