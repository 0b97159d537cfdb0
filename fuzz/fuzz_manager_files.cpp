// The manager's readers of files it does not write itself or that may be damaged: the share
// list and the server's statistics rankings, and the forward page's link input. No crash; a
// share list written back from what was read reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manager/core/links.h"
#include "manager/core/share_list.h"
#include "manager/core/statistics_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexa::manager;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<DirectoryRecord> records = parse_share_list(text);
  std::string again;
  bool clean = true;
  for (const DirectoryRecord& r : records) {
    // Fields holding '|' or a line end cannot be written back as one line.
    clean = clean && r.path.find_first_of("|\n") == std::string::npos &&
            r.name.find_first_of("|\n") == std::string::npos;
    again += share_line(r);
  }
  if (clean && parse_share_list(again) != records) __builtin_trap();

  stats_export(parse_stats(text));
  check_forward_link(text, "/srv/down/", true);
  return 0;
}
