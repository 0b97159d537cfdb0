// The UDP socket functions of the STUN client: open a bound socket, receive one datagram,
// send one datagram, each writing its failure as a plain line the way an operator reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nat/stun_message.h"
#include "platform/net.h"

namespace wexa {

// Receive buffer size: a longer datagram is cut to this many bytes.
constexpr size_t kStunBufferSize = 2048;

// Opens a UDP socket bound to port on the interface address (host order, 0 = any). Returns the
// socket, which the caller owns, or kInvalidSocket. "Cannot assign requested address" is
// written only when verbose, since probing an address that is not ours is a normal question.
SocketHandle stun_open_port(uint16_t port, uint32_t interface_addr, bool verbose);

// Receives one datagram into buf (kStunBufferSize bytes). Returns false on an error or an
// empty datagram, after writing it to standard error; *len is then what was read (0).
bool stun_receive(SocketHandle s, uint8_t* buf, size_t* len, StunAddress* from, bool verbose);

// Sends one datagram to dest; false (with a line on standard output) when not all of it went.
bool stun_send(SocketHandle s, const uint8_t* data, size_t len, const StunAddress& dest, bool verbose);

}  // namespace wexa
