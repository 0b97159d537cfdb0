// Process-wide state of the server: one instance, created at start-up and kept until exit.
// Subsystems read it; the service host and the configuration fill it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/settings.h"
#include "platform/sync.h"

namespace wexa {

struct ProcessState {
  // True while the service runs; the loops of every long-lived thread end when it drops.
  std::atomic<bool> running{false};

  // Guards the configuration file, the pending-job list and the publish job threads.
  CriticalSection global_lock;
  // Signalled by a publish job thread once it has copied its argument.
  Event handover{false, false};

  Settings settings;

  // Folders, each ending in '/'. Set during start-up before other threads start.
  std::string program_folder;
  std::string data_folder;   // program folder + "Data/"
  std::string log_folder;    // program folder + "FlexLog/"
  std::string ad_folder;     // data folder + "AD/"

  std::string media_folder() const {
    std::lock_guard<std::mutex> g(media_m_);
    return media_folder_;
  }
  void set_media_folder(std::string f) {
    std::lock_guard<std::mutex> g(media_m_);
    media_folder_ = std::move(f);
  }

  std::atomic<uint32_t> local_addr{0};   // network order; 0 = unknown
  std::atomic<uint32_t> index_addr{0};   // network order
  std::atomic<uint16_t> index_port{0};   // host order
  std::atomic<uint16_t> peer_port{8080};
  std::atomic<uint8_t> nat_type{7};      // 0 open .. 6 blocked, 7 error / not tested
  // This server as the index server sees it (network order; 0 = not logged in yet) and the
  // index socket's port there: behind a NAT, peer lists name us by these.
  std::atomic<uint32_t> public_addr{0};
  std::atomic<uint16_t> public_port{0};

  // Whether a listed peer is this server itself: the local or public address at the peer
  // port, or the public address at the index socket's port (where peers behind a NAT are
  // reached by UDP). Another host behind the same NAT has the public address too, but other
  // ports.
  bool is_self(uint32_t addr_net, uint16_t port) const {
    const uint16_t own = peer_port.load();
    const uint32_t pub = public_addr.load();
    if (addr_net == local_addr.load() && port == own) return true;
    return pub != 0 && addr_net == pub && (port == own || port == public_port.load());
  }

 private:
  mutable std::mutex media_m_;
  std::string media_folder_;
};

ProcessState& process();

}  // namespace wexa
