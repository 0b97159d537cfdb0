// The reliability layer that carries the peer wire over UDP: a pure state machine fed with
// datagrams and tick counts. It produces datagrams to send and an in-order byte stream,
// which a FrameReader cuts into whole messages exactly as on TCP.
//
// Every datagram starts with a 13-byte header: 0 length of the whole datagram (big-endian),
// 4 sequence = stream offset of the first payload byte (little-endian), 8 acknowledgement =
// next offset expected from the other side (little-endian), 12 flags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "peers/framing.h"
#include "peers/handshake.h"

namespace wexa {

constexpr size_t kUdpHeaderSize = 13;
constexpr size_t kUdpMaxPayload = 1000;    // payload per data datagram we send
constexpr size_t kUdpReceiveSize = 1600;   // largest datagram we read
// The buffer floor each way of a socket that carries sessions: a window's worth (the layer's
// 4 MiB of unacknowledged data). Datagram sockets have no autotuning, and with the system's
// default (about 200 KiB) a burst, or a reader a few milliseconds late, overflows it and
// costs a resend; the system's ceiling (net.core.rmem_max / wmem_max) still applies.
constexpr int kUdpSocketBuffer = 4 << 20;

namespace udpflag {
constexpr uint8_t kOpen = 1;
constexpr uint8_t kAck = 2;
constexpr uint8_t kData = 4;
constexpr uint8_t kReset = 0x80;
}  // namespace udpflag

struct UdpHeader {
  uint32_t length = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
};

// False for anything shorter than a header or whose length field is not its real length.
bool parse_udp_header(const uint8_t* p, size_t n, UdpHeader* out);
std::vector<uint8_t> encode_udp_datagram(uint32_t seq, uint32_t ack, uint8_t flags,
                                         const uint8_t* payload = nullptr, size_t n = 0);

class UdpSession {
 public:
  static constexpr uint32_t kResendAfterMs = 2000;
  // Acknowledgements that name the start of our oldest datagram again while later ones
  // arrive: the peer holds data beyond a gap, so that datagram is resent without waiting.
  static constexpr int kFastResendAfter = 3;
  // Bounds on what a peer can make us hold: out-of-order payloads by count and by how far
  // ahead of the gap they start, and our own data not yet acknowledged.
  static constexpr size_t kMaxHeldPayloads = 256;
  static constexpr uint32_t kReorderWindow = 256 * 1024;
  static constexpr size_t kMaxUnacked = 4u << 20;
  // Our data on the wire and not yet acknowledged is held to a congestion window, in
  // datagram bytes; the rest of what send() took waits in order. It starts at 16 datagrams,
  // doubles every round trip up to the threshold and grows by a datagram per round trip
  // above it; a fast resend halves it, a resend after the time-out takes it to the minimum.
  // Without it a burst of megabytes overflows the first queue on the path (the socket's,
  // a rate-limited link's), and the receiver, holding at most kReorderWindow beyond a gap,
  // loses the whole tail, one resend per round trip.
  static constexpr size_t kDatagramBytes = kUdpHeaderSize + kUdpMaxPayload;
  static constexpr size_t kInitialWindow = 16 * kDatagramBytes;
  static constexpr size_t kMinWindow = 2 * kDatagramBytes;

  // first_seq is the stream offset of our open datagram (0 on the wire; tests move it near
  // 2^32 to exercise wrap-around).
  explicit UdpSession(uint32_t first_seq = 0);

  struct Events {
    bool opened = false;          // an open arrived: its sender is the peer's address now
    bool send_handshake = false;  // our open was answered: send our handshake
    bool delivered = false;       // new in-order bytes wait in inbox()
    bool closed = false;          // reset by the peer, or the stream broke its bounds
  };

  // This side starts the session: queues the open datagram.
  void open(uint32_t now);
  Events on_datagram(const uint8_t* p, size_t n, uint32_t now);
  // Cuts bytes into data datagrams. False, and nothing queued, when too much of our data is
  // still unacknowledged (the peer has gone quiet or never reads).
  bool send(const uint8_t* p, size_t n, uint32_t now);
  // About once a second: resends the oldest unacknowledged datagram after 2 s without
  // progress. Until everything sent before that resend (or a fast one, above) is
  // acknowledged, every acknowledgement that makes progress resends the new oldest one at
  // once.
  void on_timer(uint32_t now);

