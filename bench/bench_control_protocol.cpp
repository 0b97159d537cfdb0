// Wire-layer share of the control protocol's heaviest replies: a 1034 listing and a 1036
// report of 10,000 published tasks, and the parse of single requests.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/replies.h"
#include "protocol/requests.h"

namespace {

using namespace wexa;
using namespace wexa::control;

// Shared count: make_entries builds exactly this many entries, and every benchmark here encodes or
// decodes all of them.
constexpr int kTasks = 10000;

// Entries get handles 1..kTasks, completed equal to total_size, and a hash whose byte j is i*31+j
// cut to eight bits; for example, task 1 byte 0 is 31 and task 9 byte 0 is 279 mod 256 = 23.
std::vector<TaskListEntry> make_entries() {
  std::vector<TaskListEntry> v(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    TaskListEntry& e = v[i];
    e.handle = static_cast<TaskHandle>(i + 1);
    e.total_size = 700'000'000ull + i;
    e.completed = e.total_size;
    e.kind = 3;
    e.published = 1;
    for (size_t j = 0; j < e.hash.size(); ++j) e.hash[j] = static_cast<uint8_t>(i * 31 + j);
    e.name = "episode-" + std::to_string(i) + "-of-the-long-series.rmvb";
    e.advert = "http://ads.localhost/banner.html";
  }
  return v;
}

void BM_TaskList10k(benchmark::State& state) {
  // The entries are built once, outside the timed loop, so only add and finish are measured.
  const std::vector<TaskListEntry> entries = make_entries();
  size_t bytes = 0, listed = 0;
  for (auto _ : state) {
    ReplyBuilder b(cmd::kListTasks, kTaskListBuffer);
    for (const TaskListEntry& e : entries) b.add(e);
    // count() is read before finish() is called; the listed counter shows how many entries the
    // builder counted in the last pass.
    listed = b.count();
    std::vector<uint8_t> reply = b.finish();
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_TaskList10k)->Unit(benchmark::kMillisecond);

void BM_Report10k(benchmark::State& state) {
  const std::vector<TaskListEntry> entries = make_entries();
  size_t bytes = 0;
  for (auto _ : state) {
    ReplyBuilder b(cmd::kReport, kReportBufferAll);
    for (const TaskListEntry& e : entries) {
      // The size is cast to 32 bits, and these sizes (700,000,000 + i) stay below 4,294,967,296;
      // the path is "/srv/media/" followed by the entry's name.
      b.add(ReportRecord{static_cast<uint32_t>(e.total_size), 1700000000u, e.hash, "/srv/media/" + e.name});
    }
    std::vector<uint8_t> reply = b.finish();
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Report10k)->Unit(benchmark::kMillisecond);

void BM_DecodeTaskList10k(benchmark::State& state) {
  // The reply is built once before the loop, so only decode_task_list is timed.
  ReplyBuilder b(cmd::kListTasks, kTaskListBuffer);
  for (const TaskListEntry& e : make_entries()) b.add(e);
  const std::vector<uint8_t> reply = b.finish();
  for (auto _ : state) {
    auto list = decode_task_list(reply);
    benchmark::DoNotOptimize(list.value.data());
  }
}
BENCHMARK(BM_DecodeTaskList10k)->Unit(benchmark::kMillisecond);

void BM_DecodeRequest(benchmark::State& state) {
  const std::vector<uint8_t> req =
      encode_request(SetAdvertRequest{0, "/srv/media/series/", "http://ads.localhost/banner.html"}).value;
  for (auto _ : state) {
    DecodedRequest d = decode_request(req);
    benchmark::DoNotOptimize(&d);
  }
}
BENCHMARK(BM_DecodeRequest);

}  // namespace
