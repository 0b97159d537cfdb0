/*
 * Mounts a tmpfs of the given size on the folder, remounts it for a new size, fills it with one
 * file until a write fails, and detaches it lazily when destroyed.
 */
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "tests/support/small_disk.h"

namespace wexa::test {

SmallDisk::SmallDisk(const std::string& folder, const std::string& size) : dir(folder) {
  std::filesystem::create_directories(folder);
  mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
}

bool SmallDisk::resize(const std::string& size) {
  return mounted && ::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
}

void SmallDisk::fill() {
  std::ofstream f(dir + "filler", std::ios::binary);
  const std::string chunk(65536, 'f');
  // The flush after each chunk makes a full disk fail the next write's check, which ends the loop.
  for (int i = 0; i < 100000 && f.write(chunk.data(), static_cast<std::streamsize>(chunk.size())); ++i) f.flush();
}

}  // namespace wexa::test
