#include "common/publish_roots.h"

#include <filesystem>
#include <system_error>

namespace wexa {
namespace {

namespace fs = std::filesystem;

// Links followed where the path exists, "." and ".." removed, no trailing '/' (except "/").
// Empty when the path cannot be resolved.
std::string resolve(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return {};
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

PublishRoots PublishRoots::parse(std::string_view text, std::vector<std::string>* rejected) {
  PublishRoots r;
  r.limited_ = true;
  size_t at = 0;
  while (at <= text.size()) {
    size_t colon = text.find(':', at);
    if (colon == std::string_view::npos) colon = text.size();
    const std::string entry(text.substr(at, colon - at));
    const std::string folder = !entry.empty() && entry.front() == '/' ? resolve(entry) : std::string();
    if (folder.empty()) {
      if (rejected) rejected->push_back(entry);
    } else {
      r.folders_.push_back(folder);
    }
    at = colon + 1;
  }
  return r;
}

PublishRoots PublishRoots::only(const std::string& folder) {
  PublishRoots r;
  r.limited_ = true;
  const std::string resolved = !folder.empty() && folder.front() == '/' ? resolve(folder) : std::string();
  if (!resolved.empty()) r.folders_.push_back(resolved);
  return r;
}

bool PublishRoots::admits(const std::string& path) const {
  if (!limited_) return true;
  if (path.empty() || path.front() != '/') return false;
  const std::string p = resolve(path);
  if (p.empty()) return false;
  for (const std::string& root : folders_) {
    if (root == "/" || p == root) return true;
    if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') return true;
  }
  return false;
}

}  // namespace wexa
