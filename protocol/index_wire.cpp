/*
 * Encodes and decodes index-server datagrams as fixed offsets in byte arrays: header fields and
 * ports are big-endian through the store and load helpers, and addresses are copied as their raw
 * network-order bytes. Each decoder first runs read_header, which ties the length field to the
 * datagram size. It then checks the type and a minimum length, and only then reads fields, each
 * below that minimum or checked against n. Encoders start from zero-filled buffers, so spare bytes
 * go out as zero; stamp_seq and stamp_peer_id patch an already encoded message in place.
 */
#include "protocol/index_wire.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace wexa::index_wire {

namespace {

void put_header(uint8_t* p, uint16_t length, uint16_t type, uint32_t seq) {
  store_be16(p, length);
  store_be16(p + 2, type);
  store_be32(p + 4, seq);
}

// No byte swap, unlike the big-endian ports; get_addr likewise returns the wire bytes unchanged.
void put_addr(uint8_t* p, uint32_t addr_net) { std::memcpy(p, &addr_net, 4); }
uint32_t get_addr(const uint8_t* p) {
  uint32_t a;
  std::memcpy(&a, p, 4);
  return a;
}

template <size_t N>
void get_bytes(const uint8_t* p, std::array<uint8_t, N>* out) {
  std::memcpy(out->data(), p, N);
}

// Header, then the type, then the type's minimum length, in that order: no field is read
// before all three hold.
Error check(const uint8_t* p, size_t n, uint16_t type, size_t min, Header* h) {
  Error e = read_header(p, n, h);
  if (e != Error::kOk) return e;
  if (h->type != type) return Error::kWrongType;
  if (n < min) return Error::kTooShort;
  return Error::kOk;
}

// 772 to 776 inclusive: the four task messages and the reserved 776.
bool is_task_type(uint16_t t) { return t >= kOffer && t <= kTaskReserved; }

}  // namespace

const char* error_text(Error e) {
  switch (e) {
    case Error::kOk: return "ok";
    case Error::kTooShort: return "too short";
    case Error::kBadLength: return "length field differs from the datagram size";
    case Error::kWrongType: return "wrong message type";
  }
  return "unknown";
}

DatagramKind classify(const uint8_t* p, size_t n) {
  // Tested in this order without overlap for n of 2 or more: a 36-byte peer session datagram
  // starts 00 00 00 24, so its 16-bit field reads 0, not 36, and only the 32-bit test matches.
  if (n >= 2 && load_be16(p) == n) return DatagramKind::kIndexMessage;
  if (n >= 4 && load_be32(p) == n) return DatagramKind::kPeerSession;
  return DatagramKind::kOther;
}

Error read_header(const uint8_t* p, size_t n, Header* h) {
  if (n < kHeaderSize) return Error::kTooShort;
  // Requiring equality rejects truncated and padded datagrams alike, and makes h->length equal n.
  if (load_be16(p) != n) return Error::kBadLength;
  h->length = load_be16(p);
  h->type = load_be16(p + 2);
  h->seq = load_be32(p + 4);
  return Error::kOk;
}

size_t min_length(uint16_t type, bool to_index) {
  if (to_index) {
    switch (type) {
      // Toward the index: the full encoded size of each message.
      case kLogin: return kLoginSize;
      case kLogout: return kLogoutSize;
      case kKeepAlive: return kKeepAliveSize;
      case kOffer:
      case kWithdraw:
      case kPeerRequest:
      case kStateChange: return kTaskMessageSize;
      case kRelay: return kRelaySize;
      default: return 0;
    }
  }
  // Answers need only one byte past the last byte their decoder reads, which is less than their
  // encoded sizes: a login answer is encoded as 16 bytes but needs 15.
  switch (type) {
    case kLogin: return 15;     // up to the result byte
    case kKeepAlive: return 9;  // the status byte
    case kIntroduce: return 55; // up to the mode byte
    default:
      // 772-776 reach a task, which reads the hash and the status; 774's list is optional.
      return is_task_type(type) ? 29 : 0;
  }
}

// ---- a server's messages ----

std::array<uint8_t, kLoginSize> encode_login(const Login& m) {
  std::array<uint8_t, kLoginSize> b{};
  put_header(b.data(), kLoginSize, kLogin, m.seq);
  std::memcpy(b.data() + 8, m.peer_id.data(), 20);
  put_addr(b.data() + 28, m.local_addr);
  store_be16(b.data() + 32, m.peer_port);
  b[34] = m.nat_type;
  b[35] = 0;
  return b;
}

Error decode_login(const uint8_t* p, size_t n, Login* m) {
  Header h;
  // Needs the full 36 bytes, although byte 35 is never read.
  if (Error e = check(p, n, kLogin, kLoginSize, &h); e != Error::kOk) return e;
  m->seq = h.seq;
  get_bytes(p + 8, &m->peer_id);
  m->local_addr = get_addr(p + 28);
  m->peer_port = load_be16(p + 32);
  m->nat_type = p[34];
  return Error::kOk;
}

