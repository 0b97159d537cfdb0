#include "peers/connection_group.h"

#include <algorithm>
#include <system_error>

#include "platform/ticks.h"

namespace wexa {

ConnectionGroup::ConnectionGroup(std::function<void()> slot_freed)
    : slot_freed_(std::move(slot_freed)) {}

ConnectionGroup::~ConnectionGroup() {
  stop();
  std::lock_guard<std::mutex> g(m_);
  for (auto* list : {&slots_, &incoming_}) {
    for (auto& c : *list) {
      c->finish_attempt();
      c->close();  // its task forgets it before it goes
    }
    list->clear();
  }
  deferred_.clear();
}

bool ConnectionGroup::add(std::unique_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (stop_ || held_ >= kMaxConnections) return false;
    c->set_group(this);
    incoming_.push_back(std::move(c));
    ++held_;
    // Deciding to start here and to stop in run() both happen under the lock, so a
    // connection is never left in a group whose thread has just decided to end.
    if (!running_) {
      if (thread_.joinable()) thread_.join();  // it has left its loop already
      try {
        thread_ = std::thread(&ConnectionGroup::run, this);
      } catch (const std::system_error&) {
        // No thread to serve it: refuse this connection. Any others handed in meanwhile
        // were handed in with the thread not running either, so none are waiting.
        incoming_.pop_back();
        --held_;
        return false;
      }
      running_ = true;
    }
  }
  waiter_.wake();
  return true;
}

size_t ConnectionGroup::size() const { return held_.load(); }

bool ConnectionGroup::running() const {
  std::lock_guard<std::mutex> g(m_);
  return running_;
}

void ConnectionGroup::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
    t = std::move(thread_);
  }
  waiter_.wake();
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> g(m_);
  running_ = false;
}

void ConnectionGroup::defer(Connection* c, const uint8_t request[17]) {
  PeerHandler* h = c->handler();
  if (!h) return;
  std::lock_guard<std::mutex> g(m_);
  std::deque<Deferred>& q = deferred_[h];
  size_t mine = 0;
  for (const Deferred& d : q) mine += d.c == c;
  if (mine >= kMaxDeferredPerConnection) return;
  Deferred d{c, {}};
  std::copy(request, request + 17, d.request.begin());
  q.push_back(d);
  waiter_.wake();  // from now on the group passes every 10 ms
}

bool ConnectionGroup::cancel(Connection* c, const peer_wire::BlockRequest& block) {
  PeerHandler* h = c->handler();
  if (!h) return false;
  std::lock_guard<std::mutex> g(m_);
  auto it = deferred_.find(h);
  if (it == deferred_.end()) return false;
  std::deque<Deferred>& q = it->second;
  auto d = std::find_if(q.begin(), q.end(), [&](const Deferred& x) {
    peer_wire::BlockRequest r;
    return x.c == c && peer_wire::decode_request(x.request.data(), x.request.size(), &r) && r == block;
  });
  if (d == q.end()) return false;
  q.erase(d);
  if (q.empty()) deferred_.erase(it);
  return true;
}

size_t ConnectionGroup::deferred() const {
  std::lock_guard<std::mutex> g(m_);
  size_t n = 0;
  for (const auto& [h, q] : deferred_) n += q.size();
  return n;
}

void ConnectionGroup::end_attempt(Connection* c) {
  if (c->finish_attempt() && slot_freed_) slot_freed_();
}

void ConnectionGroup::take_new() {
  std::vector<std::unique_ptr<Connection>> fresh;
  {
    std::lock_guard<std::mutex> g(m_);
    fresh.swap(incoming_);
  }
  for (auto& c : fresh) {
    Connection* raw = c.get();
    if (waiter_.add(raw->socket(), raw->interest(), raw) < 0) {
      end_attempt(raw);
      raw->close();
      unwatched_.push_back(std::move(c));
      continue;
    }
    slots_.push_back(std::move(c));
    // Connect only once the waiter watches the socket, so that it sees the completion.
    if (raw->needs_connect() && !raw->connect()) {
      end_attempt(raw);
      raw->close();
    }
  }
}

