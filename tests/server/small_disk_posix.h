// A disk that runs out of space for real, for the engine tests (Linux: a tmpfs of its own).
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace wexa::test {

// A small disk of its own (tmpfs) mounted on a folder, for running out of space for real.
// Only where this process may mount (root): tests skip otherwise. Unmounted at the end.
struct SmallDisk {
  std::string dir;
  bool mounted = false;
  SmallDisk(const std::string& folder, const std::string& size) : dir(folder) {
    std::filesystem::create_directories(folder);
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  bool resize(const std::string& size) {
    return mounted && ::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  // Takes every free byte with one file.
  void fill() {
    std::ofstream f(dir + "filler", std::ios::binary);
    const std::string chunk(65536, 'f');
    for (int i = 0; i < 100000 && f.write(chunk.data(), static_cast<std::streamsize>(chunk.size())); ++i) {
      f.flush();
    }
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};

}  // namespace wexa::test
