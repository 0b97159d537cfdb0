// Host facts and the IPv4 socket layer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/net.h"
#include "platform/sysinfo.h"
#include "tests/support/loopback.h"

namespace wexa {
namespace {

using test::loopback;

TEST(SysInfo, HostAndProgramFacts) {
  OsVersion v = os_version();
  EXPECT_GT(v.major, 0);
  // rfind at position 0 checks that the text starts with "Linux ".
  EXPECT_EQ(v.text.rfind("Linux ", 0), 0u) << v.text;

  std::string exe = module_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_NE(exe.find("platform_tests"), std::string::npos) << exe;

  unsetenv("WEXA_HOME");
  // Without WEXA_HOME, the program folder is the executable's folder, including its trailing
  // slash.
  EXPECT_EQ(program_folder(), exe.substr(0, exe.rfind('/') + 1));
  setenv("WEXA_HOME", "/srv/wexa", 1);
  // WEXA_HOME is used as given, with a slash added only when it is missing.
  EXPECT_EQ(program_folder(), "/srv/wexa/");
  setenv("WEXA_HOME", "/srv/wexa/", 1);
  EXPECT_EQ(program_folder(), "/srv/wexa/");
  unsetenv("WEXA_HOME");

  EXPECT_FALSE(code_page_name().empty());
  auto addrs = interface_ipv4_addresses();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), loopback()), addrs.end());

  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  // Checked against the old limits: at least the old soft limit, and equal to the hard limit when
  // that is finite.
  uint64_t raised = raise_open_file_limit();
  EXPECT_GE(raised, static_cast<uint64_t>(before.rlim_cur));
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raised, static_cast<uint64_t>(before.rlim_max));
  }
}

TEST(Net, StreamErrorsAndClose) {
  Socket listener = Socket::tcp();
  // Port 0 asks the system for a free port, which local_endpoint reads back.
  ASSERT_EQ(bind_ipv4(listener.get(), loopback(), 0), NetError::kOk);
  ASSERT_EQ(listen_socket(listener.get(), 4), NetError::kOk);
  uint16_t port = 0;
  ASSERT_TRUE(local_endpoint(listener.get(), nullptr, &port));

  Socket taken = Socket::tcp();
  // A second bind to the listening port returns kAddrInUse.
  EXPECT_EQ(bind_ipv4(taken.get(), loopback(), port), NetError::kAddrInUse);

  Socket client = Socket::tcp();
  ASSERT_EQ(connect_ipv4(client.get(), loopback(), port), NetError::kOk);
  uint32_t peer_addr = 0;
  uint16_t peer_port = 0;
  // accept fills in the peer's address and port; the port must equal the client's local port.
  Socket server(accept_socket(listener.get(), &peer_addr, &peer_port));
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(peer_addr, loopback());
  uint16_t client_port = 0;
  local_endpoint(client.get(), nullptr, &client_port);
  EXPECT_EQ(peer_port, client_port);

  // Nothing to read: a timed receive fails as timed out, a non-blocking one would block.
  char buf[16];
  // Either kWouldBlock or kTimedOut is accepted as the error after a timed receive gives up.
  ASSERT_TRUE(set_recv_timeout(server.get(), 30));
  EXPECT_EQ(recv_bytes(server.get(), buf, sizeof buf), -1);
  NetError timed = last_net_error();
  EXPECT_TRUE(timed == NetError::kWouldBlock || timed == NetError::kTimedOut);
  EXPECT_FALSE(wait_readable(server.get(), 20));

  client.close();
  EXPECT_TRUE(wait_readable(server.get(), 1000));
  // recv returning 0 means the peer closed in an orderly way.
  EXPECT_EQ(recv_bytes(server.get(), buf, sizeof buf), 0);  // orderly close
  // Sending to a peer that has gone fails instead of raising SIGPIPE.
  long r = 0;
  // Sends to the closed peer may succeed at first, so up to ten are tried until the peer's reset
  // makes one fail.
  for (int i = 0; i < 10 && r >= 0; ++i) r = send_bytes(server.get(), "x", 1);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(last_net_error(), NetError::kReset);

  Socket refused = Socket::tcp();
  // Connect succeeds while the listener is open even though nothing accepts, since the backlog
  // holds the connection.
  EXPECT_EQ(connect_ipv4(refused.get(), loopback(), port), NetError::kOk);  // still listening
  listener.close();
  Socket none = Socket::tcp();
  // Once the listener is closed the connection is refused, which is reported as kReset.
  EXPECT_EQ(connect_ipv4(none.get(), loopback(), port), NetError::kReset);
}

