// The manager's reading of list replies kept in its fixed buffers: task records (file-list,
// requested-files and properties texts) and peer records (on-line users rows). The input is
// the data after the header, as the client stores it, possibly cut anywhere. No crash, no
// read past the data; the records decoded never cover more bytes than there are.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "manager/core/online.h"
#include "manager/core/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexa;
  // An exact-size copy, so any read past the stored bytes is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::span<const uint8_t> bytes(copy.get(), size);

  auto tasks = control::decode_task_records(bytes);
  if (tasks.used > size) __builtin_trap();
  for (const control::TaskListEntry& e : tasks.records) {
    manager::file_properties(e);
    manager::requested_row(e);
  }
  manager::requested_title(tasks.records);

  auto peers = manager::peer_records(bytes);
  if (peers.size() != size / control::kPeerRecordSize) __builtin_trap();
  for (const control::PeerRecord& p : peers) manager::peer_row(p);
  return 0;
}
