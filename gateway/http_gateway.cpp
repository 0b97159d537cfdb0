#include "gateway/http_gateway.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/accept_pause.h"
#include "common/log.h"
#include "common/process_state.h"
#include "content/piece_store.h"
#include "gateway/http_request.h"
#include "gateway/send_pacer.h"
#include "platform/sync.h"
#include "platform/ticks.h"
#include "platform/waiter.h"

namespace wexa {

struct HttpSlot {
  SocketHandle socket = kInvalidSocket;
  uint32_t client_addr = 0;   // network order
  bool listener = false;
  int64_t position = -1;      // next byte to stream; -1: no stream
  int64_t end = 0;            // one past the last byte to stream
  GatewayTask* task = nullptr;
  uint32_t quiet_since = 0;   // tick of the accept, the last request or the stream's end
};

// Everything one worker uses. A stop that gives up waiting for a stuck worker leaves this
// object to that worker (which only finds, on waking, that it has been abandoned) and the
// table starts its next run with a fresh one, so no worker ever touches a closed socket.
struct GroupRun {
  CriticalSection lock;
  SocketWaiter waiter;  // group slot i is waiter slot i - 1; slot 0 is the wake-up
  std::array<HttpSlot, HttpConnectionGroup::kMaxSlots> slots{};
  std::atomic<size_t> count{1};
  std::atomic<bool> stopping{false};
  bool abandoned = false;   // lock
  bool in_request = false;  // lock: a request is between its task lookup and its answer
  Event exited{false, false};
  SendPacer pacer;           // worker only
  // Accepts rest while the process is out of descriptors (lock); the listener is not watched
  // until the pause is over.
  AcceptPause accept_pause{"HTTP gateway"};
  bool listener_unwatched = false;
  std::array<uint8_t, HttpConnectionGroup::kSendStep> send_buffer{};
  char request[kHttpRequestMax + 1] = {};

