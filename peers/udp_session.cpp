#include "peers/udp_session.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "protocol/index_wire.h"

namespace wexa {

namespace {
// Internal offsets start one wrap up, so that placing a wire value slightly behind the
// first offset never goes below zero.
constexpr uint64_t kBase = uint64_t{1} << 32;
}  // namespace

bool parse_udp_header(const uint8_t* p, size_t n, UdpHeader* out) {
  if (n < kUdpHeaderSize) return false;
  out->length = load_be32(p);
  if (out->length != n) return false;
  out->seq = load_le32(p + 4);
  out->ack = load_le32(p + 8);
  out->flags = p[12];
  return true;
}

std::vector<uint8_t> encode_udp_datagram(uint32_t seq, uint32_t ack, uint8_t flags,
                                         const uint8_t* payload, size_t n) {
  std::vector<uint8_t> d(kUdpHeaderSize + n);
  store_be32(d.data(), static_cast<uint32_t>(d.size()));
  store_le32(d.data() + 4, seq);
  store_le32(d.data() + 8, ack);
  d[12] = flags;
  if (n > 0) std::memcpy(d.data() + kUdpHeaderSize, payload, n);
  return d;
}

UdpSession::UdpSession(uint32_t first_seq)
    : acked_(kBase + first_seq),
      next_seq_(kBase + first_seq),
      recv_end_(kBase),
      inbox_(kMaxTorrentFrame + kReorderWindow + kUdpReceiveSize) {}

void UdpSession::reply(uint32_t seq, uint32_t ack, uint8_t flags) {
  out_.push_back(encode_udp_datagram(seq, ack, flags));
}

void UdpSession::keep_sent(uint64_t seq, uint64_t end, std::vector<uint8_t> d, uint32_t now) {
  if (sent_.empty()) progress_tick_ = now;
  unacked_bytes_ += d.size();
  sent_.push_back({seq, end, std::move(d)});
  release();
}

void UdpSession::release() {
  // An empty pipe always takes one, so the stream never waits on a window smaller than a datagram.
  while (released_ < sent_.size() && (in_flight_ < cwnd_ || in_flight_ == 0)) {
    const std::vector<uint8_t>& d = sent_[released_].datagram;
    out_.push_back(d);
    in_flight_ += d.size();
    ++released_;
  }
}

void UdpSession::open(uint32_t now) {
  if (open_sent_ || closed_) return;
  open_sent_ = true;
  our_open_seq_ = wire(next_seq_);
  keep_sent(next_seq_, next_seq_ + 1, encode_udp_datagram(wire(next_seq_), 0, udpflag::kOpen), now);
  next_seq_ += 1;
}

UdpSession::Events UdpSession::on_datagram(const uint8_t* p, size_t n, uint32_t now) {
  Events ev;
  UdpHeader h;
  if (closed_ || !parse_udp_header(p, n, &h)) return ev;
  if (h.flags & udpflag::kReset) {
    sent_.clear();
    unacked_bytes_ = released_ = in_flight_ = 0;
    held_.clear();
    if (!(h.flags & udpflag::kAck)) reply(h.seq, wire(recv_end_), udpflag::kReset | udpflag::kAck);
    closed_ = ev.closed = true;
  } else if (h.flags & udpflag::kOpen) {
    if (h.flags & udpflag::kAck) {
      on_open_answer(h, now, &ev);
    } else {
      on_open(h, now, &ev);
    }
  } else if (h.flags & udpflag::kAck) {
    on_ack(h, now);
  } else if (h.flags & udpflag::kData) {
    on_data(h, p + kUdpHeaderSize, n - kUdpHeaderSize, &ev);
  }
  return ev;
}

void UdpSession::on_open(const UdpHeader& h, uint32_t now, Events* ev) {
  if (opened_by_peer_ && h.seq == peer_open_seq_) {
    // A repeated open (our answer was lost or is late): answer it the same way again.
    // Starting over would throw away a stream that may already be under way.
    reply(our_open_seq_, h.seq, udpflag::kOpen | udpflag::kAck);
    return;
  }
  opened_by_peer_ = true;
  peer_open_seq_ = h.seq;
  recv_end_ = kBase + h.seq + 1;
  held_.clear();
  our_open_seq_ = wire(acked_);
  reply(our_open_seq_, h.seq, udpflag::kOpen | udpflag::kAck);
  acked_ = next_seq_ = answer_end_ = acked_ + 1;
  sent_.clear();
  recovering_ = false;
  dup_acks_ = 0;
  unacked_bytes_ = released_ = in_flight_ = 0;
  cwnd_ = kInitialWindow;
  ssthresh_ = kMaxUnacked;
  progress_tick_ = now;
  ev->opened = true;
}

bool UdpSession::acknowledges_answer(uint32_t ack) const {
  if (!opened_by_peer_) return false;
  const uint64_t a = unwrap(ack, acked_);
  return a >= answer_end_ && a <= next_seq_;
}

void UdpSession::on_open_answer(const UdpHeader& h, uint32_t now, Events* ev) {
  if (!open_sent_) return;  // nobody asked for this session
  uint64_t start = kBase + h.seq + 1;
  if (answered_) {
    if (h.seq != peer_open_seq_) {
      // The peer started its side over: follow it while nothing of its stream has come.
      if (recv_end_ != kBase + peer_open_seq_ + 1 || !held_.empty()) return;
      peer_open_seq_ = h.seq;
      recv_end_ = start;
    }
    // A repeated answer only repeats the acknowledgement; our handshake went out once.
    reply(wire(acked_), wire(recv_end_), udpflag::kAck);
    return;
  }
  answered_ = true;
  peer_open_seq_ = h.seq;
  recv_end_ = start;
  reply(wire(acked_), wire(start), udpflag::kAck);
  // The answer acknowledges our open datagram: it names the open's own offset.
  progress(unwrap(h.ack, acked_) + 1, now);
  ev->opened = true;
  ev->send_handshake = true;
}

void UdpSession::on_data(const UdpHeader& h, const uint8_t* payload, size_t n, Events* ev) {
  if (!is_open()) return;
  uint64_t s = unwrap(h.seq, recv_end_);
  if (n > 0 && s == recv_end_) {
    if (!deliver(payload, n)) {
      closed_ = ev->closed = true;
      return;
    }
    ev->delivered = true;
  } else if (n > 0 && s > recv_end_ && s - recv_end_ < kReorderWindow &&
             held_.size() < kMaxHeldPayloads) {
    held_.try_emplace(s, payload, payload + n);  // a second copy of the same offset is ignored
  }
  reply(wire(acked_), wire(recv_end_), udpflag::kAck);
}

bool UdpSession::deliver(const uint8_t* p, size_t n) {
  if (!inbox_.append(p, n)) return false;
  recv_end_ += n;
  // Payloads held beyond the gap that now join on.
  while (!held_.empty() && held_.begin()->first <= recv_end_) {
    auto it = held_.begin();
    if (it->first == recv_end_) {
      if (!inbox_.append(it->second.data(), it->second.size())) return false;
      recv_end_ += it->second.size();
    }
    held_.erase(it);  // delivered, or overlapping what was: stale either way
  }
  return true;
}

void UdpSession::on_ack(const UdpHeader& h, uint32_t now) {
  uint64_t a = unwrap(h.ack, acked_);
  if (a > next_seq_) return;  // acknowledges data we never sent
  if (progress(a, now)) {
    dup_acks_ = 0;
  } else if (!recovering_ && !sent_.empty() && a == acked_ && sent_.front().seq == a &&
             ++dup_acks_ >= kFastResendAfter) {
    ssthresh_ = std::max(in_flight_ / 2, kMinWindow);
    cwnd_ = ssthresh_;
    resend_oldest(now);
  }
  if (a > acked_) acked_ = a;  // a late acknowledgement never moves it back
}

void UdpSession::resend_oldest(uint32_t now) {
  out_.push_back(sent_.front().datagram);
  progress_tick_ = now;
  recovering_ = true;
  // What is on the wire now; what still waits for the window was never lost.
  recover_ = released_ > 0 ? sent_[released_ - 1].end : next_seq_;
  resent_to_ = sent_.front().end;
  dup_acks_ = 0;
}

bool UdpSession::progress(uint64_t a, uint32_t now) {
  bool dropped = false;
  size_t acked = 0;
  while (!sent_.empty() && sent_.front().end <= a) {
    const size_t size = sent_.front().datagram.size();
    unacked_bytes_ -= size;
    if (released_ > 0) {
      --released_;
      in_flight_ -= size;
    }
    acked += size;
    sent_.pop_front();
    progress_tick_ = now;
    dropped = true;
  }
  if (!dropped) return false;
  if (recovering_ && (sent_.empty() || sent_.front().seq >= recover_)) recovering_ = false;
  if (recovering_) {
    // The peer has everything up to here but still lacks a datagram we sent before the
    // time-out. A burst that overflowed the peer's receive buffer loses its whole tail, and
    // waiting 2 s for each lost datagram in turn would stall the stream for many seconds.
    // Nor is one resend per round trip enough: the peer keeps at most kReorderWindow beyond
    // a gap and drops the rest, so behind the first gap a whole window may be missing. What
    // this acknowledgement covered (and one more) is resent from the first datagram not yet
    // resent, so the repair runs at the pace the acknowledgements come back. One already
    // resent and still missing is left to the timer.
    const auto on_wire = sent_.begin() + static_cast<std::ptrdiff_t>(released_);
    auto next = std::lower_bound(sent_.begin(), on_wire, resent_to_,
                                 [](const Sent& x, uint64_t at) { return x.seq < at; });
    for (size_t budget = acked + kDatagramBytes; next != on_wire && next->seq < recover_ && budget > 0; ++next) {
      out_.push_back(next->datagram);
      budget -= std::min(budget, next->datagram.size());
      resent_to_ = next->end;
    }
  } else {
    // The window grows only while nothing is being repaired.
    cwnd_ += cwnd_ < ssthresh_ ? acked : std::max<size_t>(1, kDatagramBytes * acked / cwnd_);
    cwnd_ = std::min(cwnd_, kMaxUnacked);
  }
  release();
  return true;
}

bool UdpSession::send(const uint8_t* p, size_t n, uint32_t now) {
  if (closed_) return false;
  size_t datagrams = (n + kUdpMaxPayload - 1) / kUdpMaxPayload;
  if (unacked_bytes_ + n + datagrams * kUdpHeaderSize > kMaxUnacked) return false;
  while (n > 0) {
    size_t k = n < kUdpMaxPayload ? n : kUdpMaxPayload;
    keep_sent(next_seq_, next_seq_ + k,
              encode_udp_datagram(wire(next_seq_), wire(recv_end_), udpflag::kData, p, k), now);
    next_seq_ += k;
    p += k;
    n -= k;
  }
  return true;
}

void UdpSession::on_timer(uint32_t now) {
  if (closed_ || sent_.empty() || now - progress_tick_ <= kResendAfterMs) return;
  // The oldest datagram the peer still lacks; the rest wait for its acknowledgement.
  ssthresh_ = std::max(in_flight_ / 2, kMinWindow);
  cwnd_ = kMinWindow;
  resend_oldest(now);
}

UdpConnectPlan udp_connect_plan(uint8_t own, uint8_t peer) {
  UdpConnectPlan plan;
  auto set = [&plan](UdpStep a) { plan.steps[0] = a; plan.count = 1; };
  auto set2 = [&plan](UdpStep a, UdpStep b) {
    plan.steps = {a, b};
    plan.count = 2;
  };
  if (own == 0) {
    set(UdpStep::kRelay);
  } else if (peer == 1) {
    set(UdpStep::kOpen);
  } else if (own == 1) {
    set(UdpStep::kRelay);
  } else if (peer == 2 || peer == 7 || (peer == 3 && own <= 3)) {
    set2(UdpStep::kRelay, UdpStep::kOpen);
  } else if (own == 2 && peer >= 4) {
    set2(UdpStep::kPunch, UdpStep::kRelay);
  }
  return plan;
}

std::array<uint8_t, 68> encode_relay_request(uint32_t seq, const PeerId& own,
                                             const PeerId& remote, const TaskHash& task) {
  // The layout is the index protocol's; it lives in one place.
  return index_wire::encode_relay({seq, own, remote, task});
}

}  // namespace wexa
