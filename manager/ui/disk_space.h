// The status page's disk figures: every local file system on a block device, each counted once
// however often it is mounted (bind mounts, the same device at two places).
#pragma once

#include <cstdint>
#include <string_view>

namespace wexa::manager::ui {

struct DiskSpace {
  uint64_t total_mb = 0;
  uint64_t free_mb = 0;
  uint64_t used_mb() const { return total_mb > free_mb ? total_mb - free_mb : 0; }
};

// Sums over the mount table text (the /proc/self/mounts layout): devices under "/dev/", each
// device once. Free space is what an unprivileged user may still write.
DiskSpace local_disk_space(std::string_view mount_table);
DiskSpace local_disk_space();  // this machine's mount table

}  // namespace wexa::manager::ui