std::array<uint8_t, kKeepAliveSize> encode_keep_alive(uint32_t seq, const PeerId& id) {
  std::array<uint8_t, kKeepAliveSize> b{};
  put_header(b.data(), kKeepAliveSize, kKeepAlive, seq);
  std::memcpy(b.data() + 8, id.data(), 20);
  return b;
}

std::array<uint8_t, kLogoutSize> encode_logout(uint16_t counter_low, const PeerId& id) {
  std::array<uint8_t, kLogoutSize> b{};
  // No put_header: bytes 4-5 hold the counter's low half in place of a sequence, so read_header
  // sees a sequence of counter_low times 65536.
  store_be16(b.data(), kLogoutSize);
  store_be16(b.data() + 2, kLogout);
  store_be16(b.data() + 4, counter_low);  // 6-7 stay zero
  std::memcpy(b.data() + 8, id.data(), 20);
  return b;
}

Error decode_client_header(const uint8_t* p, size_t n, ClientHeader* m) {
  Header h;
  if (Error e = read_header(p, n, &h); e != Error::kOk) return e;
  // 28 covers the header and the peer id; the type is not checked, so this reads any server
  // message.
  if (n < 28) return Error::kTooShort;
  m->type = h.type;
  m->seq = h.seq;
  get_bytes(p + 8, &m->peer_id);
  return Error::kOk;
}

std::vector<uint8_t> encode_task_message(const TaskMessage& m) {
  std::vector<uint8_t> b(kTaskMessageSize);
  put_header(b.data(), kTaskMessageSize, m.type, m.seq);
  std::memcpy(b.data() + 8, m.peer_id.data(), 20);
  std::memcpy(b.data() + 28, m.hash.data(), 20);
  return b;
}

Error decode_task_message(const uint8_t* p, size_t n, TaskMessage* m) {
  Header h;
  if (Error e = read_header(p, n, &h); e != Error::kOk) return e;
  // Only 772-775; unlike is_task_type, this refuses 776.
  if (h.type < kOffer || h.type > kStateChange) return Error::kWrongType;
  if (n < kTaskMessageSize) return Error::kTooShort;
  m->type = h.type;
  m->seq = h.seq;
  get_bytes(p + 8, &m->peer_id);
  get_bytes(p + 28, &m->hash);
  return Error::kOk;
}

std::array<uint8_t, kRelaySize> encode_relay(const RelayRequest& m) {
  std::array<uint8_t, kRelaySize> b{};
  put_header(b.data(), kRelaySize, kRelay, m.seq);
  std::memcpy(b.data() + 8, m.own_id.data(), 20);
  std::memcpy(b.data() + 28, m.remote_id.data(), 20);
  std::memcpy(b.data() + 48, m.hash.data(), 20);
  return b;
}

Error decode_relay(const uint8_t* p, size_t n, RelayRequest* m) {
  Header h;
  // The full 68 bytes: the hash ends at byte 67.
  if (Error e = check(p, n, kRelay, kRelaySize, &h); e != Error::kOk) return e;
  m->seq = h.seq;
  get_bytes(p + 8, &m->own_id);
  get_bytes(p + 28, &m->remote_id);
  get_bytes(p + 48, &m->hash);
  return Error::kOk;
}

bool stamp_seq(std::span<uint8_t> msg, uint32_t seq) {
  if (msg.size() < kHeaderSize) return false;
  // Only bytes 4-7 change; length and type stay as encoded.
  store_be32(msg.data() + 4, seq);
  return true;
}

bool stamp_peer_id(std::span<uint8_t> msg, const PeerId& id) {
  if (msg.size() < 28) return false;
  std::memcpy(msg.data() + 8, id.data(), 20);
  return true;
}

// ---- answers ----

std::array<uint8_t, kLoginAnswerSize> encode_login_answer(const LoginAnswer& m) {
  std::array<uint8_t, kLoginAnswerSize> b{};
  put_header(b.data(), kLoginAnswerSize, kLogin, m.seq);
  // The address goes out in network order as given; the port is swapped to big-endian.
  put_addr(b.data() + 8, m.addr);
  store_be16(b.data() + 12, m.port);
  b[14] = m.result;
  return b;
}

Error decode_login_answer(const uint8_t* p, size_t n, LoginAnswer* m) {
  Header h;
  if (Error e = check(p, n, kLogin, min_length(kLogin, false), &h); e != Error::kOk) return e;
  m->seq = h.seq;
  m->addr = get_addr(p + 8);
  m->port = load_be16(p + 12);
  m->result = p[14];
  return Error::kOk;
}

std::array<uint8_t, kKeepAliveAnswerSize> encode_keep_alive_answer(const KeepAliveAnswer& m) {
  std::array<uint8_t, kKeepAliveAnswerSize> b{};
  put_header(b.data(), kKeepAliveAnswerSize, kKeepAlive, m.seq);
  b[8] = m.status;
  return b;
}

Error decode_keep_alive_answer(const uint8_t* p, size_t n, KeepAliveAnswer* m) {
  Header h;
  // Needs 9 bytes, through the status at byte 8; the 12-byte encoded answer may carry more.
  if (Error e = check(p, n, kKeepAlive, min_length(kKeepAlive, false), &h); e != Error::kOk)
    return e;
  m->seq = h.seq;
  m->status = p[8];
  return Error::kOk;
}

