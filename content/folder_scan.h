// Listing the files of a folder tree for publishing.
#pragma once

#include <string>
#include <vector>

namespace wexa {

// Appends every regular file under `folder` (ending in '/') whose name does not begin with '.'
// as "<folder><name>", or "<folder><name>|<tag>" with a tag, descending into folders whose name
// does not begin with '.'. Folders reached through symbolic links are not entered. Entries come
// in byte order of their names. 0; or -1, with nothing appended and *why naming the folder and
// the error, when `folder` or any folder below it cannot be listed to its end.
int scan_folder(const std::string& folder, std::vector<std::string>* out, const std::string& tag,
                std::string* why = nullptr);

}  // namespace wexa