  // Datagrams to put on the wire, oldest first. The caller pops what it has sent.
  std::deque<std::vector<uint8_t>>& outgoing() { return out_; }
  const std::deque<std::vector<uint8_t>>& outgoing() const { return out_; }
  // The in-order stream: take the handshake, then whole messages.
  FrameReader& inbox() { return inbox_; }

  bool is_open() const { return opened_by_peer_ || answered_; }
  // True when `ack` (a peer's acknowledgement field) acknowledges our answer to its open: the
  // peer has seen that answer, so it is no spoofed sender (given an unguessable first_seq).
  bool acknowledges_answer(uint32_t ack) const;
  bool closed() const { return closed_; }
  size_t held_payloads() const { return held_.size(); }
  size_t unacked_datagrams() const { return sent_.size(); }
  size_t congestion_window() const { return cwnd_; }
  // Our datagrams put on the wire and not yet acknowledged, in bytes.
  size_t in_flight() const { return in_flight_; }

 private:
  struct Sent {
    uint64_t seq;
    uint64_t end;
    std::vector<uint8_t> datagram;
  };

  // Offsets are kept 64-bit; the wire carries their low 32 bits. A wire value is placed
  // next to a known offset by signed 32-bit distance, so comparisons survive wrap-around.
  static uint64_t unwrap(uint32_t v, uint64_t near) {
    return near + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v - static_cast<uint32_t>(near))));
  }
  static uint32_t wire(uint64_t v) { return static_cast<uint32_t>(v); }

  void reply(uint32_t seq, uint32_t ack, uint8_t flags);
  void keep_sent(uint64_t seq, uint64_t end, std::vector<uint8_t> d, uint32_t now);
  void on_open(const UdpHeader& h, uint32_t now, Events* ev);
  void on_open_answer(const UdpHeader& h, uint32_t now, Events* ev);
  void on_data(const UdpHeader& h, const uint8_t* payload, size_t n, Events* ev);
  void on_ack(const UdpHeader& h, uint32_t now);
  // Drops the sent datagrams that end at or below `ack`; in recovery, resends the next
  // missing one. True when something was dropped.
  bool progress(uint64_t ack, uint32_t now);
  // Resends the oldest datagram and presumes lost whatever was sent before now.
  void resend_oldest(uint32_t now);
  bool deliver(const uint8_t* p, size_t n);
  // Puts waiting datagrams on the wire while the window has room.
  void release();

  uint64_t acked_;     // latest acknowledgement from the peer
  uint64_t next_seq_;  // offset of our next payload
  uint64_t recv_end_;  // offset up to which the peer's data has arrived without gaps
  // Unacknowledged data in order: the first released_ are on the wire, the rest wait for
  // room in the window.
  std::deque<Sent> sent_;
  size_t unacked_bytes_ = 0;
  size_t released_ = 0;
  size_t in_flight_ = 0;  // bytes of the released ones
  size_t cwnd_ = kInitialWindow;
  size_t ssthresh_ = kMaxUnacked;
  std::map<uint64_t, std::vector<uint8_t>> held_;
  uint32_t progress_tick_ = 0;
  // Set by a resend: data below recover_ that stays unacknowledged is presumed lost.
  bool recovering_ = false;
  uint64_t recover_ = 0;
  // In recovery: datagrams starting below this have been resent already.
  uint64_t resent_to_ = 0;
  int dup_acks_ = 0;

  bool open_sent_ = false;
  bool answered_ = false;        // our open was answered
  bool opened_by_peer_ = false;  // we answered the peer's open
  uint32_t peer_open_seq_ = 0;
  uint32_t our_open_seq_ = 0;
  uint64_t answer_end_ = 0;  // just past our answer to the peer's open
  bool closed_ = false;

  std::deque<std::vector<uint8_t>> out_;
  FrameReader inbox_;
};

// How a UdpConnection reaches a peer, from both NAT types: relay = ask the index server to
// have the peer contact us; open = send the open datagram; punch = send the single byte "0"
// to the peer first so that our NAT lets its datagrams in.
enum class UdpStep { kRelay, kOpen, kPunch };
struct UdpConnectPlan {
  std::array<UdpStep, 2> steps{};
  int count = 0;  // 0: this pair of NAT types cannot be joined
};
UdpConnectPlan udp_connect_plan(uint8_t own_nat, uint8_t peer_nat);

// The 68-byte request (type 785) that asks the index server to introduce us to a peer.
std::array<uint8_t, 68> encode_relay_request(uint32_t seq, const PeerId& own,
                                             const PeerId& remote, const TaskHash& task);

}  // namespace wexa
