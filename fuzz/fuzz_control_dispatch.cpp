// The control server's dispatcher with a few tasks in its table: arbitrary requests of up to
// 1024 bytes. No crash, no read past the request, no leak; a reply never passes the buffer of
// its command. Publishing and torrent requests are only decoded here: their job threads scan
// folders and write torrents wherever the request points.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>

#include "protocol/codes.h"
#include "protocol/requests.h"
#include "protocol/wire.h"
#include "server/config.h"
#include "server/control_dispatch.h"
#include "tests/server/control_test_engine.h"

namespace {

using namespace wexa;

// The program folder of this run, removed at exit.
std::string home_dir;

struct Home {
  Home() {
    char tmpl[] = "/tmp/wexa-fuzz-dispatch-XXXXXX";
    dir = mkdtemp(tmpl);
    dir += "/";
    home_dir = dir;
    std::atexit([] {
      if (home_dir.starts_with("/tmp/wexa-fuzz-dispatch-")) std::filesystem::remove_all(home_dir);
    });
    ps.program_folder = dir;
    ps.data_folder = dir + "Data/";
    std::filesystem::create_directories(ps.data_folder);
    cfg.load();
  }
  std::string dir;
  ProcessState ps;
  Config cfg{ps};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexa::control;
  static Home* home = new Home;
  if (size > kMaxRequestSize) size = kMaxRequestSize;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::span<const uint8_t> bytes(copy.get(), size);

  Header h{};
  if (read_header(bytes, &h) &&
      (h.code == cmd::kPublish || h.code == cmd::kPublishFile || h.code == cmd::kCreateFromTorrent)) {
    (void)decode_request(bytes);
    return 0;
  }

  {
    wexa::Lock l(home->ps.global_lock);
    home->cfg.jobs().clear();
  }
  wexa::test::TestEngine engine(home->cfg);
  wexa::ControlTaskView v;
  v.creation_date = 1000;
  v.connections = 1;
  const TaskHandle t1 = engine.add("/m/a/", "one.rmvb", 3, v);
  engine.add("/m/a/", "two.mp4", 4, v);
  engine.add("/m/b/", "dl.avi", 1, v);
  engine.set_peers(t1, {PeerRecord{}, PeerRecord{}});
  engine.set_files(t1, {{0, 10, "a.rm"}, {1, 20, "b.rm"}});

  wexa::ControlDispatcher::Options o;
  o.reload_ip_rules = [] { return true; };
  wexa::ControlDispatcher d(home->cfg, engine, o);
  wexa::DispatchResult r = d.dispatch(bytes);
  if (r.close) {
    if (!r.reply.empty()) __builtin_trap();
    return 0;
  }
  Header rh{};
  if (!read_header(r.reply, &rh) || rh.length != r.reply.size()) __builtin_trap();
  if (r.reply.size() > kMaxReplySize) __builtin_trap();
  return 0;
}
