// A folder tree too deep for the system to resolve (POSIX only: built through descriptors).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace wexa::test {

// A folder tree under `parent` that cannot be listed to its end, root or not: a chain of
// 17 folders of 250-byte names (with a media file at the bottom) whose full path is longer
// than any the system resolves. Built and removed level by level through descriptors;
// remove it with remove_too_deep_tree() before the parent goes.
inline const std::string& too_deep_name() {
  static const std::string n(250, 'd');
  return n;
}
inline bool make_too_deep_tree(const std::string& parent) {
  int fd = ::open(parent.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  for (int i = 0; i < 17 && fd >= 0; ++i) {
    ::mkdirat(fd, too_deep_name().c_str(), 0755);
    const int next = ::openat(fd, too_deep_name().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  const int f = ::openat(fd, "deep.mp3", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(fd);
  if (f < 0) return false;
  ::close(f);
  return true;
}
inline void remove_too_deep_level(int dir) {
  ::unlinkat(dir, "deep.mp3", 0);
  const int sub = ::openat(dir, too_deep_name().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (sub < 0) return;
  remove_too_deep_level(sub);
  ::close(sub);
  ::unlinkat(dir, too_deep_name().c_str(), AT_REMOVEDIR);
}
inline void remove_too_deep_tree(const std::string& parent) {
  const int fd = ::open(parent.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  remove_too_deep_level(fd);
  ::close(fd);
}

}  // namespace wexa::test
