// WexaServer as a real process: it publishes the file its job records name, a scripted
// player fetches it byte-exact, and an engine in this test process fetches it as a peer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "server/config.h"
#include "tests/server/engine_fixture.h"

namespace wexa::test {
namespace {

uint16_t free_tcp_port() {
  Socket s = Socket::tcp();
  bind_ipv4(s.get(), loopback(), 0);
  uint32_t a;
  uint16_t p = 0;
  local_endpoint(s.get(), &a, &p);
  return p;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <class F>
bool wait_for(F&& done, uint32_t ms) {
  const uint32_t start = tick_count();
  while (!done()) {
    if (tick_count() - start > ms) return done();  // the last sleep may overrun the deadline
    sleep_ms(20);
  }
  return true;
}

class ServerProcess {
 public:
  explicit ServerProcess(const std::string& home) : home_(home), peer_port_(free_tcp_port()) {
    const std::string out = home + "server.out";
    const std::string control = std::to_string(free_tcp_port());
    const std::string peer = std::to_string(peer_port_);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("WEXA_HOME", home.c_str(), 1);
      setenv("WEXA_SCM_DIR", (home + "scm/").c_str(), 1);
      setenv("WEXA_STARTUP_DELAY_MS", "0", 1);
      setenv("WEXA_CONTROL_PORT", control.c_str(), 1);
      setenv("WEXA_PEER_PORT", peer.c_str(), 1);
      setenv("WEXA_INDEX_SERVER", "127.0.0.1:9", 1);
      setenv("WEXA_STUN_SERVERS", "127.0.0.1:9,127.0.0.1:9", 1);
      setenv("WEXA_SSDP", "127.0.0.1:9", 1);  // never the multicast group
      unsetenv("WEXA_SCM_SERVICE");
      char* argv[] = {const_cast<char*>(WEXA_SERVER_BIN), nullptr};
      execv(WEXA_SERVER_BIN, argv);
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return read_text(home_ + "server.out"); }
  // The port it reports: the one asked for, or another when that was taken meanwhile.
  uint16_t peer_port() const {
    std::string out = output();
    size_t at = out.find("peer port ");
    return at == std::string::npos ? peer_port_ : static_cast<uint16_t>(std::stoi(out.substr(at + 10)));
  }

 private:
  std::string home_;
  uint16_t peer_port_;
  pid_t pid_ = -1;
};

TEST(EngineProcess, ServerPublishesItsRecordedFileToPlayersAndPeers) {
  EngineUnderTest local("proc-dst");
  ASSERT_EQ(local.start(), 0);
  Home home("proc-src");
  const auto content = pattern_bytes(500'009, 17);
  const std::string media = home.root + "Media/clip.rmvb";
  write_file(media, content);
  {
    ProcessState ps;
    ps.program_folder = home.root;
    Config c(ps);
    c.load();
    ps.settings.http_port = free_tcp_port();
    Job j;
    j.content_path = media;
    j.kind = kJobPublish;
    j.connection_limit = 10;
    j.source_limit = 10;
    j.run_state = 1;
    ASSERT_TRUE(c.record_job(j));
    Lock g(ps.global_lock);
    ASSERT_TRUE(c.save());
  }
  ServerProcess server(home.root);
  ASSERT_TRUE(wait_for([&] { return server.output().find("job replay: 1 of 1") != std::string::npos; }, 60000))
      << server.output();

  TorrentMeta meta("clip.rmvb", home.root + "Data/");
  ASSERT_EQ(meta.load_file(), 0);
  const TaskHash hash = meta.task_hash();

  // A player of this network.
  WireClient c;
  ASSERT_TRUE(c.connect(server.peer_port())) << server.output();
  ASSERT_TRUE(c.handshake(hash));
  std::vector<uint8_t> m;
  ASSERT_TRUE(c.read_message(&m));
  ASSERT_EQ(m[4], msg::kBitfield);
  std::vector<uint8_t> got;
  for (uint32_t i = 0; i < meta.piece_count; ++i) {
    ASSERT_TRUE(c.request(i, 0, meta.piece_size(i)));
    ASSERT_TRUE(c.read_message(&m));
    ASSERT_EQ(m[4], msg::kPiece);
    got.insert(got.end(), m.begin() + 13, m.end());
  }
  EXPECT_EQ(got, content);

  // An engine here fetches it as a peer, told of the server as the index server would.
  Task* t = local.engine->resume_by_hash(local.home.root + "Down/clip.rmvb", hash, open_settings());
  ASSERT_NE(t, nullptr);
  index_wire::PeerEntry entry;
  std::memcpy(entry.id_tail.data(), "proc-server1", 12);
  entry.addr = loopback();
  entry.port = server.peer_port();
  const auto list = index_wire::encode_peer_list(0, hash, index_wire::kTaskOk, {&entry, 1});
  local.engine->dispatch(index_wire::kPeerRequest, list.data(), list.size());
  const std::string target = local.home.root + "Down/clip.rmvb";
  ASSERT_TRUE(wait_for([&] { return t->meta().is_complete() && std::filesystem::exists(target); }, 60000));
  EXPECT_EQ(read_file(target), content);
}

}  // namespace
}  // namespace wexa::test