  // Caller holds the lock.
  void remove(size_t i) {
    if (i == 0 || i >= count) return;
    waiter.remove(i - 1);
    Socket(slots[i].socket).close();
    const size_t last = count - 1;
    slots[i] = slots[last];
    slots[last] = HttpSlot{};
    count = last;
  }
  void close_all() {
    while (count > 1) remove(count - 1);
  }
};

namespace {

// A player opens several range connections at once; a short queue would drop some of them
// and make each wait a second for its retry.
constexpr int kListenBacklog = 128;

// Sends the whole answer, waiting a little when the socket's buffer is full (a stream may
// have filled it). False when the connection failed or stayed full.
bool send_answer(SocketHandle s, std::string_view text) {
  size_t sent = 0;
  int waits = 0;
  while (sent < text.size()) {
    long k = send_bytes(s, text.data() + sent, text.size() - sent);
    if (k > 0) {
      sent += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && last_net_error() == NetError::kWouldBlock && waits++ < 5 && wait_writable(s, 100)) continue;
    return false;
  }
  return true;
}

// One send step for every streaming slot: at most 16 KiB read at its position and sent.
void send_pass(GroupRun& r) {
  for (size_t i = 1; i < r.count; ++i) {
    HttpSlot& s = r.slots[i];
    if (s.position < 0 || !s.task) continue;
    const auto want = static_cast<uint32_t>(std::min<int64_t>(HttpConnectionGroup::kSendStep, s.end - s.position));
    const int64_t n = s.task->stream_store().stream_read(s.position, r.send_buffer.data(), want);
    if (n <= 0) continue;  // nothing there yet: the stream waits
    int64_t sent = 0;
    bool failed = false;
    while (sent < n) {
      long k = send_bytes(s.socket, r.send_buffer.data() + sent, static_cast<size_t>(n - sent));
      if (k > 0) {
        sent += k;
      } else {
        failed = !(k < 0 && last_net_error() == NetError::kWouldBlock);
        break;
      }
    }
    if (failed) {
      r.remove(i);
      --i;
      continue;
    }
    s.position += sent;
    if (s.position >= s.end) {  // range done: the connection waits for its next request
      s.position = -1;
      s.task = nullptr;
      s.quiet_since = tick_count();
    }
  }
}

// Client slots of one address. Caller holds the lock.
uint32_t address_slots(const GroupRun& r, uint32_t client_addr_net) {
  uint32_t n = 0;
  for (size_t i = 1; i < r.count; ++i)
    if (!r.slots[i].listener && r.slots[i].client_addr == client_addr_net) ++n;
  return n;
}

// Runs a send pass when the pacer says one is due under the limit read now; tells how long the
// worker may wait: until the next pass is due (sockets and the stop event wake it earlier), at
// most a second, so that a new limit takes effect within that time.
// The worker does not poll its sockets more often than it has to: waking every 50 ms cost a
// 5000-stream gateway five times the CPU of everything else it does.
uint32_t pace(GroupRun& r, const GatewayShared& shared) {
  const SendPacer::Turn t =
      r.pacer.turn(tick_count(), shared.settings.http_send_limit.load(std::memory_order_relaxed));
  if (t.send) send_pass(r);
  return t.wait_ms;
}

// Out of descriptors, accept fails at once and a listener that stays watched wakes its worker
// again at once (a core spent on failed accepts, nobody served): the listener stays open but
// rests (common/accept_pause.h). Caller holds the lock; slot i is the listener.
bool pause_accepts(GroupRun& r, size_t i, NetError e) {
  if (!r.accept_pause.failed(e, tick_count())) return false;
  r.waiter.select(i - 1, 0);
  r.listener_unwatched = true;
  return true;
}

// Watches the listener again once its pause is over; how long the worker may wait until then.
uint32_t resume_accepts(GroupRun& r, uint32_t wait_ms) {
  if (!r.listener_unwatched) return wait_ms;
  const uint32_t left = r.accept_pause.remaining(tick_count());
  if (left > 0) return std::min(wait_ms, left);
  for (size_t i = 1; i < r.count; ++i)
    if (r.slots[i].listener) r.waiter.select(i - 1, kNetAccept);
  r.listener_unwatched = false;
  return wait_ms;
}

// A client that holds a connection without asking anything holds a slot (and, spread over
// tables, a worker thread) for nothing: closed after the silence limit. Caller holds the lock.
void close_silent(GroupRun& r, uint32_t limit_ms) {
  const uint32_t now = tick_count();
  for (size_t i = 1; i < r.count; ++i) {
    const HttpSlot& s = r.slots[i];
    if (!s.listener && s.position < 0 && now - s.quiet_since >= limit_ms) r.remove(i--);
  }
}

}  // namespace

void group_worker(std::shared_ptr<GroupRun> run, std::shared_ptr<GatewayShared> shared, HttpConnectionGroup* group) {
  GroupRun& r = *run;
  HttpAnswer answer;
  for (;;) {
    uint32_t wait_ms;
    {
      Lock g(r.lock);
      if (r.abandoned || r.stopping) break;
      wait_ms = resume_accepts(r, pace(r, *shared));
      close_silent(r, shared->silence_ms.load(std::memory_order_relaxed));
      if (group->on_turn_) group->on_turn_();
    }
    const int w = r.waiter.wait(wait_ms);
    if (w == kWaitFailed || w == kWaitWoken || r.stopping) break;
    if (w < 0) continue;

    std::unique_lock<CriticalSection> g(r.lock);
    if (r.abandoned) break;
    for (size_t i = static_cast<size_t>(w) + 1; i < r.count; ++i) {
      const NetworkEvents ev = r.waiter.events(i - 1);
      if (!ev.events) continue;
      HttpSlot& s = r.slots[i];
      if (ev.has(kNetRead)) {
        if (ev.read_error != NetError::kOk) {
          r.remove(i--);
          continue;
        }
        const long n = recv_bytes(s.socket, r.request, kHttpRequestMax);
        if (n < 0 && last_net_error() == NetError::kWouldBlock) continue;
        if (n <= 0) {
          r.remove(i--);
          continue;
        }
        r.request[n] = 0;
        HttpRequestEnv env;
        env.tasks = shared->tasks.load();
        env.send_limit = shared->settings.http_send_limit.load(std::memory_order_relaxed);
        const std::string password = shared->settings.password();
        env.password = password;
        env.client_addr_net = s.client_addr;
        // The lookup takes the engine's lock, whose holder may be stopping this table.
        r.in_request = true;
        g.unlock();
        answer_http_request(env, r.request, static_cast<size_t>(n), &answer);
        g.lock();
        r.in_request = false;
        if (r.abandoned || r.stopping) break;

        const bool sent = answer.kind != HttpAnswerKind::kDrop && send_answer(s.socket, answer.view());
        // Whatever the connection streamed before ends with the new answer.
        s.position = -1;
        s.task = nullptr;
        s.quiet_since = tick_count();
        if (sent && answer.kind == HttpAnswerKind::kServe && answer.stream && answer.start < answer.end) {
          s.task = answer.task;
          s.position = answer.start;
          s.end = answer.end;
        }
        if (!sent || !answer.keep_open || ev.has(kNetClose)) r.remove(i--);
      } else if (ev.has(kNetAccept)) {
        uint32_t addr = 0;
        const SocketHandle c =
            ev.accept_error == NetError::kOk ? accept_socket(s.socket, &addr, nullptr) : kInvalidSocket;
        if (c == kInvalidSocket) {
          const NetError e = ev.accept_error != NetError::kOk ? ev.accept_error : last_net_error();
          // A client that gave up before we took it is no fault of the listener.
          if (e == NetError::kWouldBlock || e == NetError::kReset) continue;
          if (pause_accepts(r, i, e)) continue;
          log_error("HTTP gateway: accept failed; no more connections until a restart");
          r.remove(i--);
          continue;
        }
        r.accept_pause.succeeded();
        if (!group->on_accept_ || !group->on_accept_(c, addr)) Socket(c).close();
      } else if (ev.has(kNetClose)) {
        r.remove(i--);
      }
    }
  }
  r.exited.set();
}

HttpConnectionGroup::HttpConnectionGroup(std::shared_ptr<GatewayShared> shared)
    : shared_(std::move(shared)), run_(std::make_shared<GroupRun>()) {}

HttpConnectionGroup::~HttpConnectionGroup() { stop_worker(); }

int HttpConnectionGroup::start() { return start_worker() ? 0 : 1; }

bool HttpConnectionGroup::start_worker() {
  if (thread_.joinable()) return true;
  run_->pacer.restart(tick_count());
  try {
    thread_ = std::thread(group_worker, run_, shared_, this);
  } catch (const std::system_error&) {  // out of threads (or memory for one)
    return false;
  }
  return true;
}

void HttpConnectionGroup::stop() { stop_worker(); }

void HttpConnectionGroup::stop_worker() {
  std::shared_ptr<GroupRun> run = run_;
  run->stopping = true;
  run->waiter.wake();
  const bool exited = !thread_.joinable() || run->exited.wait(1000);
  {
    Lock g(run->lock);
    run->close_all();
    if (!exited) run->abandoned = true;
  }
  if (thread_.joinable()) {
    if (exited) thread_.join();
    else thread_.detach();  // it holds its own run and leaves as soon as it wakes
  }
  run_ = std::make_shared<GroupRun>();
}

bool HttpConnectionGroup::add_slot(SocketHandle s, uint32_t client_addr_net, uint32_t mask, bool limit_address) {
  GroupRun& r = *run_;
  Lock g(r.lock);
  if (r.count >= kMaxSlots) return false;
  if (limit_address) {
    if (address_slots(r, client_addr_net) >= shared_->per_address.load()) return false;
    set_send_buffer(s, kSendBufferSize);
  }
  if (r.waiter.add(s, mask) < 0) return false;
  HttpSlot& slot = r.slots[r.count];
  slot = HttpSlot{};
  slot.socket = s;
  slot.client_addr = client_addr_net;
  slot.listener = (mask & kNetAccept) != 0;
  slot.quiet_since = tick_count();
  ++r.count;
  return true;
}

bool HttpConnectionGroup::add_connection(SocketHandle s, uint32_t client_addr_net) {
  return add_slot(s, client_addr_net, kNetRead | kNetClose, true);
}

namespace {

// The client slot silent longest that is not streaming, and for how long; 0 when none.
// Caller holds the lock.
size_t quietest_slot(const GroupRun& r, uint32_t* age) {
  const uint32_t now = tick_count();
  size_t best = 0;
  *age = 0;
  for (size_t i = 1; i < r.count; ++i) {
    const HttpSlot& s = r.slots[i];
    if (s.listener || s.position >= 0) continue;
    const uint32_t a = now - s.quiet_since;
    if (best == 0 || a > *age) {
      best = i;
      *age = a;
    }
  }
  return best;
}

}  // namespace

// A table whose worker is answering a request (its lock let go meanwhile) keeps its slots
// where they are: the worker goes on with the slot it answers once it has the lock again.
uint32_t HttpConnectionGroup::quietest_ms() {
  GroupRun& r = *run_;
  Lock g(r.lock);
  uint32_t age = 0;
  if (!r.in_request) quietest_slot(r, &age);
  return age;
}

bool HttpConnectionGroup::replace_quietest(SocketHandle s, uint32_t client_addr_net, uint32_t min_ms) {
  GroupRun& r = *run_;
  Lock g(r.lock);
  if (r.in_request) return false;
  if (address_slots(r, client_addr_net) >= shared_->per_address.load()) return false;
  uint32_t age = 0;
  const size_t victim = quietest_slot(r, &age);
  if (victim == 0 || age < min_ms) return false;
  r.remove(victim);
  return add_slot(s, client_addr_net, kNetRead | kNetClose, true);
}

bool HttpConnectionGroup::slots_stream(const GatewayTask* task) {
  GroupRun& r = *run_;
  Lock g(r.lock);
  if (r.in_request) return true;
  // Each slot says whether it is a listener: the gateway's listener may have left slot 1
  // (after a failed accept) and a client taken its place.
  for (size_t i = 1; i < r.count; ++i)
    if (!r.slots[i].listener && r.slots[i].task == task) return true;
  return false;
}

bool HttpConnectionGroup::has_task(const GatewayTask* task) { return task && slots_stream(task); }

size_t HttpConnectionGroup::count() const { return run_->count; }

size_t HttpConnectionGroup::client_count() {
  GroupRun& r = *run_;
  Lock g(r.lock);
  size_t n = 0;
  for (size_t i = 1; i < r.count; ++i)
    if (!r.slots[i].listener) ++n;
  return n;
}

// --- the gateway ---

HttpGateway::HttpGateway(Settings& settings) : HttpConnectionGroup(std::make_shared<GatewayShared>(settings)) {
  on_accept_ = [this](SocketHandle s, uint32_t addr) { return HttpGateway::add_connection(s, addr); };
  on_turn_ = [this] { tend(); };
}

HttpGateway::~HttpGateway() { stop(); }

int HttpGateway::start() {
  std::lock_guard<std::mutex> l(life_);
  if (thread_.joinable()) return 0;
  Socket listener = Socket::tcp();
  if (!listener.valid()) return 2;
  set_reuse_addr(listener.get());
  if (bind_ipv4(listener.get(), 0, port_) != NetError::kOk || listen_socket(listener.get(), kListenBacklog) != NetError::kOk)
    return 2;
  uint16_t bound = 0;
  if (port_ == 0 && local_endpoint(listener.get(), nullptr, &bound)) port_ = bound;
  if (!add_slot(listener.get(), 0, kNetAccept, false)) return 2;
  listener.release();
  if (!start_worker()) {
    log_error("HTTP gateway: no thread could be started");
    Lock g(run_->lock);
    run_->close_all();
    return 2;
  }
  return 0;
}

void HttpGateway::stop() {
  std::lock_guard<std::mutex> l(life_);
  // Its own worker first, so that no accept creates an overflow table behind our back.
  stop_worker();
  std::vector<std::unique_ptr<HttpConnectionGroup>> groups;
  {
    std::lock_guard<std::mutex> g(overflow_lock_);
    groups.swap(overflow_);
  }
  for (auto& group : groups) group->stop();
}

int HttpGateway::restart() {
  stop();
  return start();
}

bool HttpGateway::add_connection(SocketHandle s, uint32_t client_addr_net) {
  if (count() < kMaxSlots) return HttpConnectionGroup::add_connection(s, client_addr_net);
  std::lock_guard<std::mutex> g(overflow_lock_);
  for (auto& group : overflow_)
    if (group->count() < kMaxSlots) return group->add_connection(s, client_addr_net);
  // Every table is full: a new one while the pool has room and a thread can be had.
  if (overflow_.size() >= overflow_limit_) return replace_quietest_anywhere(s, client_addr_net);
  auto group = make_overflow_table();
  if (group->start() != 0) return false;
  overflow_.push_back(std::move(group));
  return overflow_.back()->add_connection(s, client_addr_net);
}

// The pool is full: a client that asks something is worth more than one that has said
// nothing for a while, so the connection silent longest (a second at least, so that a client
// that has just connected can send its request) makes room; else the new one is refused.
// Caller holds the overflow list's lock.
bool HttpGateway::replace_quietest_anywhere(SocketHandle s, uint32_t client_addr_net) {
  constexpr uint32_t kMinSilentMs = 1000;
  HttpConnectionGroup* best = this;
  uint32_t best_age = quietest_ms();
  for (auto& group : overflow_) {
    const uint32_t age = group->quietest_ms();
    if (age > best_age) {
      best = group.get();
      best_age = age;
    }
  }
  if (best_age < kMinSilentMs || !best->replace_quietest(s, client_addr_net, kMinSilentMs)) return false;
  ++evicted_;
  return true;
}

std::unique_ptr<HttpConnectionGroup> HttpGateway::make_overflow_table() {
  return std::make_unique<HttpConnectionGroup>(shared_);
}

// Once a second: empty overflow tables are taken out of the list and stopped (their workers
// wait on nothing, so each stop is quick). Adds hold the list's lock, so a table found empty
// here gets no connection before it goes.
void HttpGateway::tend() {
  const uint32_t now = tick_count();
  if (now - last_tend_ < 1000) return;
  last_tend_ = now;
  std::vector<std::unique_ptr<HttpConnectionGroup>> empty;
  {
    std::lock_guard<std::mutex> g(overflow_lock_);
    for (size_t i = 0; i < overflow_.size();) {
      if (overflow_[i]->count() == 1) {
        empty.push_back(std::move(overflow_[i]));
        overflow_.erase(overflow_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  overflow_removed_ += empty.size();
  for (auto& group : empty) group->stop();
}

bool HttpGateway::has_task(const GatewayTask* task) {
  if (!task) return false;
  std::lock_guard<std::mutex> l(life_);
  if (slots_stream(task)) return true;
  std::lock_guard<std::mutex> g(overflow_lock_);
  for (auto& group : overflow_)
    if (group->has_task(task)) return true;
  return false;
}

size_t HttpGateway::overflow_count() {
  std::lock_guard<std::mutex> g(overflow_lock_);
  return overflow_.size();
}

size_t HttpGateway::connection_count() {
  std::lock_guard<std::mutex> l(life_);
  size_t n = client_count();
  std::lock_guard<std::mutex> g(overflow_lock_);
  for (auto& group : overflow_) n += group->client_count();
  return n;
}

HttpGateway& http_gateway() {
  static HttpGateway gateway(process().settings);
  return gateway;
}

bool HttpGateway::release_task(const GatewayTask* task) {
  if (!has_task(task)) return false;
  restart();
  return true;
}

int http_gateway_restart() { return http_gateway().restart(); }

}  // namespace wexa
