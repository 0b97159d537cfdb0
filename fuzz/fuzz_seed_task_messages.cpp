// A seeding task's side of the peer wire: bytes from a peer go through the TCP framing into
// the task's message handler (requests are served from a real published file), then some
// index-server answers reach the task. Nothing the peer sends may crash, leak or make the
// task hold more than its bounds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/process_state.h"
#include "peers/connection.h"
#include "peers/framing.h"
#include "peers/seed_task.h"
#include "peers/swarm_host.h"

using namespace wexa;

namespace {

class NullHost : public SwarmHost {
 public:
  bool connect(ConnectType, std::unique_ptr<PeerInfo>, Task&) override { return false; }
  void queue_index_message(std::vector<uint8_t>) override {}
  Task* find_other(const TaskHash&, const Task*) override { return nullptr; }
  uint16_t listen_port() const override { return 4000; }
  ProcessState& state() override { return process(); }
};

// A connection without a socket: what the task sends is counted and dropped.
class FuzzConnection : public Connection {
 public:
  FuzzConnection(PeerHandler* task, bool handshaken)
      : Connection(Socket(), 0x0100007F, 4000, task, std::make_unique<PeerInfo>(0x0100007F, 4000)) {
    if (handshaken) state_ = kBoth;
  }
  bool on_readable(uint32_t) override { return true; }
  void on_timer(uint32_t) override {}
  bool connect() override { return true; }
  uint32_t interest() const override { return 0; }
  long send(const uint8_t*, size_t n) override { return closed() ? -1 : static_cast<long>(n); }
  bool feed(FrameReader& in, uint32_t now) { return drain(in, now); }
};

struct World {
  NullHost host;
  std::unique_ptr<SeedTask> task;
  World() {
    char tmpl[] = "/tmp/wexa-fuzz-seed-XXXXXX";
    static std::string root = std::string(mkdtemp(tmpl)) + "/";
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    mkdir((root + "Data").c_str(), 0700);
    std::vector<uint8_t> content(40000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    FILE* f = std::fopen((root + "clip.rmvb").c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    PeerId id{};
    std::memcpy(id.data(), "WEXA1234567800000000", 20);
    process().settings.set_peer_id(id);
    TaskSettings s;
    s.limits = {0, 50, 50};
    task = std::make_unique<SeedTask>(host, root, "clip.rmvb", root + "Data/", s, "http://tracker.wexa.localhost");
    if (task->start() != 0) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] * 61;
  const bool handshaken = data[1] & 1;
  const bool index_tail = data[1] & 2;
  data += 2;
  size -= 2;

  // The last part of the input, when asked, is an index-server answer.
  size_t wire = size;
  if (index_tail && size > 40) wire = size - 40;

  auto c = std::make_unique<FuzzConnection>(w->task.get(), handshaken);
  w->task->attach(*c);
  FrameReader in;
  size_t pos = 0;
  while (pos < wire && !c->closed()) {
    std::span<uint8_t> room = in.space();
    if (room.empty()) break;
    size_t n = std::min(std::min(chunk, room.size()), wire - pos);
    std::memcpy(room.data(), data + pos, n);
    in.commit(n);
    pos += n;
    if (!c->feed(in, 1000)) break;
  }
  if (wire < size) {
    std::vector<uint8_t> m(data + wire, data + size);
    std::memcpy(m.data() + 8, w->task->hash().data(), 20);
    // A datagram the index client passed on: its length field is its size and its type one
    // of the task messages; the fields after them are the input's.
    static const uint16_t kTypes[] = {772, 773, 774, 775, 776};
    const uint16_t type = kTypes[m[2] % 5];
    store_be16(m.data(), static_cast<uint16_t>(m.size()));
    store_be16(m.data() + 2, type);
    w->task->on_index(m.data(), m.size());
  }
  c->close();
  return 0;
}
