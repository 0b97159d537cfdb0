/*
 * Builds the two file pages' contents by matching a local directory scan against the server's 1034
 * records by file name. folder_rows matches one folder's disk entries against records the caller
 * already has. find_unpublished walks every published directory depth-first, queries the server
 * for each folder through one shared buffer, and keeps the media files the reply does not name.
 * Both use list_folder, which sorts the entries, drops dot-names and never descends through linked
 * folders.
 */
#include "manager/core/file_pages.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "manager/core/media_format.h"

namespace wexa::manager {

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  bool folder = false;
  uint64_t size = 0;
};

// The folder's entries in name order; folders reached through symbolic links count as files
// (they are never entered), and names beginning with '.' are left out.
std::vector<Entry> list_folder(const std::string& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  // The walk stops at the first iteration error, so an unreadable folder gives an empty or partial
  // list. Per-entry errors go to e2: an entry whose type cannot be read is neither a folder nor a
  // regular file, so it is skipped.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code e2;
    const bool link = it->is_symlink(e2);
    if (!link && it->is_directory(e2)) {
      out.push_back({name, true, 0});
    } else if (it->is_regular_file(e2)) {
      out.push_back({name, false, it->file_size(e2)});
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Run states 0 and 1 have their own names; every other value shows as paused.
const char* state_text(uint8_t run_state) {
  if (run_state == 0) return "停止";
  if (run_state == 1) return "运行";
  return "暂停";
}

void walk_unpublished(ControlClient& client, const std::string& folder, std::span<uint8_t> buffer,
                      std::set<std::string>* seen, std::vector<UnpublishedFile>* out) {
  // A folder reached twice (nested published directories) is searched once.
  if (!seen->insert(folder).second) return;
  const std::vector<Entry> entries = list_folder(folder);
  ListExtent ext;
  if (client.list_folder_page_retry(folder, buffer, &ext) == kPageOk) {
    std::set<std::string> published;
    // Only ext.stored bytes are decoded, because the buffer is reused for every folder and holds
    // earlier replies' bytes past that point.
    for (const auto& r : control::decode_task_records(buffer.first(ext.stored)).records) published.insert(r.name);
    for (const Entry& e : entries) {
      if (!e.folder && media_file_low32(e.name, e.size) && !published.count(e.name)) {
        out->push_back({e.name, size_text(static_cast<uint32_t>(e.size), ByteForm::kB), folder});
      }
    }
  }
  // Subfolders are walked even when this folder's query failed; only this folder's own files are
  // missed. Appending name and '/' keeps the trailing-slash form the query and the output expect.
  for (const Entry& e : entries) {
    if (e.folder) walk_unpublished(client, folder + e.name + "/", buffer, seen, out);
  }
}

}  // namespace

std::vector<FileRow> folder_rows(const std::string& folder, const std::vector<control::TaskListEntry>& records) {
  std::map<std::string, const control::TaskListEntry*> by_name;
  for (const auto& r : records) by_name.emplace(r.name, &r);
  const std::vector<Entry> entries = list_folder(folder);
  std::vector<FileRow> rows;
  // Two passes over the sorted entries put every subfolder row before any file row.
  for (const Entry& e : entries) {
    if (!e.folder) continue;
    FileRow row;
    row.folder = true;
    row.name = e.name;
    rows.push_back(std::move(row));
  }
  for (const Entry& e : entries) {
    if (e.folder || !media_file(e.name, e.size)) continue;
    FileRow row;
    row.name = e.name;
    row.size = size_text(static_cast<uint32_t>(e.size), ByteForm::kBYTE);
    auto it = by_name.find(e.name);
    // A file without a server record keeps empty state columns and no record.
    if (it != by_name.end()) {
      const control::TaskListEntry& r = *it->second;
      row.advert = r.advert;
      row.published = r.published ? "已发布" : "  ";
      row.task_state = state_text(r.run_state);
      row.sent = size_text(r.sent, ByteForm::kZiJie);
      row.send_speed = kb_speed_text(r.send_rate);
      row.connections = std::to_string(r.connections);
      row.record = r;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<UnpublishedFile> find_unpublished(ControlClient& client, const std::vector<DirectoryRecord>& directories,
                                              std::span<uint8_t> buffer) {
  std::vector<UnpublishedFile> out;
  std::set<std::string> seen;
  // seen is shared across all directories, so a folder under two published records is searched and
  // listed once.
  for (const DirectoryRecord& d : directories) walk_unpublished(client, d.path, buffer, &seen, &out);
  return out;
}

}  // namespace wexa::manager
