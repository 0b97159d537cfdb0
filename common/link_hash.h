// Link hashes: the form in which gateway URLs name a task. The task hash is scrambled with
// the link key and written as 40 hexadecimal digits, so that links exported by the manager
// do not reveal the task hash itself. The key is defined once, here, for the control
// protocol's report (scrambler) and the HTTP gateway (unscrambler).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/digest.h"

namespace wexa {

// The link key: an XOR mask applied to the bytes of each 4-byte group, and the right
// rotations of the groups. Only four rotation counts are ever used, each in 1..31.
struct LinkKey {
  std::array<uint8_t, 4> mask;
  std::array<uint8_t, 4> rotation;
};
extern const LinkKey kLinkKey;

// Scrambles a task hash: each little-endian 4-byte group rotated right by rotation[i], then
// XORed with the mask; i cycles over (hash byte 2 AND 3) + 1 counts.
TaskHash scramble_link_hash(const TaskHash& task_hash);
// Undoes scramble_link_hash. The cycle length comes from byte 2 of the restored first group.
TaskHash unscramble_link_hash(const TaskHash& scrambled);

// The link hash text of a task: 40 upper-case hexadecimal digits.
std::string link_hash_text(const TaskHash& task_hash);
// The task hash named by a link hash text of exactly 40 hexadecimal digits of either case;
// false for any other text.
bool parse_link_hash(std::string_view text, TaskHash* task_hash);

// A play link of the gateway: "<scheme>://<host>:<port>/<size>/<link hash>/<name>", the name
// percent-encoded as one path segment so that blanks, '&', '?', '#', '/' and bytes beyond
// ASCII survive players, browsers and shells. Every link handed out is made here.
std::string gateway_link(std::string_view scheme, std::string_view host, std::string_view port, uint32_t size,
                         std::string_view link_hash, std::string_view name);

}  // namespace wexa
