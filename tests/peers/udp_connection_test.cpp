#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/netaddr.h"
#include "common/process_state.h"
#include "peers/connection_group.h"
#include "peers/udp_connection.h"
#include "platform/ticks.h"
#include "tests/peers/peer_fakes.h"
#include "tests/support/loopback.h"

namespace wexa {
namespace {

using namespace test;

// A socket of the test that stands in for the index server: the server's connections send
// their index messages there.
Socket fake_index_socket(ProcessState& server, uint32_t recv_timeout_ms) {
  Socket index = Socket::udp();
  uint16_t port = 0;
  if (bind_ipv4(index.get(), loopback(), 0) != NetError::kOk || !local_endpoint(index.get(), nullptr, &port))
    return Socket();
  server.index_addr = loopback();
  server.index_port = port;
  set_recv_timeout(index.get(), recv_timeout_ms);
  return index;
}

Bytes message(uint8_t id, size_t payload, uint8_t salt) {
  Bytes m(5 + payload);
  store_be32(m.data(), static_cast<uint32_t>(1 + payload));
  m[4] = id;
  for (size_t i = 0; i < payload; ++i) m[5 + i] = static_cast<uint8_t>(i * 17 + salt);
  return m;
}

// One side asks the index server (a socket of this test) to have the peer contact it, the
// other opens the session; then both handshake and exchange messages over real sockets.
// The 16 KiB piece alone is 17 datagrams, about what a 20 KiB receive buffer holds, so when
// the group's thread is late the tail of the burst is lost and must be recovered quickly.
TEST(UdpConnection, RelayedSessionCarriesHandshakesAndMessages) {
  // Two servers in one process, each with its own id, NAT type and index server.
  ProcessState server, client;
  PeerId own;
  std::memcpy(own.data(), "WEXA1234567800C0FFEE", 20);
  server.settings.set_peer_id(own);
  Socket index = fake_index_socket(server, 30000);
  ASSERT_TRUE(index.valid());
  Socket client_index = fake_index_socket(client, 200);
  ASSERT_TRUE(client_index.valid());

  FakeTask server_task, client_task;
  ConnectionGroup group;

  // The server is directly reachable (NAT type 0): a relay request is all it sends.
  server.nat_type = 0;
  auto remote = std::make_unique<PeerInfo>(loopback(), 9);
  remote->peer_id.fill('p');
  auto responder = std::make_unique<UdpConnection>(std::move(remote), &server_task, server);
  UdpConnection* resp = responder.get();
  ASSERT_TRUE(group.add(std::move(responder)));

  uint8_t buf[1600];
  uint32_t from = 0;
  uint16_t resp_port = 0;
  long n = recv_from(index.get(), buf, sizeof buf, &from, &resp_port);
  ASSERT_EQ(n, 68);
  EXPECT_EQ(load_be16(buf), 68);
  EXPECT_EQ(load_be16(buf + 2), 785);
  EXPECT_EQ(load_be32(buf + 4), 0u) << "first queued message";
  EXPECT_EQ(std::memcmp(buf + 8, own.data(), 20), 0);
  EXPECT_EQ(buf[28], 'p');
  EXPECT_EQ(std::memcmp(buf + 48, server_task.hash.data(), 20), 0);
  // The index server's answer settles the queued request and reaches the task; the same bytes
  // from any other socket are ignored.
  uint8_t answer[32] = {};
  store_be16(answer, 32);
  store_be16(answer + 2, 785);
  Socket stranger = Socket::udp();
  ASSERT_EQ(send_to(stranger.get(), answer, sizeof answer, loopback(), resp_port), 32);
  sleep_ms(200);
  EXPECT_TRUE(server_task.index_types.empty());
  EXPECT_EQ(resp->queued_index_messages(), 1u);
  ASSERT_EQ(send_to(index.get(), answer, sizeof answer, loopback(), resp_port), 32);
  ASSERT_TRUE(server_task.wait([&] { return server_task.index_types.size() == 1; }));
  EXPECT_EQ(server_task.index_types[0], 785);
  EXPECT_EQ(resp->queued_index_messages(), 0u);

  // The introduced peer behind a full-cone NAT opens the session to the port it learnt.
  auto peer = std::make_unique<PeerInfo>(loopback(), resp_port);
  peer->nat_type = 1;
  client.nat_type = 1;
  auto opener = std::make_unique<UdpConnection>(std::move(peer), &client_task, client);
  UdpConnection* open = opener.get();
  ASSERT_TRUE(group.add(std::move(opener)));

  ASSERT_TRUE(client_task.wait([&] { return client_task.handshakes.size() == 1; }));
  ASSERT_TRUE(server_task.wait([&] { return server_task.handshakes.size() == 1; }));
  EXPECT_EQ(open->state(), Connection::kBoth);
  EXPECT_EQ(resp->state(), Connection::kBoth);
  EXPECT_TRUE(server_task.handshakes[0].speaks_wexa());
  EXPECT_EQ(client_task.handshakes[0].task_hash, server_task.hash);

  std::vector<Bytes> up = {message(msg::kInterested, 0, 1), message(msg::kRequest, 12, 2),
                           message(msg::kPiece, 8 + 12000, 3)};
  std::vector<Bytes> down = {message(msg::kBitfield, 30, 4), message(msg::kUnchoke, 0, 5),
                             message(msg::kPiece, 8 + 16384, 6)};
  for (const Bytes& m : up) ASSERT_EQ(open->send(m.data(), m.size()), long(m.size()));
  for (const Bytes& m : down) ASSERT_EQ(resp->send(m.data(), m.size()), long(m.size()));
  ASSERT_TRUE(server_task.wait([&] { return server_task.messages.size() == up.size(); }));
  ASSERT_TRUE(client_task.wait([&] { return client_task.messages.size() == down.size(); }));
  EXPECT_EQ(server_task.messages, up);
  EXPECT_EQ(client_task.messages, down);
  // The client's open went to the peer alone: nothing reached either index server from it.
  EXPECT_LT(recv_from(client_index.get(), buf, sizeof buf, nullptr, nullptr), 0);
  EXPECT_EQ(open->queued_index_messages(), 0u);
}

// A peer that the index server introduced for a UDP session waits for our open: it goes
// out as soon as the group starts the connection, whatever the NAT types would otherwise
// call for (the introduction names no NAT type; by the table this pair would relay or fail).
TEST(UdpConnection, IntroducedPeerGetsTheOpenAtOnce) {
  ProcessState server;
  Socket index = fake_index_socket(server, 200);
  ASSERT_TRUE(index.valid());

  FakeTask task;
  ConnectionGroup group;
  for (uint8_t own : {0, 1, 3, 6}) {
    SCOPED_TRACE(int(own));
    server.nat_type = own;
    Socket remote = Socket::udp();
    ASSERT_EQ(bind_ipv4(remote.get(), loopback(), 0), NetError::kOk);
    uint16_t remote_port = 0;
    ASSERT_TRUE(local_endpoint(remote.get(), nullptr, &remote_port));
    set_recv_timeout(remote.get(), 30000);

    auto peer = std::make_unique<PeerInfo>(loopback(), remote_port);
    peer->udp_introduced = true;
    ASSERT_TRUE(group.add(std::make_unique<UdpConnection>(std::move(peer), &task, server)));
    uint8_t buf[1600];
    long n = recv_from(remote.get(), buf, sizeof buf, nullptr, nullptr);
    ASSERT_EQ(n, long(kUdpHeaderSize));
    UdpHeader h;
    ASSERT_TRUE(parse_udp_header(buf, static_cast<size_t>(n), &h));
    EXPECT_EQ(h.flags, udpflag::kOpen);
    EXPECT_EQ(h.seq, 0u);
    EXPECT_LT(recv_from(index.get(), buf, sizeof buf, nullptr, nullptr), 0) << "no relay request";
  }
}

// The socket's buffer holds megabytes: a reader that comes late finds far more in-order data
// waiting than its message buffer takes in one go. It reads what fits, hands the messages on
// and finds the rest at the next wait; nothing is refused and the link stays up.
TEST(UdpConnection, LateReaderTakesABacklogLargerThanItsBuffer) {
  ProcessState server;
  Socket index = fake_index_socket(server, 200);
  ASSERT_TRUE(index.valid());
  Socket remote = Socket::udp();
  ASSERT_EQ(bind_ipv4(remote.get(), loopback(), 0), NetError::kOk);
  uint16_t remote_port = 0;
  ASSERT_TRUE(local_endpoint(remote.get(), nullptr, &remote_port));
  set_recv_timeout(remote.get(), 30000);

  FakeTask task;
  auto peer = std::make_unique<PeerInfo>(loopback(), remote_port);
  peer->udp_introduced = true;
  peer->peer_id.fill('r');
  UdpConnection c(std::move(peer), &task, server);
  set_nonblocking(c.socket());
  ASSERT_TRUE(c.connect());
  uint16_t port = 0;
  ASSERT_TRUE(local_endpoint(c.socket(), nullptr, &port));
  uint8_t buf[1600];
  ASSERT_EQ(recv_from(remote.get(), buf, sizeof buf, nullptr, nullptr), long(kUdpHeaderSize)) << "our open";
  // Our answer (its offset 0; the stream starts at 1), then our handshake and 1.3 MB of
  // messages, all sent before the connection reads anything.
  auto answer = encode_udp_datagram(0, 0, udpflag::kOpen | udpflag::kAck);
  ASSERT_EQ(send_to(remote.get(), answer.data(), answer.size(), loopback(), port), long(answer.size()));
  ASSERT_TRUE(c.on_readable(tick_count()));
  PeerId pid;
  pid.fill('r');
  const auto hs = encode_handshake(PeerKind::kNetwork, task.hash, pid);
  Bytes stream(hs.begin(), hs.end());
  std::vector<Bytes> sent;
  for (uint8_t i = 0; i < 20; ++i) {
    sent.push_back(message(msg::kPiece, 8 + 65536, i));
    stream.insert(stream.end(), sent.back().begin(), sent.back().end());
  }
  for (size_t at = 0; at < stream.size(); at += kUdpMaxPayload) {
    const size_t k = std::min(kUdpMaxPayload, stream.size() - at);
    auto d = encode_udp_datagram(static_cast<uint32_t>(1 + at), 0, udpflag::kData, stream.data() + at, k);
    ASSERT_EQ(send_to(remote.get(), d.data(), d.size(), loopback(), port), long(d.size()));
  }
  // Loopback delivers at once unless the receive buffer is full; the system's ceiling may
  // keep it below the backlog, and then this machine cannot show the fault.
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  ASSERT_EQ(getsockopt(c.socket(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  if (static_cast<size_t>(rcvbuf) < 3 * stream.size()) GTEST_SKIP() << "receive buffer " << rcvbuf << " bytes";
  for (int pass = 0; pass < 100 && task.messages.size() < sent.size(); ++pass)
    ASSERT_TRUE(c.on_readable(tick_count())) << "pass " << pass;
  EXPECT_EQ(task.messages, sent);
  EXPECT_FALSE(c.closed());
  c.close();
}

TEST(UdpConnection, NatTypesThatCannotMeetFail) {
  FakeTask task;
  ProcessState server;
  server.nat_type = 3;
  auto peer = std::make_unique<PeerInfo>(loopback(), 9);
  peer->nat_type = 4;  // port-restricted to symmetric: no way
  UdpConnection c(std::move(peer), &task, server);
  EXPECT_FALSE(c.connect());
}

}  // namespace
}  // namespace wexa
