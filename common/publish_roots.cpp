#include "common/publish_roots.h"

#include <filesystem>
#include <system_error>

#include "common/utf8_text.h"
#include "platform/files.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;

// Links followed where the path exists, "." and ".." removed, '/' between levels, no trailing
// '/' except on a file system's root ("/", "C:/"). Empty when the path is not absolute or
// cannot be resolved.
std::string resolve(const std::string& path) {
  if (!is_absolute_path(path)) return {};
  std::error_code ec;
  fs::path p = fs::weakly_canonical(text_path(path), ec);
  if (ec) return {};
  std::string s = path_text(p.lexically_normal());
  while (s.size() > 1 && s.back() == '/' && is_absolute_path(s.substr(0, s.size() - 1))) s.pop_back();
  return s;
}

// The path is the root or lies inside it; a root ending in '/' is a whole file system.
bool inside(const std::string& path, const std::string& root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

}  // namespace

PublishRoots PublishRoots::parse(std::string_view text, std::vector<std::string>* rejected) {
  PublishRoots r;
  r.limited_ = true;
  size_t at = 0;
  const char separator = path_list_separator();
  while (at <= text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::string_view::npos) end = text.size();
    const std::string entry(text.substr(at, end - at));
    const std::string folder = resolve(entry);
    if (folder.empty()) {
      if (rejected) rejected->push_back(entry);
    } else {
      r.folders_.push_back(folder);
    }
    at = end + 1;
  }
  return r;
}

PublishRoots PublishRoots::only(const std::string& folder) {
  PublishRoots r;
  r.limited_ = true;
  const std::string resolved = resolve(folder);
  if (!resolved.empty()) r.folders_.push_back(resolved);
  return r;
}

bool PublishRoots::admits(const std::string& path) const {
  if (!limited_) return true;
  const std::string p = resolve(path);
  if (p.empty()) return false;
  for (const std::string& root : folders_)
    if (inside(p, root)) return true;
  return false;
}

}  // namespace wexa
