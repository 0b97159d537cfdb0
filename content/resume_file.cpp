// TorrentMeta's side of the .mem resume file; the format lives in resume_format.
#include "content/resume_format.h"
#include "content/file_ops.h"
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
  // An empty have means no torrent has loaded; without a data folder there is no resume file.
  if (data_folder.empty() || have.empty()) return;
  load_resume_file(resume_path(), layout_of(*this), have.data(), &have_bytes);
}

bool TorrentMeta::save_resume() {
  if (data_folder.empty() || have.empty()) return false;
  return save_resume_file(resume_path(), total_length, have.data(), bitfield_size, have_bytes);
}

int64_t TorrentMeta::keep_pieces_on_disk(const std::vector<FileExtent>& extents) {
  // Takes bitfield_lock itself, unlike load_resume and save_resume, whose callers hold it.
  Lock g(bitfield_lock);
  if (have.empty()) return 0;
  const PieceLayout layout = layout_of(*this);
  const int64_t dropped = drop_pieces_not_on_disk(have.data(), layout, extents);
  // Nothing dropped: the resume file still matches, so it is not rewritten.
  if (dropped == 0) return 0;
  have_bytes = bytes_in_bitfield(have.data(), layout);
  if (data_folder.empty()) return dropped;
  // With no piece left the file is removed rather than saved empty, so the next load finds it
  // absent.
  if (have_bytes == 0)
    files::remove(resume_path());
  else
    save_resume();
  return dropped;
}

}  // namespace wexa
