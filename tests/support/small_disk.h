// A small disk of its own mounted on a folder, for running out of space for real. Linux mounts
// a tmpfs, where this process may mount (root); elsewhere, and without that right, mounted
// stays false and the tests that need it skip. Unmounted at the end.
#pragma once

#include <string>

namespace wexa::test {

class SmallDisk {
 public:
  // size as the mount takes it: "256k", "1m".
  SmallDisk(const std::string& folder, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // A new size for the disk mounted; false when none is.
  bool resize(const std::string& size);
  // Takes every free byte with one file.
  void fill();

  const std::string dir;  // the folder, ending in '/'
  bool mounted = false;
};

}  // namespace wexa::test
