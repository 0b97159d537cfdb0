// Messages between a server and the network's index server, shared by the server's client
// and by WexaIndex. One UDP datagram is one message; every message starts with an 8-byte
// header: 0 total length (big-endian, equal to the datagram's size), 2 type (big-endian),
// 4 sequence number (big-endian; an answer carries the sequence of the request it answers).
// Messages from a server carry its peer id at 8-27.
//
// Addresses are uint32_t in network order (their memory bytes are the wire bytes); ports are
// host order in these records and big-endian on the wire. Decoders check the type's minimum
// length before they read any field and never read past the bytes they are given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/digest.h"
#include "common/settings.h"

namespace wexa::index_wire {

// Message types.
constexpr uint16_t kLogin = 769;
constexpr uint16_t kLogout = 770;
constexpr uint16_t kKeepAlive = 771;
constexpr uint16_t kOffer = 772;
constexpr uint16_t kWithdraw = 773;
constexpr uint16_t kPeerRequest = 774;
constexpr uint16_t kStateChange = 775;
constexpr uint16_t kTaskReserved = 776;  // carried to the task like 772-775; nothing sends it
constexpr uint16_t kRelay = 785;
constexpr uint16_t kIntroduce = 786;

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxDatagram = 1500;  // largest datagram either side reads

// Sizes of what a server sends.
constexpr size_t kLoginSize = 36;
constexpr size_t kLogoutSize = 28;
constexpr size_t kKeepAliveSize = 28;
constexpr size_t kTaskMessageSize = 48;  // 772-775
constexpr size_t kRelaySize = 68;

// Sizes of what the index server sends. The server's side checks only the minimum lengths
// below, so an index server may append bytes.
constexpr size_t kLoginAnswerSize = 16;      // 8 address, 12 port, 14 result
constexpr size_t kKeepAliveAnswerSize = 12;  // 8 status
constexpr size_t kTaskAnswerSize = 32;       // 8 task hash, 28 status, 31 user count + 1
constexpr size_t kIntroduceSize = 56;        // 8 hash, 28 peer id, 48 address, 52 port, 54 mode
constexpr size_t kPeerListOffset = 32;       // 774 answer: entries start here
constexpr size_t kPeerEntrySize = 20;
constexpr size_t kMaxPeersPerAnswer = 50;

// Log-in answer results.
constexpr uint8_t kLoginOk = 0;            // accepted; the index address is remembered
constexpr uint8_t kLoginOkNoStore = 1;     // accepted; the address is not remembered
constexpr uint8_t kLoginNewId = 2;         // take a new peer id and log in again
constexpr uint8_t kLoginRedirect = 3;      // log in at the address and port of the answer
constexpr uint8_t kLoginFull = 4;          // WexaIndex: its client table is full

// Keep-alive answer statuses (byte 8).
constexpr uint8_t kKeepAliveKnown = 0;
constexpr uint8_t kKeepAliveUnknown = 2;   // the index no longer knows this client

// Task answer statuses (byte 28).
constexpr uint8_t kTaskOk = 0;
constexpr uint8_t kTaskNoList = 1;         // 774: no list follows
constexpr uint8_t kTaskRetry = 2;          // 772: offer again; 774: ask again at once
constexpr uint8_t kTaskRefused = 3;        // WexaIndex: a table bound was reached
constexpr uint8_t kTaskUnknownClient = 4;  // WexaIndex: the sender is not logged in

enum class Error {
  kOk = 0,
  kTooShort,   // fewer bytes than the header or the type's fixed fields need
  kBadLength,  // the length field is not the datagram's size
  kWrongType,  // a decoder was given another type
};

const char* error_text(Error e);

struct Header {
  uint16_t length = 0;
  uint16_t type = 0;
  uint32_t seq = 0;
};

// What a datagram on an index-server socket is.
enum class DatagramKind {
  kIndexMessage,  // its 16-bit length field equals its size
  kPeerSession,   // its 32-bit length field equals its size (a UDP peer session datagram)
  kOther,         // anything else, to be ignored
};
DatagramKind classify(const uint8_t* p, size_t n);

// The header of an index-server message: kTooShort under 8 bytes, kBadLength when the
// length field is not n.
Error read_header(const uint8_t* p, size_t n, Header* h);

// The fewest bytes a message of this type must have before its fields are read: messages
// a server sends (to_index) or answers it receives (!to_index). 0 for types the receiving
// side does not handle.
size_t min_length(uint16_t type, bool to_index);

// ---- a server's messages to the index ----

struct Login {
  uint32_t seq = 0;
  PeerId peer_id{};
  uint32_t local_addr = 0;  // network order
  uint16_t peer_port = 0;
  uint8_t nat_type = 0;
};
std::array<uint8_t, kLoginSize> encode_login(const Login& m);
Error decode_login(const uint8_t* p, size_t n, Login* m);

// Keep-alive (771): the bare 28-byte header with the peer id.
std::array<uint8_t, kKeepAliveSize> encode_keep_alive(uint32_t seq, const PeerId& id);
// Log-out (770): offset 4 holds the low 16 bits of the counter, then two zero bytes.
std::array<uint8_t, kLogoutSize> encode_logout(uint16_t counter_low, const PeerId& id);

// The header fields that every server message shares: sequence and peer id (28 bytes).
struct ClientHeader {
  uint16_t type = 0;
  uint32_t seq = 0;
  PeerId peer_id{};
};
Error decode_client_header(const uint8_t* p, size_t n, ClientHeader* m);

// 772-775: header, peer id, task hash.
struct TaskMessage {
  uint16_t type = 0;
  uint32_t seq = 0;
  PeerId peer_id{};
  TaskHash hash{};
};
std::vector<uint8_t> encode_task_message(const TaskMessage& m);
Error decode_task_message(const uint8_t* p, size_t n, TaskMessage* m);

// 785: "introduce me to this peer": 8 own id, 28 the other peer's id, 48 task hash.
struct RelayRequest {
  uint32_t seq = 0;
  PeerId own_id{};
  PeerId remote_id{};
  TaskHash hash{};
};
std::array<uint8_t, kRelaySize> encode_relay(const RelayRequest& m);
Error decode_relay(const uint8_t* p, size_t n, RelayRequest* m);

// Writes a sequence number into a message (the client stamps queued messages), and the
// peer id into bytes 8-27 (the client does so as it sends). False when the message is
// too short for the field.
bool stamp_seq(std::span<uint8_t> msg, uint32_t seq);
bool stamp_peer_id(std::span<uint8_t> msg, const PeerId& id);

// ---- the index server's answers ----

struct LoginAnswer {
  uint32_t seq = 0;
  uint32_t addr = 0;  // the client's external address, or the redirect target
  uint16_t port = 0;
  uint8_t result = 0;
};
std::array<uint8_t, kLoginAnswerSize> encode_login_answer(const LoginAnswer& m);
Error decode_login_answer(const uint8_t* p, size_t n, LoginAnswer* m);

struct KeepAliveAnswer {
  uint32_t seq = 0;
  uint8_t status = 0;
};
std::array<uint8_t, kKeepAliveAnswerSize> encode_keep_alive_answer(const KeepAliveAnswer& m);
Error decode_keep_alive_answer(const uint8_t* p, size_t n, KeepAliveAnswer* m);

// Answers to 772, 773 and 775 (774 adds its list): 8 task hash, 28 status, 31 user count
// plus one (775; 0 when not given).
struct TaskAnswer {
  uint16_t type = 0;
  uint32_t seq = 0;
  TaskHash hash{};
  uint8_t status = 0;
  uint8_t users_plus_one = 0;
};
std::array<uint8_t, kTaskAnswerSize> encode_task_answer(const TaskAnswer& m);
Error decode_task_answer(const uint8_t* p, size_t n, TaskAnswer* m);

// One peer of a 774 answer: 12-byte peer-id tail (bytes 8-19 of the peer's id), address,
// port, NAT type, one spare byte.
struct PeerEntry {
  std::array<uint8_t, 12> id_tail{};
  uint32_t addr = 0;
  uint16_t port = 0;
  uint8_t nat_type = 0;
};

// A 774 answer: a status, then (status 0) up to kMaxPeersPerAnswer entries from offset 32.
// Entries past the bound are not written.
std::vector<uint8_t> encode_peer_list(uint32_t seq, const TaskHash& hash, uint8_t status,
                                      std::span<const PeerEntry> peers);
// Reads the status and every whole entry; a partial entry at the end is ignored.
Error decode_peer_list(const uint8_t* p, size_t n, TaskAnswer* head, std::vector<PeerEntry>* peers);

// 786: "contact this peer for this task".
struct Introduction {
  uint32_t seq = 0;
  TaskHash hash{};
  PeerId peer_id{};
  uint32_t addr = 0;
  uint16_t port = 0;
  uint8_t mode = 0;
};
std::array<uint8_t, kIntroduceSize> encode_introduction(const Introduction& m);
Error decode_introduction(const uint8_t* p, size_t n, Introduction* m);

// Introduction modes.
constexpr uint8_t kModeTcp = 0;    // open a TCP peer connection to the address and port
constexpr uint8_t kModeUdp = 1;    // open a UDP peer session to the address and port
constexpr uint8_t kModePunch = 2;  // punch our own NAT when it needs it, else connect by TCP
constexpr uint8_t kModeWait = 3;   // the peer reaches us: only punch our NAT when it needs it

}  // namespace wexa::index_wire