std::array<uint8_t, kTaskAnswerSize> encode_task_answer(const TaskAnswer& m) {
  std::array<uint8_t, kTaskAnswerSize> b{};
  put_header(b.data(), kTaskAnswerSize, m.type, m.seq);
  std::memcpy(b.data() + 8, m.hash.data(), 20);
  b[28] = m.status;
  // Bytes 29-30 stay zero.
  b[31] = m.users_plus_one;
  return b;
}

Error decode_task_answer(const uint8_t* p, size_t n, TaskAnswer* m) {
  Header h;
  if (Error e = read_header(p, n, &h); e != Error::kOk) return e;
  // Any of 772-776; all need 29 bytes, so the status at byte 28 is the last byte always read.
  if (!is_task_type(h.type)) return Error::kWrongType;
  if (n < min_length(h.type, false)) return Error::kTooShort;
  m->type = h.type;
  m->seq = h.seq;
  get_bytes(p + 8, &m->hash);
  m->status = p[28];
  // Example: a 29-byte answer gives 0, meaning no count; 32 or more bytes give byte 31.
  m->users_plus_one = n >= 32 ? p[31] : 0;
  return Error::kOk;
}

std::vector<uint8_t> encode_peer_list(uint32_t seq, const TaskHash& hash, uint8_t status,
                                      std::span<const PeerEntry> peers) {
  // A list is written only with status kTaskOk. Example: 60 peers with status 0 write 50 entries,
  // 32 + 50 * 20 = 1032 bytes, under kMaxDatagram; status 1 gives 32 bytes with no entries.
  const size_t count = status == kTaskOk ? std::min(peers.size(), kMaxPeersPerAnswer) : 0;
  const size_t size = kPeerListOffset + count * kPeerEntrySize;
  std::vector<uint8_t> b(size);
  // The cast cannot lose bits: the largest size, 1032, fits in 16 bits.
  put_header(b.data(), static_cast<uint16_t>(size), kPeerRequest, seq);
  std::memcpy(b.data() + 8, hash.data(), 20);
  b[28] = status;
  uint8_t* e = b.data() + kPeerListOffset;
  for (size_t i = 0; i < count; ++i, e += kPeerEntrySize) {
    const PeerEntry& pe = peers[i];
    // Only the peer id's 12-byte tail goes on the wire; byte 19 of the entry is spare.
    std::memcpy(e, pe.id_tail.data(), 12);
    put_addr(e + 12, pe.addr);
    store_be16(e + 16, pe.port);
    e[18] = pe.nat_type;
    e[19] = 0;
  }
  return b;
}

Error decode_peer_list(const uint8_t* p, size_t n, TaskAnswer* head,
                       std::vector<PeerEntry>* peers) {
  Header h;
  if (Error e = check(p, n, kPeerRequest, min_length(kPeerRequest, false), &h); e != Error::kOk)
    return e;
  head->type = h.type;
  head->seq = h.seq;
  get_bytes(p + 8, &head->hash);
  head->status = p[28];
  // The list answer has no user count; 0 means none given.
  head->users_plus_one = 0;
  peers->clear();
  // A non-zero status, or an answer of 29-31 bytes, yields an empty list with kOk.
  if (head->status != kTaskOk || n < kPeerListOffset) return Error::kOk;
  // Example: n = 75 reads entries at 32 and 52; 72 + 20 passes 75, so the last 3 bytes are
  // ignored.
  for (size_t off = kPeerListOffset; off + kPeerEntrySize <= n; off += kPeerEntrySize) {
    PeerEntry pe;
    std::memcpy(pe.id_tail.data(), p + off, 12);
    pe.addr = get_addr(p + off + 12);
    pe.port = load_be16(p + off + 16);
    pe.nat_type = p[off + 18];
    peers->push_back(pe);
  }
  return Error::kOk;
}

std::array<uint8_t, kIntroduceSize> encode_introduction(const Introduction& m) {
  std::array<uint8_t, kIntroduceSize> b{};
  // Byte 55 is a spare zero; the decoder needs only 55 bytes.
  put_header(b.data(), kIntroduceSize, kIntroduce, m.seq);
  std::memcpy(b.data() + 8, m.hash.data(), 20);
  std::memcpy(b.data() + 28, m.peer_id.data(), 20);
  put_addr(b.data() + 48, m.addr);
  store_be16(b.data() + 52, m.port);
  b[54] = m.mode;
  return b;
}

Error decode_introduction(const uint8_t* p, size_t n, Introduction* m) {
  Header h;
  if (Error e = check(p, n, kIntroduce, min_length(kIntroduce, false), &h); e != Error::kOk)
    return e;
  m->seq = h.seq;
  get_bytes(p + 8, &m->hash);
  get_bytes(p + 28, &m->peer_id);
  m->addr = get_addr(p + 48);
  m->port = load_be16(p + 52);
  m->mode = p[54];
  return Error::kOk;
}

}  // namespace wexa::index_wire
