// Published directories: the records the manager keeps, the share list file
// "ShareFilesList.share" that keeps them between runs, and the rule that decides whether
// publishing a folder adds a record, replaces one or is refused.
//
// File rules: one line "files|<state>|<path>|<name>|" per record, CR LF line ends. A line
// counts only when it has at least four fields each followed by "|" and the first is exactly
// "files"; anything else is skipped. The whole file is rewritten after every change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa::manager {

inline constexpr char kShareListFile[] = "ShareFilesList.share";

enum class DirectoryState : int {
  kPublished = 0,   // the folder with all its files
  kFolderOnly = 1,  // files published one by one, or unpublished
  kDeleting = 2,    // transient while the directory is removed
};

struct DirectoryRecord {
  std::string name;  // the folder's own name
  std::string path;  // full path, ending in '/'
  int state = 0;     // DirectoryState as stored
  bool operator==(const DirectoryRecord&) const = default;
};

// One line of the file (without its line end); nothing for a line that does not count.
std::optional<DirectoryRecord> parse_share_line(std::string_view line);
// The line for a record, with CR LF.
std::string share_line(const DirectoryRecord& r);

// Every valid line of a text, in file order.
std::vector<DirectoryRecord> parse_share_list(std::string_view text);
// The file at `path`; a missing file is created empty (an unreadable one reads as empty).
std::vector<DirectoryRecord> load_share_list(const std::string& path);
bool save_share_list(const std::string& path, const std::vector<DirectoryRecord>& records);

// The folder's own name: the last component of a path (a trailing '/' ignored).
std::string folder_name(std::string_view path);

// A folder path as typed or picked, checked for publishing.
struct PublishPath {
  std::string path;       // ends in '/'; empty when nothing is to be done
  const char* refusal = nullptr;  // the message when refused ("磁盘根目录不能发布" for "/")
};
PublishPath publish_path(std::string_view text);

// What publishing `path` does to the records: the first record whose path begins with it is
// replaced (the new folder covers it); a record whose path the new one begins with refuses
// the publish (the folder is inside a published one); otherwise a record is added.
struct PublishPlan {
  enum Kind { kAdd, kReplace, kRefuse } kind = kAdd;
  size_t index = 0;  // the record replaced or the one that refuses
};
PublishPlan plan_publish(const std::vector<DirectoryRecord>& records, std::string_view path);

// Applies a plan that is not a refusal: replaces or appends the record; further records that
// the new folder covers are removed, since they would now name folders inside it twice.
// Returns the index of the new or replaced record.
size_t apply_publish(std::vector<DirectoryRecord>* records, const PublishPlan& plan, const DirectoryRecord& r);

}  // namespace wexa::manager
