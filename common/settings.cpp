/*
 * Keeps the settings block in memory: the atomic fields are read and set one at a time, the peer
 * id and password arrays only under m_, and encode() and decode() move all of them to and from the
 * 52-byte layout.
 */
#include "common/settings.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace wexa {

// Restores first-start values and clears the password; the peer id is left as it is.
void Settings::reset_defaults(uint32_t index_addr_net) {
  index_addr = index_addr_net;
  default_upload = 50;
  default_connections = 8;
  default_sources = 5;
  connect_attempt_limit = 10;
  http_port = 8032;
  http_send_limit = 16;
  std::lock_guard<std::mutex> g(m_);
  password_.fill(0);
}

void Settings::encode(uint8_t out[kSize]) const {
  {
    std::lock_guard<std::mutex> g(m_);
    std::memcpy(out, peer_id_.data(), 20);
    std::memcpy(out + 32, password_.data(), 20);
  }
  uint32_t addr = index_addr;
  std::memcpy(out + 20, &addr, 4);  // already in network order
  out[24] = default_upload;
  out[25] = default_connections;
  out[26] = default_sources;
  out[27] = connect_attempt_limit;
  store_le16(out + 28, http_port);
  store_le16(out + 30, http_send_limit);
}

void Settings::decode(const uint8_t in[kSize]) {
  {
    std::lock_guard<std::mutex> g(m_);
    std::memcpy(peer_id_.data(), in, 20);
    std::memcpy(password_.data(), in + 32, 20);
    // Byte 19 is forced to zero, so a loaded password, like one from set_password(), holds at most
    // 19 bytes.
    password_[19] = 0;
  }
  uint32_t addr = 0;
  std::memcpy(&addr, in + 20, 4);
  index_addr = addr;
  default_upload = in[24];
  default_connections = in[25];
  default_sources = in[26];
  connect_attempt_limit = in[27];
  http_port = load_le16(in + 28);
  http_send_limit = load_le16(in + 30);
}

PeerId Settings::peer_id() const {
  std::lock_guard<std::mutex> g(m_);
  return peer_id_;
}

void Settings::set_peer_id(const PeerId& id) {
  std::lock_guard<std::mutex> g(m_);
  peer_id_ = id;
}

std::string Settings::password() const {
  std::lock_guard<std::mutex> g(m_);
  // The text ends at the first zero byte or after 19 bytes: a stored "abc" followed by zeros reads
  // back as "abc".
  return std::string(reinterpret_cast<const char*>(password_.data()),
                     strnlen(reinterpret_cast<const char*>(password_.data()), 19));
}

void Settings::set_password(const std::string& pw) {
  std::lock_guard<std::mutex> g(m_);
  // Zeroing first keeps no tail of a longer earlier password; a 25-byte input keeps its first 19
  // bytes.
  password_.fill(0);
  std::memcpy(password_.data(), pw.data(), std::min<size_t>(pw.size(), 19));
}

}  // namespace wexa
