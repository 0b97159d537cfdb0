/*
 * Turns task hashes into link hash text and back, and builds gateway play links. Scrambling walks
 * the five 4-byte groups, rotating each and then XORing the mask, with the rotation index cycling
 * over a length taken from byte 2 of the plain hash. Unscrambling undoes the first group on its
 * own first, because only then is byte 2 readable to set the same cycle.
 */
#include "common/link_hash.h"

#include <bit>

#include "common/bytes.h"
#include "common/percent_encoding.h"

namespace wexa {

// Deployment values of this network; links exported by one server are read only by the
// same server, so any fixed choice works as long as both directions use it.
const LinkKey kLinkKey{{0x5A, 0xC3, 0x96, 0x2F}, {7, 13, 19, 27}};

static_assert(kLinkKey.rotation.size() == 4);

namespace {

// The low two bits of byte 2 give 1 to 4. For example, byte 2 = 0x06 gives 3, so the five groups
// use rotation[0], [1], [2], [0], [1].
int cycle_length(const TaskHash& h) { return (h[2] & 3) + 1; }

void scramble_group(uint8_t* g, int rotation) {
  store_le32(g, std::rotr(load_le32(g), rotation));
  for (int j = 0; j < 4; ++j) g[j] ^= kLinkKey.mask[j];
}

// The reverse of scramble_group: XOR first, then rotate left, the opposite direction.
void unscramble_group(uint8_t* g, int rotation) {
  for (int j = 0; j < 4; ++j) g[j] ^= kLinkKey.mask[j];
  store_le32(g, std::rotl(load_le32(g), rotation));
}

}  // namespace

TaskHash scramble_link_hash(const TaskHash& task_hash) {
  TaskHash out = task_hash;
  const int m = cycle_length(task_hash);
  int i = 0;
  for (size_t g = 0; g < out.size(); g += 4) {
    scramble_group(&out[g], kLinkKey.rotation[i]);
    i = (i + 1) % m;
  }
  return out;
}

TaskHash unscramble_link_hash(const TaskHash& scrambled) {
  TaskHash out = scrambled;
  unscramble_group(&out[0], kLinkKey.rotation[0]);  // restores byte 2, which sets the cycle
  const int m = cycle_length(out);
  // Group 0 used index 0, so the cycle resumes at 1 mod m; with m = 1, every group uses
  // rotation[0].
  int i = 1 % m;
  for (size_t g = 4; g < out.size(); g += 4) {
    unscramble_group(&out[g], kLinkKey.rotation[i]);
    i = (i + 1) % m;
  }
  return out;
}

std::string link_hash_text(const TaskHash& task_hash) {
  const TaskHash s = scramble_link_hash(task_hash);
  return hex_upper(s.data(), s.size());
}

bool parse_link_hash(std::string_view text, TaskHash* task_hash) {
  TaskHash raw;
  if (text.size() != 2 * raw.size() || !hex_decode(text, raw.data(), raw.size())) return false;
  *task_hash = unscramble_link_hash(raw);
  return true;
}

std::string gateway_link(std::string_view scheme, std::string_view host, std::string_view port, uint32_t size,
                         std::string_view link_hash, std::string_view name) {
  std::string out;
  out.reserve(scheme.size() + host.size() + port.size() + link_hash.size() + name.size() * 3 + 20);
  out.append(scheme).append("://").append(host).append(":").append(port);
  out.append("/").append(std::to_string(size)).append("/").append(link_hash).append("/");
  out.append(percent_encode(name, PercentKeep::kUnreserved));
  return out;
}

}  // namespace wexa
