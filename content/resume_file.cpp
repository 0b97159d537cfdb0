// TorrentMeta's side of the .mem resume file; the format lives in resume_format.
#include "content/resume_format.h"
#include "content/torrent_meta.h"

namespace wexa {

static PieceLayout layout_of(const TorrentMeta& m) {
  PieceLayout l;
  l.total_length = m.total_length;
  l.piece_length = m.piece_length;
  l.piece_count = m.piece_count;
  return l;
}

void TorrentMeta::load_resume() {
  if (data_folder.empty() || have.empty()) return;
  load_resume_file(resume_path(), layout_of(*this), have.data(), &have_bytes);
}

bool TorrentMeta::save_resume() {
  if (data_folder.empty() || have.empty()) return false;
  return save_resume_file(resume_path(), total_length, have.data(), bitfield_size, have_bytes);
}

}  // namespace wexa