void ConnectionGroup::purge() {
  std::lock_guard<std::mutex> g(m_);
  held_ -= std::erase_if(unwatched_, [](const std::unique_ptr<Connection>& c) { return c->finished(); });
  for (size_t i = slots_.size(); i-- > 0;) {
    Connection* c = slots_[i].get();
    if (!c->finished()) continue;
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      std::erase_if(it->second, [c](const Deferred& d) { return d.c == c; });
      it = it->second.empty() ? deferred_.erase(it) : std::next(it);
    }
    waiter_.remove(i);  // moves the last slot into i, as below
    end_attempt(c);
    slots_[i] = std::move(slots_.back());
    slots_.pop_back();
    --held_;
  }
}

void ConnectionGroup::retry_deferred() {
  std::vector<std::pair<PeerHandler*, Deferred>> fronts;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [h, q] : deferred_) fronts.emplace_back(h, q.front());
  }
  std::vector<std::pair<PeerHandler*, Deferred>> done;
  for (auto& [h, d] : fronts) {
    // A connection that closed or changed hands since has no claim any more.
    const HeldHandler now = d.c->hold_handler();
    if (d.c->closed() || now.get() != h || now->retry_request(*d.c, d.request.data())) done.emplace_back(h, d);
  }
  std::lock_guard<std::mutex> g(m_);
  for (auto& [h, d] : done) {
    auto it = deferred_.find(h);
    // A cancel may have dropped the front meanwhile: only the request retried goes.
    if (it == deferred_.end() || it->second.front().c != d.c || it->second.front().request != d.request) continue;
    it->second.pop_front();
    if (it->second.empty()) deferred_.erase(it);
  }
}

void ConnectionGroup::dispatch(size_t slot, uint32_t now) {
  Connection* c = slots_[slot].get();
  NetworkEvents ev = waiter_.events(slot);
  if (ev.events == 0 || c->closed()) return;
  if (ev.has(kNetConnect)) {
    bool ok = ev.connect_error == NetError::kOk;
    end_attempt(c);
    if (ok) {
      c->on_connected(now);
    } else {
      c->on_connect_failed();
    }
  }
  if (ev.has(kNetRead) && !c->closed()) {
    if (ev.read_error != NetError::kOk || !c->on_readable(now)) c->close();
  }
  if (ev.has(kNetWrite) && !c->closed()) {
    if (ev.write_error != NetError::kOk || !c->on_writable()) c->close();
  }
  // A failed accept leaves the listener open: the next connection may well succeed.
  if (ev.has(kNetAccept) && !c->closed()) c->on_accept();
  if (ev.has(kNetClose)) {
    // An orderly close reported on its own still ends the stream: a reader whose message ends
    // at the peer's close (an HTTP/1.0 tracker answer) must see that end before the socket goes.
    if (!ev.has(kNetRead) && ev.close_error == NetError::kOk && !c->closed()) c->on_readable(now);
    c->close();
  }
}

void ConnectionGroup::run() {
  last_timer_ = tick_count();
  while (!stop_) {
    take_new();
    purge();
    retry_deferred();
    uint32_t now = tick_count();
    if (now - last_timer_ >= kTimerMs) {
      last_timer_ = now;
      for (auto& c : slots_) {
        if (!c->closed()) c->on_timer(now);
      }
    }
    {
      std::lock_guard<std::mutex> g(m_);
      if (slots_.empty() && incoming_.empty() && unwatched_.empty()) {
        running_ = false;
        return;
      }
    }
    // Everything else wakes the wait (adds, closes, queued sends), so it only has to end
    // in time for the next timer pass, or soon while deferred requests wait their turn, or
    // when a paused connection is to be watched again.
    uint32_t wait_ms = kTimerMs - std::min(kTimerMs, tick_count() - last_timer_);
    now = tick_count();
    for (size_t i = 0; i < slots_.size(); ++i) {
      Connection& c = *slots_[i];
      if (c.wants_write()) waiter_.rearm_write(i);
      const uint32_t paused = c.paused_for(now);
      const uint32_t want = paused > 0 ? 0 : c.interest();
      if (want != waiter_.mask(i)) waiter_.select(i, want);
      if (paused > 0) wait_ms = std::min(wait_ms, paused);
    }
    {
      std::lock_guard<std::mutex> g(m_);
      if (!deferred_.empty()) wait_ms = std::min(wait_ms, kWaitMs);
    }
    int r = waiter_.wait(wait_ms);
    if (r < 0) continue;
    now = tick_count();
    for (size_t i = static_cast<size_t>(r); i < slots_.size(); ++i) dispatch(i, now);
  }
}

}  // namespace wexa
