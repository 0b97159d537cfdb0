/*
 * Keeps the list of published directories in memory and in the share list file, and decides how a
 * new publish changes that list. Lines are split on '|' into records and written back in the same
 * layout. load_share_list and save_share_list move the whole list at once. A publish runs
 * publish_path, then plan_publish, then apply_publish when the plan is not a refusal. Path
 * prefixes decide which records cover which.
 */
#include "manager/core/share_list.h"

#include <cstdlib>

#include "manager/core/text_file.h"

namespace wexa::manager {

namespace {

bool begins_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<DirectoryRecord> parse_share_line(std::string_view line) {
  // Only fields followed by '|' count, so a trailing CR (or anything after the last '|') is
  // ignored.
  std::vector<std::string_view> fields;
  size_t pos = 0;
  // Each field ends at a '|'; for "files|1|/a/b/|b|\r" the four fields are read and the trailing
  // "\r" is dropped.
  for (size_t bar; (bar = line.find('|', pos)) != std::string_view::npos; pos = bar + 1) {
    fields.push_back(line.substr(pos, bar - pos));
  }
  if (fields.size() < 4 || fields[0] != "files") return std::nullopt;
  DirectoryRecord r;
  const long state = std::strtol(std::string(fields[1]).c_str(), nullptr, 10);
  // A state outside 0–2 is stored as folder-only, while non-numeric text parses as 0, that is,
  // published.
  r.state = state < 0 || state > 2 ? static_cast<int>(DirectoryState::kFolderOnly) : static_cast<int>(state);
  r.path = fields[2];
  r.name = fields[3];
  return r;
}

std::string share_line(const DirectoryRecord& r) {
  return "files|" + std::to_string(r.state) + "|" + r.path + "|" + r.name + "|\r\n";
}

std::vector<DirectoryRecord> parse_share_list(std::string_view text) {
  std::vector<DirectoryRecord> out;
  for (std::string_view line : text_lines(text)) {
    if (auto r = parse_share_line(line)) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<DirectoryRecord> load_share_list(const std::string& path) {
  std::string text;
  if (!read_text_file(path, &text)) {
    // On a read failure an empty file is written so the next load finds one.
    write_text_file(path, "");
    return {};
  }
  return parse_share_list(text);
}

bool save_share_list(const std::string& path, const std::vector<DirectoryRecord>& records) {
  std::string text;
  for (const DirectoryRecord& r : records) text += share_line(r);
  return write_text_file(path, text);
}

std::string folder_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

PublishPath publish_path(std::string_view text) {
  PublishPath p;
  if (text == "/") {
    p.refusal = "磁盘根目录不能发布";
    return p;
  }
  // Empty input gives an empty path and no refusal, which callers treat as nothing to do.
  if (text.empty()) return p;
  p.path = with_slash(std::string(text));
  return p;
}

PublishPlan plan_publish(const std::vector<DirectoryRecord>& records, std::string_view path) {
  for (size_t i = 0; i < records.size(); ++i) {
    // The first matching record in list order decides; an equal path matches the replace test
    // first, so republishing "/a/" replaces it.
    if (begins_with(records[i].path, path)) return {PublishPlan::kReplace, i};
    // Publishing "/a/b/c/" when "/a/" is listed is refused at that record's index.
    if (begins_with(path, records[i].path)) return {PublishPlan::kRefuse, i};
  }
  return {PublishPlan::kAdd, records.size()};
}

size_t apply_publish(std::vector<DirectoryRecord>* records, const PublishPlan& plan, const DirectoryRecord& r) {
  size_t at = plan.index;
  if (plan.kind == PublishPlan::kReplace) {
    (*records)[at] = r;
  } else {
    at = records->size();
    records->push_back(r);
  }
  // The scan removes every other record under the new path; at is moved back when an earlier
  // record goes, so it still points at the new record.
  for (size_t i = 0; i < records->size();) {
    if (i != at && begins_with((*records)[i].path, r.path)) {
      records->erase(records->begin() + static_cast<std::ptrdiff_t>(i));
      if (i < at) --at;
    } else {
      ++i;
    }
  }
  return at;
}

}  // namespace wexa::manager
