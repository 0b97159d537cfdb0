// What the pages show of files and traffic: the media-file filter, the size and speed texts
// with each page's byte form, and the sort rule of the report lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wexa::manager {

// The extensions of media files, each with its dot; an extension counts when it is found
// anywhere in this text (so the letter case must match one of the two spellings).
inline constexpr char kMediaExtensions[] =
    ".qt.QT.asf.ASF.wmv.WMV.mp3.MP3.rm.RM.rmvb.RMVB.avi.AVI.mpeg.MPEG.mpg.MPG.mp4.MP4.3GP.3gp.mov.MOV";
// Files of this size or smaller are not media files.
inline constexpr uint64_t kMediaMinSize = 65537;

// The name's extension (from its last '.', dot included) is a media extension; a name
// without '.' is not.
bool media_name(std::string_view name);
// A media file: a media name and more than 65537 bytes (4 GB and more always count).
bool media_file(std::string_view name, uint64_t size);
// The unpublished-files page tests only the low 32 bits of the size.
bool media_file_low32(std::string_view name, uint64_t size);

// How a page writes values below 1024.
enum class ByteForm {
  kB,      // "%d B": unpublished files, requested files
  kBYTE,   // "%d BYTE": sizes on disk in the file list
  kZiJie,  // "%d 字节": bytes sent in the file list, the on-line users page
};

// Sizes: below 1024 in the page's byte form, then "%d KB", "%d MB" (whole units, rounded
// down) and from 1 GB "%.2f GB".
std::string size_text(uint64_t v, ByteForm form);
// Speeds: "%d B/s", "%d KB/s", "%d MB/s", "%.2f GB/s" on the same steps.
std::string speed_text(uint64_t v);
// The file-list page's send speed: always "%d KB/s" of v / 1024.
std::string kb_speed_text(uint64_t v);
// The on-line users page's speeds: "%d KB/s" of v / 1024 above 1023, else "%d B/s".
std::string peer_speed_text(uint64_t v);

// Two cells of a sorted column: < 0, 0 or > 0. As decimal numbers when the first cell holds
// only digits and '.' (an empty cell counts as a number), as dates when it reads dd/mm/yyyy,
// else as text in the locale's order.
int compare_cells(std::string_view a, std::string_view b);

// A list's sort: a click on another column sorts it ascending, a click on the same column
// reverses the order.
struct SortState {
  int column = -1;
  bool ascending = true;
  void click(int c) {
    ascending = c == column ? !ascending : true;
    column = c;
  }
};

}  // namespace wexa::manager
