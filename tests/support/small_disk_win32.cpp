// Windows has no disk a test can make at will: the tests that need one skip.
#include <filesystem>

#include "tests/support/small_disk.h"

namespace wexa::test {

SmallDisk::SmallDisk(const std::string& folder, const std::string&) : dir(folder) {
  std::filesystem::create_directories(folder);
}
SmallDisk::~SmallDisk() = default;
bool SmallDisk::resize(const std::string&) { return false; }
void SmallDisk::fill() {}

}  // namespace wexa::test