TEST(Net, Datagrams) {
  Socket a = Socket::udp(), b = Socket::udp();
  ASSERT_EQ(bind_ipv4(a.get(), loopback(), 0), NetError::kOk);
  ASSERT_EQ(bind_ipv4(b.get(), loopback(), 0), NetError::kOk);
  uint16_t a_port = 0, b_port = 0;
  local_endpoint(a.get(), nullptr, &a_port);
  local_endpoint(b.get(), nullptr, &b_port);
  // send_to returns the number of bytes sent.
  ASSERT_EQ(send_to(b.get(), "ping", 4, loopback(), a_port), 4);
  char buf[16];
  uint32_t from = 0;
  uint16_t from_port = 0;
  ASSERT_TRUE(wait_readable(a.get(), 1000));
  // recv_from reports the sender's address and port, which must be b's.
  EXPECT_EQ(recv_from(a.get(), buf, sizeof buf, &from, &from_port), 4);
  EXPECT_EQ(from, loopback());
  EXPECT_EQ(from_port, b_port);
  ASSERT_TRUE(set_nonblocking(a.get()));
  // After set_nonblocking, a receive with nothing queued fails at once with kWouldBlock.
  EXPECT_EQ(recv_from(a.get(), buf, sizeof buf, nullptr, nullptr), -1);
  EXPECT_EQ(last_net_error(), NetError::kWouldBlock);
}

// Reads what the system reports for a socket's buffer.
int buffer_size(const Socket& s, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  // The getsockopt result is not checked; v stays 0 if the call fails.
  getsockopt(static_cast<int>(s.get()), SOL_SOCKET, option, &v, &len);
  return v;
}

// Returns the third of the three numbers in a tcp_rmem or tcp_wmem file. A missing file or
// malformed text gives 0, which skips the matching TCP check.
int autotune_limit(const char* path) {
  int low = 0, initial = 0, high = 0;
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%d %d %d", &low, &initial, &high) != 3) high = 0;
  std::fclose(f);
  return high;
}

// A floor raises a small buffer and never lowers a larger one; a TCP socket whose autotuning
// reaches the floor keeps the system's size untouched (a set size would switch autotuning off).
TEST(Net, BufferFloors) {
  Socket u = Socket::udp();
  const int udp_default = buffer_size(u, SO_RCVBUF);
  ASSERT_TRUE(ensure_recv_buffer(u.get(), 4096));
  // A floor of 4096 is below the default, so the buffer is left unchanged.
  EXPECT_EQ(buffer_size(u, SO_RCVBUF), udp_default);
  ASSERT_TRUE(ensure_recv_buffer(u.get(), udp_default + 65536));
  // GE rather than EQ, because Linux reports double the SO_RCVBUF value that was set.
  EXPECT_GE(buffer_size(u, SO_RCVBUF), udp_default + 65536);
  ASSERT_TRUE(ensure_send_buffer(u.get(), buffer_size(u, SO_SNDBUF) + 65536));

  Socket t = Socket::tcp();
  const int rcv = buffer_size(t, SO_RCVBUF), snd = buffer_size(t, SO_SNDBUF);
  const int floor = 163840;
  ASSERT_TRUE(ensure_recv_buffer(t.get(), floor));
  ASSERT_TRUE(ensure_send_buffer(t.get(), floor));
  // The size must stay untouched only when autotuning can reach the floor on its own.
  if (autotune_limit("/proc/sys/net/ipv4/tcp_rmem") >= floor) {
    EXPECT_EQ(buffer_size(t, SO_RCVBUF), rcv);
  }
  if (autotune_limit("/proc/sys/net/ipv4/tcp_wmem") >= floor) {
    EXPECT_EQ(buffer_size(t, SO_SNDBUF), snd);
  }
}

}  // namespace
}  // namespace wexa
