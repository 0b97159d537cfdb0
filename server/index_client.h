// The index-server client: one UDP socket and one receive thread that log this server in to
// the network's index server, keep the log-in alive, carry the tasks' messages there and
// their answers back, and act on introductions to other peers.
//
// Datagrams are taken as index-server messages only when they come from the current
// index-server address and port, and answers only when they settle a request still pending
// (type, sequence and task); introductions are acted on at a bounded rate. Datagrams of UDP
// peer sessions are told apart by their 32-bit length field.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/settings.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace wexa {

class IndexSession;
class PeerHandler;
class SocketWaiter;

// What the client needs of the publishing engine. Every call comes from the client's
// receive thread (reannounce() from a thread of its own), never with the client's lock held,
// so the engine may take its task-table lock and queue messages from inside them.
class IndexEngine {
 public:
  virtual ~IndexEngine() = default;
  // An answer of type 772-776 for the task whose hash stands at bytes 8-27 of msg. The
  // client has checked the type's minimum length (29 bytes); a 774 list may follow.
  virtual void index_answer(uint16_t type, const uint8_t* msg, size_t n) = 0;
  // An introduction: true when a task with this hash exists and has no connection to this
  // peer yet (the client then acts on the introduction's mode).
  virtual bool wants_peer(const TaskHash& task, const PeerId& peer) = 0;
  // Opens a connection to the introduced peer for the task: TCP (connection type 10), or a
  // UDP peer session (type 0) with its transport flag set, i.e. it sends its open datagram
  // at once instead of asking for an introduction itself.
  virtual void connect_peer(const TaskHash& task, const PeerId& peer, uint32_t addr_net,
                            uint16_t port, bool udp) = 0;
  // Every task announces itself again (offers 772, or 774 for unfinished fetches).
  virtual void reannounce() = 0;
  // Where the first handshake of a UDP peer session opened towards the client's socket
  // goes (the engine's incoming-handshake routing). Null: such sessions are not accepted.
  virtual PeerHandler* session_handler() { return nullptr; }
};

class IndexClient {
 public:
  static constexpr uint32_t kResendMs = 4000;
  static constexpr uint32_t kKeepAliveMs = 40000;
  static constexpr uint32_t kResolveMs = 180000;
  static constexpr uint32_t kReceiveTimeoutMs = 1000;
  // Datagrams the receive thread takes, and sends or resends, per pass at most.
  static constexpr int kDatagramsPerPass = 64;
  static constexpr size_t kSendsPerPass = 32;
  // Task messages queued or awaiting an answer; more are refused (with a line on stdout).
  static constexpr size_t kMaxMessages = 4096;
  // UDP peer sessions that peers may hold open towards this socket at once, and how many of
  // them may wait for their peer's first acknowledgement (a new open pushes out the oldest
  // of those, so spoofed opens cannot fill the table).
  static constexpr size_t kMaxSessions = 64;
  static constexpr size_t kMaxUnconfirmedSessions = 16;
  // Introductions acted on: a burst of this many, then one every kIntroductionMs. Each one
  // makes this server contact an address the datagram names.
  static constexpr uint32_t kIntroductionBurst = 8;
  static constexpr uint32_t kIntroductionMs = 250;

  // Replaceable for tests: the NAT-type test run again after a log-in with a blocked type,
  // the host-name resolution of the re-resolution timer, and the sending of a datagram (the
  // fuzzer must not send to addresses its input names).
  struct Hooks {
    std::function<uint8_t()> nat_retest;
    std::function<bool(const std::string&, uint32_t*)> resolve;
    std::function<void(const uint8_t*, size_t, uint32_t addr_net, uint16_t port)> send;
    // The message counter's first value; random by default, so that a forger who sees none
    // of our traffic cannot name a pending request's sequence.
    std::function<uint32_t()> first_counter;
  };

  explicit IndexClient(IndexEngine* engine, Hooks hooks = {});
  ~IndexClient();
  IndexClient(const IndexClient&) = delete;
  IndexClient& operator=(const IndexClient&) = delete;

  // Creates the socket (1000 ms receive time-out) and sends the log-in to addr:port. host is
  // the name re-resolved every 180 s without answers (empty: never); port is where a
  // re-resolution goes back to. False when the socket cannot be made.
  bool open(uint32_t addr_net, uint16_t port, std::string host, uint32_t now);
  // Starts the receive thread (it ends when the process's running flag drops or stop()).
  void start_thread();
  // Sends the log-out 3 times 30 ms apart and waits at most 1000 ms for the thread.
  void stop();

