// The folders the operator lets the server publish from (WEXA_PUBLISH_ROOTS): a path is
// admitted when, resolved canonically (symbolic links followed, "." and ".." removed), it is
// one of those folders or lies inside one. Whole folders only: "/media/show" does not admit
// "/media/show2". A path that does not exist yet (a fetch target) is resolved as far as it
// exists. Without any folder named, every path is admitted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wexa {

class PublishRoots {
 public:
  // Admits every path.
  PublishRoots() = default;
  // Absolute folders separated as the system separates a PATH list (':' on Linux; ';' on
  // Windows, whose folders begin with a drive: "C:/..." or "C:\..."). Entries that are empty
  // or not absolute are left out and listed in *rejected; when nothing remains, no path is
  // admitted (the operator meant to limit publishing).
  static PublishRoots parse(std::string_view text, std::vector<std::string>* rejected = nullptr);
  // Exactly this one absolute folder (no list to split: the folder may hold the separator).
  static PublishRoots only(const std::string& folder);

  bool anywhere() const { return !limited_; }
  // The folders, resolved, with '/' between levels and without a trailing '/' (except on a
  // file system's root: "/", "C:/").
  const std::vector<std::string>& folders() const { return folders_; }
  bool admits(const std::string& path) const;

 private:
  bool limited_ = false;
  std::vector<std::string> folders_;
};

}  // namespace wexa
