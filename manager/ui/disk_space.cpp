/*
 * Adds up total and free megabytes over mounted block-device file systems. It reads the mount
 * table line by line and asks stat and statvfs about each mount point; st_dev decides whether a
 * file system was already counted.
 */
#include "manager/ui/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace wexa::manager::ui {

namespace {

// Mount points with spaces are written with octal escapes ("\040").
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      // Three octal digits make one byte: a backslash followed by 040 gives 32, a space.
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

DiskSpace local_disk_space(std::string_view mount_table) {
  DiskSpace sum;
  std::set<dev_t> seen;
  std::istringstream in{std::string(mount_table)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    if (!(fields >> device >> mount_point) || device.rfind("/dev/", 0) != 0) continue;
    const std::string at = unescape(mount_point);
    struct stat st {};
    struct statvfs vfs {};
    if (::stat(at.c_str(), &st) != 0 || ::statvfs(at.c_str(), &vfs) != 0) continue;
    // A device met again at a second mount point adds nothing.
    if (!seen.insert(st.st_dev).second) continue;
    // f_frsize is the unit of the block counts; f_bsize stands in when it is 0.
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    // Each file system is converted on its own and drops its part below 1 MB: 1000000 blocks of
    // 4096 bytes give 3906 MB.
    sum.total_mb += static_cast<uint64_t>(vfs.f_blocks) * unit / (1024 * 1024);
    sum.free_mb += static_cast<uint64_t>(vfs.f_bavail) * unit / (1024 * 1024);
  }
  return sum;
}

DiskSpace local_disk_space() {
  std::ifstream f("/proc/self/mounts");
  std::stringstream ss;
  ss << f.rdbuf();
  return local_disk_space(ss.str());
}

}  // namespace wexa::manager::ui