  // A task's message (772-775, 48 bytes): stamped with the counter, queued, sent once logged
  // in and repeated until answered. Takes ownership. False when refused (not a server's
  // message with a length field that is its size, too long, or the bound reached).
  bool queue(std::vector<uint8_t> msg);

  // One received datagram and one timer pass: what the receive thread does, public so tests
  // drive them with their own tick counts.
  void on_datagram(const uint8_t* p, size_t n, uint32_t from_addr, uint16_t from_port,
                   uint32_t now);
  void on_timers(uint32_t now);

  bool logged_in() const { return logged_in_.load(); }
  uint32_t external_addr() const { return ext_addr_.load(); }
  uint16_t external_port() const { return ext_port_.load(); }
  uint32_t destination_addr() const { return dest_addr_.load(); }
  uint16_t destination_port() const { return dest_port_.load(); }
  uint16_t local_port() const;
  size_t queued() const;
  size_t pending() const;
  size_t sessions() const { return sessions_.size(); }  // receive thread (or tests) only

 private:
  struct Pending {
    std::vector<uint8_t> msg;
    uint32_t seq = 0;
    uint16_t type = 0;
    uint32_t sent_at = 0;
  };

  void receive_loop();
  // Both take the client lock themselves.
  void send_login(uint32_t now);
  void send_keep_alive(uint32_t now);
  // The caller holds the lock.
  void transmit(const std::vector<uint8_t>& msg);
  void send_datagram(const uint8_t* p, size_t n, uint32_t addr, uint16_t port);
  // Type and sequence are read from the message's header.
  void add_pending(std::vector<uint8_t> msg, uint32_t now, bool single);

  void on_session_datagram(const uint8_t* p, size_t n, uint32_t from_addr, uint16_t from_port,
                           uint32_t now);
  // Makes room for a new session; false when every place is held by a confirmed one.
  bool room_for_session();
  void session_timers(uint32_t now);
  void close_sessions();
  void on_login_answer(const uint8_t* p, size_t n, uint32_t now);
  // An answer is believed only when it settles a pending request of its type and sequence
  // (a task answer also names the request's task); that request then leaves the list.
  bool take_pending(uint16_t type, uint32_t seq, const uint8_t* p, size_t n, uint32_t now);
  bool take_introduction_token(uint32_t now);
  void on_introduction(const uint8_t* p, size_t n, uint32_t now);
  void start_reannounce();
  void set_destination(uint32_t addr, uint16_t port);

  IndexEngine* engine_;
  Hooks hooks_;
  Socket sock_;
  std::string host_;
  uint16_t configured_port_ = 0;

  mutable CriticalSection cs_;  // counter, queue, pending list, timer stamps
  uint32_t counter_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  std::deque<Pending> pending_;
  bool refusing_ = false;  // a refusal was reported; quiet until the queue has room again
  uint32_t last_answer_ = 0;
  uint32_t last_keep_alive_ = 0;  // the last keep-alive or retransmission
  uint32_t last_resolve_ = 0;
  uint32_t intro_tokens_ = kIntroductionBurst;
  uint32_t intro_refill_ = 0;
  bool intro_refusing_ = false;  // reported; quiet until one is taken again

  std::atomic<bool> logged_in_{false};
  std::atomic<uint32_t> ext_addr_{0};
  std::atomic<uint16_t> ext_port_{0};
  std::atomic<uint32_t> dest_addr_{0};
  std::atomic<uint16_t> dest_port_{0};

  // Peer sessions by the peer's address and port; only the receive thread touches them.
  std::map<uint64_t, std::unique_ptr<IndexSession>> sessions_;

  // The receive thread waits on the socket here; queue() and stop() wake it.
  std::unique_ptr<SocketWaiter> waiter_;
  std::atomic<bool> stop_{false};
  Event exited_{true, false};
  std::thread thread_;
  std::thread reannounce_;
};

// ---- the process's client, as the service host and the engine reach it ----

// The engine registers itself before the client starts; without one, answers and
// introductions are dropped.
void index_client_set_engine(IndexEngine* engine);

// Creates the client's UDP socket (1000 ms receive time-out), sends the log-in message to
// process().index_addr:index_port and starts the receive thread. 0 on success.
int index_client_start();
// Process exit: the log-out, then the thread's end.
void index_client_stop();

// For tasks: queue a 48-byte message (see IndexClient::queue). False when refused or when
// the client has not started.
bool index_client_queue(std::vector<uint8_t> msg);
// The logged-in flag (server information reply).
bool index_client_logged_in();
// The local port of the client's UDP socket (peers' UDP sessions arrive there); 0 when not running.
uint16_t index_client_udp_port();

}  // namespace wexa
