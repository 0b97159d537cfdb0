#include "content/folder_scan.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace wexa {

namespace fs = std::filesystem;

int scan_folder(const std::string& folder, std::vector<std::string>* out, const std::string& tag) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return -1;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& e : entries) {
    std::string name = e.path().filename().native();
    if (name.empty() || name[0] == '.') continue;  // hidden
    // A link to a folder is not followed: it could lead back up the tree.
    if (e.symlink_status(ec).type() == fs::file_type::directory) {
      scan_folder(folder + name + "/", out, tag);  // an unreadable subfolder is skipped
      continue;
    }
    if (e.status(ec).type() != fs::file_type::regular) continue;
    out->push_back(tag.empty() ? folder + name : folder + name + "|" + tag);
  }
  return 0;
}

}  // namespace wexa
