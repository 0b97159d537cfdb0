// The control server with 10,000 published tasks in a real engine: a 1034 listing and a 1036
// report over loopback (request to last reply byte, as a client sees them), the same built by
// the dispatcher alone, and the engine's periodic pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/netaddr.h"
#include "common/process_state.h"
#include "gateway/ip_rules.h"
#include "peers/task.h"
#include "protocol/exchange.h"
#include "protocol/replies.h"
#include "protocol/requests.h"
#include "server/config.h"
#include "server/control_dispatch.h"
#include "server/control_engine_adapter.h"
#include "server/control_loop.h"
#include "server/engine_core.h"

namespace {

using namespace wexa;
using namespace wexa::control;

// Task i is published in folder part(i % kFolders), so each of the ten folders holds 1,000 tasks.
constexpr int kTasks = 10000;
constexpr int kFolders = 10;

// One server, built once: 10,000 small media files published in ten folders, each with its own
// torrent, behind a control loop on an ephemeral port.
struct Server {
  Server() {
    // mkdtemp fills in the XXXXXX of this writable array; home then gets a trailing slash so that
    // folder names can be appended to it directly.
    char tmpl[] = "/tmp/wexa-bench-control-XXXXXX";
    home = mkdtemp(tmpl);
    home += "/";
    ps.program_folder = home;
    ps.data_folder = home + "Data/";
    ps.log_folder = home + "FlexLog/";
    std::filesystem::create_directories(ps.data_folder);
    std::filesystem::create_directories(ps.log_folder);
    ps.index_addr = loopback_ipv4();
    // The index address is set both in this server's ps and in the global process() state.
    process().index_addr = loopback_ipv4();
    ps.nat_type = 0;
    // Config is built from ps and loaded before the engine, which keeps a pointer to it through
    // o.config.
    cfg = std::make_unique<Config>(ps);
    cfg->load();
    Engine::Options o;
    o.ps = &ps;
    o.rules = &rules;
    o.config = cfg.get();
    o.nat_test = false;
    o.any_port = true;
    o.port_mapping = false;  // no gateway search
    engine = std::make_unique<Engine>(o);
    // The engine is started before any file is published, and publish is then called once for each
    // file.
    engine->start();
    TaskSettings s;
    s.limits = {50, 8, 5};
    // snprintf writes i's digits and a NUL at the front of the 1000-byte body, so i=42 writes
    // "42\0" and leaves the rest as 'x'.
    std::vector<char> body(1000, 'x');
    for (int i = 0; i < kTasks; ++i) {
      const std::string folder = home + "Media/part" + std::to_string(i % kFolders) + "/";
      // Only the first kFolders iterations create directories, because i = 0..9 reaches
      // part0..part9 once each.
      if (i < kFolders) std::filesystem::create_directories(folder);
      const std::string path = folder + "episode-" + std::to_string(i) + "-of-the-long-series.rmvb";
      std::snprintf(body.data(), body.size(), "%d", i);  // distinct content, distinct hashes
      std::ofstream(path, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
      // The argument is the file path, a '|' and an advert address; any failed publish aborts the
      // whole program.
      if (!engine->publish(path + "|http://ads.localhost/banner.html", s)) std::abort();
    }
    adapter = std::make_unique<EngineControl>(*engine);
    ControlDispatcher::Options d;
    // The reload_ip_rules stub reports success and does nothing else.
    d.reload_ip_rules = [] { return true; };
    dispatcher = std::make_unique<ControlDispatcher>(*cfg, *adapter, d);
    server = std::make_unique<ControlServer>(*dispatcher);
    // open(0) binds an ephemeral port, which server->port() later hands to the client connection.
    if (!server->open(0)) std::abort();
    running = true;
    // The loop thread runs until running turns false, and it must already be running before conn
    // connects. Every loopback benchmark shares that one connection.
    loop = std::thread([this] { server->run(running); });
    if (conn.connect(server->port()) != ExchangeError::kOk) std::abort();
  }

  std::string home;
  ProcessState ps;
  IpRules rules;
  std::unique_ptr<Config> cfg;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<EngineControl> adapter;
  std::unique_ptr<ControlDispatcher> dispatcher;
  std::unique_ptr<ControlServer> server;
  std::atomic<bool> running{false};
  std::thread loop;
  ControlConnection conn;
};

Server& server() {
  // Allocated on first call and never deleted, so no destructor tears the engine or the loop
  // thread down at exit.
  static Server* s = new Server;  // kept to the end: tasks hold threads of the engine
  return *s;
}

void BM_List1034_Folder1000_Loopback(benchmark::State& state) {
  Server& s = server();
  // part0 holds tasks 0, 10, 20, ... 9,990, which is 1,000 entries.
  const std::vector<uint8_t> req = encode_request(ListTasksRequest{s.home + "Media/part0/"}).value;
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    // On failure the run is marked skipped, but the loop keeps iterating. The last argument is the
    // exchange timeout.
    if (s.conn.exchange(req, &reply, 30000) != ExchangeError::kOk) state.SkipWithError("exchange");
  }
  // Both counters describe only the last reply received.
  state.counters["entries"] = static_cast<double>(decode_task_list(reply).value.size());
  state.counters["bytes"] = static_cast<double>(reply.size());
}

void BM_List1034_AllFolders_Loopback(benchmark::State& state) {
  Server& s = server();
  std::vector<std::vector<uint8_t>> reqs;
  for (int f = 0; f < kFolders; ++f)
    reqs.push_back(encode_request(ListTasksRequest{s.home + "Media/part" + std::to_string(f) + "/"}).value);
  std::vector<uint8_t> reply;
  size_t entries = 0;
  for (auto _ : state) {
    // Reset at the start of each pass, so the counter shows one pass over the ten folders,
    // expected to be 10,000.
    entries = 0;
    for (const auto& req : reqs) {
      if (s.conn.exchange(req, &reply, 30000) != ExchangeError::kOk) state.SkipWithError("exchange");
      entries += decode_task_list(reply).value.size();
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
}

// The ten folder listings (all 10,000 tasks), built by the dispatcher alone (no socket).
void BM_Dispatch1034_AllFolders(benchmark::State& state) {
  Server& s = server();
  std::vector<std::vector<uint8_t>> reqs;
  for (int f = 0; f < kFolders; ++f)
    reqs.push_back(encode_request(ListTasksRequest{s.home + "Media/part" + std::to_string(f) + "/"}).value);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    // Reply sizes of the ten folder listings are summed for one pass.
    for (const auto& req : reqs) bytes += s.dispatcher->dispatch(req).reply.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The report of every published task, built by the dispatcher alone (no socket).
void BM_Dispatch1036_All(benchmark::State& state) {
  Server& s = server();
  // This is the same request as in BM_Report1036_All_Loopback, so the two benchmarks differ only
  // in the socket path.
  const std::vector<uint8_t> req = encode_request(ReportRequest{0, 0, 0, ""}).value;
  DispatchResult r;
  // r is overwritten on each iteration, and the counters decode only the final reply.
  for (auto _ : state) r = s.dispatcher->dispatch(req);
  state.counters["records"] = static_cast<double>(decode_report(r.reply).value.size());
  state.counters["bytes"] = static_cast<double>(r.reply.size());
}

void BM_Report1036_All_Loopback(benchmark::State& state) {
  Server& s = server();
  const std::vector<uint8_t> req = encode_request(ReportRequest{0, 0, 0, ""}).value;
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    if (s.conn.exchange(req, &reply, 30000) != ExchangeError::kOk) state.SkipWithError("exchange");
  }
  state.counters["records"] = static_cast<double>(decode_report(reply).value.size());
}

void BM_Report1036_Match_Loopback(benchmark::State& state) {
  Server& s = server();
  // A by-path report for the text "episode-99"; the records counter shows how many tasks the
  // server returned for it.
  const std::vector<uint8_t> req = encode_request(ReportRequest{kReportByPath, 0, 0, "episode-99"}).value;
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    if (s.conn.exchange(req, &reply, 30000) != ExchangeError::kOk) state.SkipWithError("exchange");
  }
  state.counters["records"] = static_cast<double>(decode_report(reply).value.size());
}

void BM_EnginePeriodicPass(benchmark::State& state) {
  Server& s = server();
  // periodic_pass runs on the benchmark thread, and last_task_count is read once after the final
  // pass.
  for (auto _ : state) s.engine->periodic_pass();
  state.counters["tasks"] = static_cast<double>(s.engine->last_task_count());
}

// All of these benchmarks share the one Server, built on the first call to server() and outside
// any timed loop.
BENCHMARK(BM_List1034_Folder1000_Loopback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List1034_AllFolders_Loopback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatch1034_AllFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatch1036_All)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report1036_All_Loopback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report1036_Match_Loopback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnginePeriodicPass)->Unit(benchmark::kMillisecond);

}  // namespace
