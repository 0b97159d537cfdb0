// The server-wide settings block: the 52-byte header of the configuration file, held in
// memory. Other threads read single fields without the global lock, so every field is
// atomic on its own; the peer id and the password are copied under a small lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace wexa {

using PeerId = std::array<uint8_t, 20>;

class Settings {
 public:
  static constexpr size_t kSize = 52;

  // Defaults of a first start (the peer id stays zero until one is generated).
  Settings() = default;
  void reset_defaults(uint32_t index_addr_net);

  // Layout (little-endian): 0 peer id[20], 20 index address (network order), 24 upload,
  // 25 connections, 26 sources, 27 connect-attempt limit, 28 HTTP port, 30 HTTP send
  // limit, 32 password[20].
  void encode(uint8_t out[kSize]) const;
  void decode(const uint8_t in[kSize]);

  PeerId peer_id() const;
  void set_peer_id(const PeerId& id);
  // The anti-leech password: at most 19 bytes; longer input is cut.
  std::string password() const;
  void set_password(const std::string& pw);

  std::atomic<uint32_t> index_addr{0};  // network byte order
  std::atomic<uint8_t> default_upload{50};  // units of 4096 bytes per second
  std::atomic<uint8_t> default_connections{8};
  std::atomic<uint8_t> default_sources{5};
  std::atomic<uint8_t> connect_attempt_limit{10};
  std::atomic<uint16_t> http_port{8032};
  std::atomic<uint16_t> http_send_limit{16};  // KB per second

 private:
  mutable std::mutex m_;
  PeerId peer_id_{};
  std::array<uint8_t, 20> password_{};
};

}  // namespace wexa
