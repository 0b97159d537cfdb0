#include "content/folder_scan.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/utf8_text.h"

namespace wexa {

namespace fs = std::filesystem;

namespace {

bool fail(std::string* why, const std::string& folder, const std::error_code& ec) {
  if (why) *why = folder + ": " + ec.message();
  return false;
}

// Lists one folder and, depth first, the folders below it. False at the first folder that
// cannot be listed to its end.
bool scan(const std::string& folder, std::vector<std::string>* out, const std::string& tag, std::string* why) {
  std::error_code ec;
  fs::directory_iterator it(text_path(folder), ec);
  if (ec) return fail(why, folder, ec);
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(why, folder, ec);
    entries.push_back(*it);
  }
  if (ec) return fail(why, folder, ec);
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& e : entries) {
    const std::string name = path_text(e.path().filename());
    if (name.empty() || name[0] == '.') continue;  // hidden
    // A link to a folder is not followed: it could lead back up the tree.
    const fs::file_type own = e.symlink_status(ec).type();
    if (ec) return fail(why, folder + name, ec);
    if (own == fs::file_type::directory) {
      if (!scan(folder + name + "/", out, tag, why)) return false;
      continue;
    }
    // A dangling link or a special file is not content; any other error is a failure.
    const fs::file_type target = e.status(ec).type();
    if (ec && target != fs::file_type::not_found) return fail(why, folder + name, ec);
    if (target != fs::file_type::regular) continue;
    out->push_back(tag.empty() ? folder + name : folder + name + "|" + tag);
  }
  return true;
}

}  // namespace

int scan_folder(const std::string& folder, std::vector<std::string>* out, const std::string& tag, std::string* why) {
  // Whole or nothing: a list cut short would be taken for the folder's content.
  std::vector<std::string> found;
  if (!scan(folder, &found, tag, why)) return -1;
  out->insert(out->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return 0;
}

}  // namespace wexa
