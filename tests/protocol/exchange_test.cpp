// The client helper against a small scripted server on loopback (ephemeral port).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/net.h"
#include "platform/ticks.h"
#include "protocol/exchange.h"
#include "protocol/replies.h"
#include "protocol/requests.h"
#include "tests/support/wire_bytes.h"
#include "tests/support/loopback.h"

namespace wexa::control {
namespace {

using namespace test;

// Time-out for exchanges that must succeed: generous, so a loaded machine never fails them.
constexpr uint32_t kPatient = 30'000;

// Accepts one connection and hands it to `script`, on its own thread.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(SocketHandle)> script) {
    listener_ = Socket::tcp();
    EXPECT_EQ(bind_ipv4(listener_.get(), loopback(), 0), NetError::kOk);
    EXPECT_EQ(listen_socket(listener_.get(), 1), NetError::kOk);
    local_endpoint(listener_.get(), nullptr, &port_);
    thread_ = std::thread([this, script] {
      if (!wait_readable(listener_.get(), 30000)) return;
      Socket c(accept_socket(listener_.get(), nullptr, nullptr));
      if (c.valid()) script(c.get());
    });
  }
  ~ScriptedServer() { thread_.join(); }
  uint16_t port() const { return port_; }

 private:
  Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One read, as the server's control loop does it.
std::vector<uint8_t> read_request(SocketHandle s) {
  std::vector<uint8_t> buf(kMaxRequestSize);
  if (!wait_readable(s, 30000)) return {};
  long n = recv_bytes(s, buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Holds the connection open until the peer closes it (bounded, in case it never does).
void wait_for_close(SocketHandle s) {
  uint8_t buf[256];
  const uint32_t start = tick_count();
  while (tick_count() - start < 60'000) {
    if (!wait_readable(s, 1000)) continue;
    const long n = recv_bytes(s, buf, sizeof buf);
    if (n == 0 || (n < 0 && last_net_error() != NetError::kWouldBlock)) return;
  }
}

TEST(ControlConnection, ExchangesRequestsAndRepliesInPieces) {
  TaskListEntry entry;
  entry.handle = 7;
  entry.name = "a.rm";
  ReplyBuilder list(cmd::kListTasks, kTaskListBuffer);
  for (int i = 0; i < 3000; ++i) list.add(entry);  // about 290 KB
  const std::vector<uint8_t> big_reply = list.finish();

  std::vector<uint8_t> seen1, seen2;
  ScriptedServer server([&](SocketHandle s) {
    seen1 = read_request(s);
    // The reply in three pieces with pauses: the client must assemble it.
    const std::vector<uint8_t> status = encode_status_reply(cmd::kSetFlags, kStatusOk);
    send_all(s, {status.begin(), status.begin() + 3});
    sleep_ms(30);
    send_all(s, {status.begin() + 3, status.end()});
    seen2 = read_request(s);
    send_all(s, {big_reply.begin(), big_reply.begin() + 100000});
    sleep_ms(30);
    send_all(s, {big_reply.begin() + 100000, big_reply.end()});
  });

  ControlConnection c;
  ASSERT_EQ(c.connect(server.port(), kPatient), ExchangeError::kOk);
  const auto req1 = encode_request(SetFlagsRequest{kFlagKeycode, kFlagKeycode, 4, ""});
  std::vector<uint8_t> reply;
  ASSERT_EQ(c.exchange(req1.value, &reply, kPatient), ExchangeError::kOk);
  EXPECT_EQ(decode_status_reply(reply, cmd::kSetFlags).value.status, kStatusOk);

  const auto req2 = encode_request(ListTasksRequest{""});
  EXPECT_EQ(c.call(WithdrawRequest{"/m\0x"s}, &reply), ExchangeError::kBadRequest);  // nothing sent
  EXPECT_TRUE(c.connected());
  ASSERT_EQ(c.call(ListTasksRequest{""}, &reply, kPatient), ExchangeError::kOk);
  auto entries = decode_task_list(reply);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries.value.size(), 3000u);
  EXPECT_TRUE(c.connected());
  c.close();

  EXPECT_EQ(seen1, req1.value);  // each request arrived whole in one read
  EXPECT_EQ(seen2, req2.value);
}

TEST(ControlConnection, FailuresCloseTheConnection) {
  // The time-out for the cases that end on an event: so long that a call returning well before it
  // returned because of the event, however slow the machine.
  constexpr uint32_t kEventTimeout = 60'000;
  struct Case {
    const char* name;
    std::function<void(SocketHandle)> script;
    uint32_t timeout_ms;
    size_t max_reply;
    ExchangeError expected;
  };
  const Case cases[] = {
      {"closed without a reply (unknown code)", [](SocketHandle s) { read_request(s); }, kEventTimeout,
       kMaxReplySize, ExchangeError::kClosed},
      {"closed in the middle of a reply",
       [](SocketHandle s) {
         read_request(s);
         send_all(s, wire("\0\0\0\x40" "\0\0\x04\x0A" "abc"s));
       },
       kEventTimeout, kMaxReplySize, ExchangeError::kClosed},
      {"no reply in time",
       [](SocketHandle s) {
         read_request(s);
         send_all(s, wire("\0\0\0\x09"s));  // a header cut short, then silence
         wait_for_close(s);                    // until the client gives up: never a close first
       },
       200, kMaxReplySize, ExchangeError::kTimedOut},
      {"length below the header",
       [](SocketHandle s) {
         read_request(s);
         send_all(s, wire("\0\0\0\x07" "\0\0\x04\x0D"s));
       },
       kEventTimeout, kMaxReplySize, ExchangeError::kBadReply},
      {"reply above the caller's limit",
       [](SocketHandle s) {
         read_request(s);
         send_all(s, wire("\x7F\0\0\0" "\0\0\x04\x0A"s));
       },
       kEventTimeout, 1'048'576, ExchangeError::kReplyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ControlConnection conn;
    ASSERT_EQ(conn.connect(server.port(), kPatient), ExchangeError::kOk);
    std::vector<uint8_t> reply;
    const uint32_t start = tick_count();
    EXPECT_EQ(conn.exchange(encode_request(ServerInfoRequest{}).value, &reply, c.timeout_ms, c.max_reply),
              c.expected);
    if (c.expected != ExchangeError::kTimedOut) {
      EXPECT_LT(tick_count() - start, kEventTimeout / 2) << "returned on its time-out, not on the event";
    }
    EXPECT_FALSE(conn.connected());
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(conn.exchange(encode_request(ServerInfoRequest{}).value, &reply), ExchangeError::kNotConnected);
  }
}

TEST(ControlConnection, ListIntoAFixedBufferIsReadToItsEnd) {
  std::vector<uint8_t> data(300'000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> reply = Writer(cmd::kListTasks).bytes(data.data(), data.size()).finish();
  ScriptedServer server([&](SocketHandle s) {
    read_request(s);
    send_all(s, reply);  // larger than the buffer below
    read_request(s);
    send_all(s, reply);  // into a buffer that holds it all
    read_request(s);
    send_all(s, wire("\0\0\0\x07" "\0\0\x04\x0A"s));
  });
  ControlConnection c;
  ASSERT_EQ(c.connect(server.port(), kPatient), ExchangeError::kOk);
  const auto req = encode_request(ListTasksRequest{""});

  std::vector<uint8_t> storage(1000, 0xEE);
  ControlConnection::ListExtent ext;
  ASSERT_EQ(c.exchange_into(req.value, std::span(storage).first(900), &ext, kPatient), ExchangeError::kOk);
  EXPECT_EQ(ext.data_length, data.size());
  EXPECT_EQ(ext.stored, 900u);
  EXPECT_TRUE(ext.cut());
  EXPECT_TRUE(std::equal(storage.begin(), storage.begin() + 900, data.begin()));
  EXPECT_EQ(storage[900], 0xEE);  // nothing past the buffer

  std::vector<uint8_t> all(400'000);
  ASSERT_EQ(c.exchange_into(req.value, all, &ext, kPatient), ExchangeError::kOk);  // still in step
  EXPECT_FALSE(ext.cut());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin()));

  EXPECT_EQ(c.exchange_into(req.value, all, &ext, kPatient), ExchangeError::kBadReply);
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(ext.stored, 0u);
}

TEST(ControlConnection, ConnectFailsWhenNothingListens) {
  uint16_t port = 0;
  {
    Socket s = Socket::tcp();
    ASSERT_EQ(bind_ipv4(s.get(), loopback(), 0), NetError::kOk);
    local_endpoint(s.get(), nullptr, &port);
  }  // closed: the port is free and nothing listens on it
  ControlConnection c;
  EXPECT_EQ(c.connect(port, 1000), ExchangeError::kConnectFailed);
  EXPECT_FALSE(c.connected());
}

}  // namespace
}  // namespace wexa::control
