/*
 * Serves the control commands from the engine's task table: each call goes through an Engine
 * method that holds the table lock while it runs. Snapshots come from basic_view, which fills
 * identity fields, and full_view, which adds sizes, traffic, rates, limits and state. The walks
 * let a filter see the basic view first and choose to skip the task, hand on the basic view, or
 * have the full view filled before the visitor runs. Creation calls convert the command's settings
 * and turn the engine's task pointer into a handle, which is 0 when no task results.
 */
#include "server/control_engine_adapter.h"

#include "content/torrent_writer.h"
#include "peers/task.h"
#include "server/engine_core.h"

namespace wexa {

namespace {

void basic_view(uint32_t handle, Task& t, ControlTaskView* v) {
  v->handle = handle;
  v->folder = t.folder();
  v->name = t.name();
  v->hash = t.hash();
  v->kind = to_byte(t.category());
  v->connections = static_cast<uint32_t>(t.connection_count());
  v->report_size = static_cast<uint32_t>(t.stats_size());
  v->creation_date = t.creation_date();
}

void full_view(Task& t, ControlTaskView& v) {
  v.advert = t.adurl();
  TorrentMeta& m = t.meta();
  {
    // The task lock first: a torrent from a peer sets the total under it.
    Lock tg(t.store().lock());
    Lock g(m.bitfield_lock);
    v.total_size = static_cast<uint64_t>(m.total_length);
    v.completed = static_cast<uint64_t>(m.have_bytes);
  }
  // A task whose total is not yet known has 0 for both values, and it must not count as complete
  // just because 0 equals 0.
  v.complete = v.total_size > 0 && v.completed == v.total_size;
  v.sent = t.bytes_sent();
  v.received = t.bytes_received();
  v.send_rate = t.send_rate();
  v.receive_rate = t.receive_rate();
  const TaskLimits l = t.limits();
  v.upload_limit = l.upload;
  v.connection_limit = l.connections;
  v.source_limit = l.sources;
  v.run_state = to_byte(t.run_state());
  v.flags = t.flags();
  v.sources = t.user_count();
}

ControlTaskView view_of(uint32_t handle, Task& t) {
  ControlTaskView v;
  basic_view(handle, t, &v);
  full_view(t, v);
  return v;
}

TaskSettings settings_of(const NewTaskSettings& s) {
  TaskSettings t;
  t.limits = {s.upload_limit, s.connection_limit, s.source_limit};
  t.run_state = s.run_state;
  t.flags = s.flags;
  t.mode = 1;
  return t;
}

}  // namespace

void EngineControl::walk(const TaskFilter& need, const TaskVisitor& fn) {
  ControlTaskView v;
  e_.for_each_handle([&](uint32_t h, Task& t) {
    // The view is reset for each task, so fields filled by an earlier task's full view never show
    // up in a later basic-only view.
    v = ControlTaskView{};
    basic_view(h, t, &v);
    const ViewNeed n = need(v);
    // Returning true keeps the walk going; only the visitor's false return stops it early.
    if (n == ViewNeed::kSkip) return true;
    if (n == ViewNeed::kFull) full_view(t, v);
    return fn(v);
  });
}

void EngineControl::walk_folder(const std::string& folder, const TaskFilter& need, const TaskVisitor& fn) {
  ControlTaskView v;
  e_.for_each_in_folder(folder, [&](uint32_t h, Task& t) {
    v = ControlTaskView{};
    basic_view(h, t, &v);
    const ViewNeed n = need(v);
    if (n == ViewNeed::kSkip) return true;
    if (n == ViewNeed::kFull) full_view(t, v);
    return fn(v);
  });
}

bool EngineControl::view(control::TaskHandle h, ControlTaskView* out) {
  // The view is written only when the handle names a task; otherwise the call returns false and
  // leaves *out as it was.
  return e_.with_task(h, [&](Task& t) { *out = view_of(h, t); });
}

control::TaskHandle EngineControl::find_by_hash(const TaskHash& hash) {
  control::TaskHandle found = 0;
  e_.for_each_handle([&](uint32_t h, Task& t) {
    if (t.hash() == hash) found = h;
    // Returning false once a hash matches ends the walk, so the first task with that hash wins.
    return found == 0;
  });
  return found;
}

size_t EngineControl::count_in_folder(const std::string& folder) { return e_.count_in_folder(folder); }

EngineTotals EngineControl::totals() {
  const Engine::Totals t = e_.totals();
  EngineTotals out;
  out.sent_mib = t.sent_mib;
  out.received_mib = t.received_mib;
  out.send_rate = t.send_rate;
  out.receive_rate = t.receive_rate;
  out.task_count = static_cast<uint32_t>(e_.last_task_count());
  // With no log-in callback given, this reports false.
  out.logged_in = logged_in_ && logged_in_();
  return out;
}

control::TaskHandle EngineControl::publish(const std::string& target, const NewTaskSettings& s,
                                           const std::string& stem) {
  // handle_of takes the table lock again, so a task removed between its creation and this lookup,
  // or a null result, yields handle 0.
  return e_.handle_of(e_.publish(target, settings_of(s), stem));
}

control::TaskHandle EngineControl::resume_by_hash(const std::string& content_path, const TaskHash& hash,
                                                  const NewTaskSettings& s) {
  return e_.handle_of(e_.resume_by_hash(content_path, hash, settings_of(s)));
}

control::TaskHandle EngineControl::open_from_torrent(const std::string& content_path,
                                                     const std::string& torrent_path,
                                                     const NewTaskSettings& s) {
  return e_.handle_of(e_.open_from_torrent(content_path, torrent_path, settings_of(s)));
}

bool EngineControl::describe(control::TaskHandle h, TaskDescription* d) {
  return e_.with_task(h, [&](Task& t) {
    d->folder = t.folder();
    d->file_name = t.name();
    // A task from a torrent comes back from its copy in the data folder; a published file
    // with a stem of its own under that stem.
    if (t.category() == TaskCategory::kFromTorrent)
      d->store_path = t.meta().torrent_path();
    else if (t.category() == TaskCategory::kPublished || t.category() == TaskCategory::kPublishedTracked)
      d->store_path = published_second_path(t.meta().data_folder, t.name(), t.stem());
    else
      d->store_path.clear();
    d->hash = t.hash();
    const TaskLimits l = t.limits();
    d->upload_limit = l.upload;
    d->connection_limit = l.connections;
    d->source_limit = l.sources;
    d->run_state = to_byte(t.run_state());
    d->kind = to_byte(t.category());
    d->flags = t.flags();
  });
}

int EngineControl::withdraw_folder(const std::string& folder) { return e_.withdraw_folder(folder); }

bool EngineControl::set_run_state(control::TaskHandle h, uint8_t state) {
  return e_.with_task(h, [&](Task& t) {
    // Any state other than active pauses the task; for example, a stopped value pauses rather than
    // deactivates.
    if (state == to_byte(RunState::kActive))
      t.activate();
    else
      t.pause();
  });
}

int EngineControl::remove(control::TaskHandle h) {
  // -1: the job records could not be changed and the task stays; 1: no such task.
  return e_.remove_task(h) == -1 ? control::kStatusRemoveFailed : 0;
}

bool EngineControl::set_limits(control::TaskHandle h, uint8_t upload, uint8_t connections, uint8_t sources) {
  return e_.with_task(h, [&](Task& t) { t.set_limits({upload, connections, sources}); });
}

int EngineControl::set_advert(control::TaskHandle h, const std::string& advert) {
  int rc = 0;
  // An unknown handle gives 0. The task's own advert changes only after the torrent's copy was
  // replaced, which keeps the two in step.
  if (!e_.with_task(h, [&](Task& t) {
        rc = replace_adurl(t.meta(), advert);
        if (rc == 0) t.set_adurl(advert);
      }))
    return 0;
  return rc;
}

bool EngineControl::set_flags(control::TaskHandle h, uint8_t mask, uint8_t values) {
  return e_.with_task(h, [&](Task& t) {
    // Only the bits in mask change. For example, flags 1010, mask 0011 and values 0001 give 1000 |
    // 0001 = 1001.
    t.set_flags(static_cast<uint8_t>((t.flags() & ~mask) | (values & mask)));
  });
}

std::vector<control::PeerRecord> EngineControl::peers(control::TaskHandle h) {
  std::vector<control::PeerRecord> out;
  e_.with_task(h, [&](Task& t) {
    for (const Task::PeerReport& r : t.peer_reports()) {
      control::PeerRecord p;
      p.peer_id = r.peer_id;
      p.addr_net = r.addr_net;
      p.port = r.port;
      // The byte counts are cut to 32 bits here.
      p.sent = static_cast<uint32_t>(r.sent);
      p.received = static_cast<uint32_t>(r.received);
      p.send_rate = r.send_rate;
      p.receive_rate = r.receive_rate;
      p.nat_type = r.nat_type;
      out.push_back(p);
    }
  });
  return out;
}

std::vector<control::FileRecord> EngineControl::files(control::TaskHandle h) {
  std::vector<control::FileRecord> out;
  e_.with_task(h, [&](Task& t) {
    const TorrentMeta& m = t.meta();
    const size_t n = t.store().file_count();
    // Listing stops at 256 files because the record's index is one byte.
    for (size_t i = 0; i < n && i < 256; ++i) {
      control::FileRecord f;
      f.index = static_cast<uint8_t>(i);
      f.length = static_cast<uint32_t>(t.store().file_length(i));
      // With no file list, the task name is used; an index past the list gets an empty name.
      std::string path = m.files.empty() ? t.name() : (i < m.files.size() ? m.files[i].path : "");
      const size_t slash = path.rfind('/');
      // Only the last path component is kept, so "a/b/c.mp4" gives "c.mp4".
      f.name = slash == std::string::npos ? path : path.substr(slash + 1);
      out.push_back(f);
    }
  });
  return out;
}

bool EngineControl::select_stream(control::TaskHandle h, uint8_t index) {
  ControlTaskView v;
  // Checking first means the gateway is not restarted for a handle that names no task.
  if (!view(h, &v)) return false;
  // Streams of the old file end here; players start again on the new one.
  if (restart_gateway_) restart_gateway_();
  // If the task is removed between the check and this call, rc stays 1 and the call returns false.
  int rc = 1;
  e_.with_task(h, [&](Task& t) { rc = t.store().select_stream_file(index); });
  return rc == 0;
}

}  // namespace wexa
