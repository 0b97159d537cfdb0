/*
 * Turns one received control request into its reply bytes. dispatch() decodes the bytes and closes
 * the connection on input it cannot attribute to a command. It answers other decode errors with
 * the command's failure reply; otherwise handle() sends each request type to its command method.
 * Commands that change tasks work through the ControlEngine and mirror the change into the Config
 * job list, saving under the global lock: several try the lock and answer failure when it is busy,
 * set_defaults and set_flags defer the save instead, and the two publish commands run on detached
 * threads that wait for the lock. start_job() counts those threads so that the destructor can wait
 * for them.
 */
#include "server/control_dispatch.h"

#include <cstdio>
#include <thread>
#include <type_traits>

#include "common/deployment.h"
#include "common/log.h"
#include "common/process_state.h"
#include "content/file_ops.h"
#include "content/folder_scan.h"
#include "content/torrent_meta.h"
#include "content/torrent_writer.h"
#include "gateway/ip_rules.h"
#include "platform/files.h"
#include "platform/sync.h"

namespace wexa {

using namespace control;

namespace {

// sent and received are cut to 32 bits and the connection count to 8 bits. The name is the task's
// full path only for the published listing.
TaskListEntry entry_of(const ControlTaskView& v, bool full_path) {
  TaskListEntry e;
  e.handle = v.handle;
  e.total_size = v.total_size;
  e.completed = v.completed;
  e.sent = static_cast<uint32_t>(v.sent);
  e.received = static_cast<uint32_t>(v.received);
  e.send_rate = v.send_rate;
  e.receive_rate = v.receive_rate;
  e.upload_limit = v.upload_limit;
  e.connection_limit = v.connection_limit;
  e.source_limit = v.source_limit;
  e.run_state = v.run_state;
  set_source_count(&e, v.sources);
  e.connections = static_cast<uint8_t>(v.connections);
  e.kind = v.kind;
  e.published = published_flag(v.kind, v.complete);
  e.flags = v.flags;
  e.hash = v.hash;
  e.name = full_path ? v.full_path() : v.name;
  e.advert = v.advert;
  return e;
}

std::string with_slash(std::string folder) {
  // An empty folder stays empty, so it keeps meaning "no folder".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Paths are stored as sent and used again after a restart, which may run in another working
// folder (a service starts in "/"): only an absolute path names the same file then.
bool refused_relative(uint32_t code, const std::string& path) {
  if (is_absolute_path(path)) return false;
  log_warn("control %u: path \"%s\" refused: give an absolute path (beginning with \"/\")", code,
           path.c_str());
  return true;
}

}  // namespace

// Anyone on this machine may talk to the control port: only the operator's folders may be
// published (read and served to the network) or fetched into (written, then served).
bool ControlDispatcher::refused_outside(uint32_t code, const std::string& path) const {
  // publish_roots is always set by the constructor, from deployment() when the options gave none.
  if (opts_.publish_roots->admits(path)) return false;
  log_warn("control %u: path \"%s\" refused: outside the folders that may be published (WEXA_PUBLISH_ROOTS)",
           code, path.c_str());
  return true;
}

// The torrent of 1042 goes into the data folder, under a name of its own: anything else would
// let any local caller have a file written wherever the server may write.
bool ControlDispatcher::refused_stem(const std::string& stem) const {
  const std::string& data = cfg_.state().data_folder;
  // Only the last part of the stem is checked by name, with surrounding spaces and tabs dropped:
  // "/d/ .." gives "..", which is refused, as are "" and ".". The whole stem plus ".torrent" must
  // also lie inside the data folder.
  std::string name = stem.substr(stem.rfind('/') + 1);
  const size_t first = name.find_first_not_of(" \t");
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(" \t") - first + 1);
  if (name != "" && name != "." && name != ".." && PublishRoots::only(data).admits(stem + ".torrent")) return false;
  log_warn("control %u: torrent stem \"%s\" refused: give a file name inside the data folder %s",
           cmd::kPublishFile, stem.c_str(), data.c_str());
  return true;
}

ControlDispatcher::ControlDispatcher(Config& cfg, ControlEngine& engine)
    : ControlDispatcher(cfg, engine, Options{}) {}

ControlDispatcher::ControlDispatcher(Config& cfg, ControlEngine& engine, Options o)
    : cfg_(cfg), engine_(engine), opts_(std::move(o)) {
  // Empty options are filled here, so the command methods never need to test them.
  if (!opts_.reload_ip_rules) opts_.reload_ip_rules = [] { return reload_ip_rules(); };
  if (opts_.tracker_url.empty()) opts_.tracker_url = deployment().tracker_url;
  if (!opts_.publish_roots) opts_.publish_roots = deployment().publish_roots;
}

// The publish threads capture this, so the dispatcher must outlive them.
ControlDispatcher::~ControlDispatcher() { wait_for_jobs(); }

void ControlDispatcher::wait_for_jobs() {
  std::unique_lock<std::mutex> l(jobs_m_);
  jobs_cv_.wait(l, [&] { return jobs_running_ == 0; });
}

DispatchResult ControlDispatcher::dispatch(std::span<const uint8_t> bytes) {
  DispatchResult out;
  DecodedRequest d = decode_request(bytes);
  // Closed without a reply: an unknown code such as 1047, fewer than 8 bytes, or a failure whose
  // header code is outside the command range. By contrast, a 1029 request of 20 bytes has a valid
  // code and gets that command's failure reply.
  if (d.error == WireError::kUnknownCommand || (!d.ok() && bytes.size() < kHeaderSize) ||
      (!d.ok() && (d.code < cmd::kFirst || d.code > cmd::kLast))) {
    out.close = true;
    return out;
  }
  if (!d.ok()) {
    out.reply = failure_reply(d.code);
    return out;
  }
  out.reply = handle(d.request, d.code);
  return out;
}

std::vector<uint8_t> ControlDispatcher::handle(const Request& req, uint32_t code) {
  // std::visit picks the branch at compile time from the variant's active type. 1034 and 1043
  // share list_tasks and differ only in the published flag.
  return std::visit(
      [&](const auto& r) -> std::vector<uint8_t> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, CountFolderRequest>) return count_folder(r);
        else if constexpr (std::is_same_v<T, PublishRequest>) return publish(r);
        else if constexpr (std::is_same_v<T, WithdrawRequest>) return withdraw(r);
        else if constexpr (std::is_same_v<T, ReloadIpRulesRequest>) return reload_rules();
        else if constexpr (std::is_same_v<T, SetDefaultsRequest>) return set_defaults(r);
        else if constexpr (std::is_same_v<T, SetTaskLimitsRequest>) return set_task_limits(r);
        else if constexpr (std::is_same_v<T, CreateFromLinkRequest>) return create_from_link(r);
        else if constexpr (std::is_same_v<T, CreateFromTorrentRequest>) return create_from_torrent(r);
        else if constexpr (std::is_same_v<T, TaskControlRequest>) return task_control(r);
        else if constexpr (std::is_same_v<T, ListTasksRequest>) return list_tasks(r.folder, false);
        else if constexpr (std::is_same_v<T, ListPeersRequest>) return list_peers(r);
        else if constexpr (std::is_same_v<T, ReportRequest>) return report(r);
        else if constexpr (std::is_same_v<T, ServerInfoRequest>) return server_info();
        else if constexpr (std::is_same_v<T, ListOneRequest>) return list_one(r.handle);
        else if constexpr (std::is_same_v<T, ListFilesRequest>) return list_files(r.handle);
        else if constexpr (std::is_same_v<T, SelectStreamRequest>) return select_stream(r);
        else if constexpr (std::is_same_v<T, ListByPathRequest>) return list_by_path(r.path);
        else if constexpr (std::is_same_v<T, PublishFileRequest>) return publish_file(r);
        else if constexpr (std::is_same_v<T, ListPublishedRequest>) return list_tasks(r.folder, true);
        else if constexpr (std::is_same_v<T, SetAdvertRequest>) return set_advert(r);
        else if constexpr (std::is_same_v<T, SetMediaFolderRequest>) return set_media_folder(r);
        else if constexpr (std::is_same_v<T, SetFlagsRequest>) return set_flags(r);
        else if constexpr (std::is_same_v<T, ListByHashRequest>) return list_by_hash(r.hash);
        else return failure_reply(code);
      },
      req);
}

// --- helpers ---

std::vector<TaskHandle> ControlDispatcher::folder_tasks(const std::string& folder) {
  std::vector<TaskHandle> out;
  // Basic views suffice for the handle; returning true lets the walk go on to the folder's last
  // task.
  engine_.walk_folder(folder, [](const ControlTaskView&) { return ViewNeed::kBasic; },
                      [&](const ControlTaskView& v) {
                        out.push_back(v.handle);
                        return true;
                      });
  return out;
}

NewTaskSettings ControlDispatcher::default_settings() const {
  const Settings& s = cfg_.state().settings;
  NewTaskSettings n;
  n.upload_limit = s.default_upload;
  n.connection_limit = s.default_connections;
  n.source_limit = s.default_sources;
  // New tasks start active, with the stored default limits.
  n.run_state = to_byte(RunState::kActive);
  return n;
}

bool ControlDispatcher::record(TaskHandle h) {
  TaskDescription d;
  // A zero handle, or one the engine cannot describe, records nothing and counts as a failure.
  if (h == 0 || !engine_.describe(h, &d)) return false;
  // A task that was there already keeps its one record.
  const std::string path = with_slash(d.folder) + d.file_name;
  for (const Job& j : cfg_.jobs())
    if (j.content_path == path && j.hash == d.hash) return true;
  // Otherwise the job is appended, subject to the config size limit; it is not saved here.
  return cfg_.record_task(d);
}

void ControlDispatcher::save_or_defer() {
  // The settings are already changed in memory; only the write waits when the lock is busy.
  TryLock lock(cfg_.state().global_lock);
  if (lock.owns()) {
    cfg_.save();
  } else {
    cfg_.defer_save();
  }
}

void ControlDispatcher::start_job(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> l(jobs_m_);
    // Counted before the thread exists, so wait_for_jobs() cannot see zero while a job is being
    // started.
    ++jobs_running_;
  }
  std::thread([this, body = std::move(body)] {
    body();
    std::lock_guard<std::mutex> l(jobs_m_);
    // Decremented and notified under the same mutex the waiter checks, so the wakeup cannot be
    // missed.
    if (--jobs_running_ == 0) jobs_cv_.notify_all();
  }).detach();
}

// --- commands ---

std::vector<uint8_t> ControlDispatcher::count_folder(const CountFolderRequest& r) {
  return encode_count_reply(static_cast<uint32_t>(engine_.count_in_folder(r.folder)));
}

void ControlDispatcher::publish_job(std::string target) {
  // target is "path" or "path|advert"; the path alone decides between file and folder.
  const size_t bar = target.find('|');
  const std::string path = target.substr(0, bar);
  const std::string advert = bar == std::string::npos ? "" : target.substr(bar + 1);
  // The blocking lock is held for the whole publish, so the commands that only try the lock fail
  // while it runs.
  Lock lock(cfg_.state().global_lock);
  std::vector<std::string> targets;
  // A regular file keeps its advert in its single target. A folder path must end in '/' and is
  // scanned with the advert. Anything else leaves no target and logs "0 of 0".
  if (files::is_regular(path)) {
    targets.push_back(target);
  } else if (!path.empty() && path.back() == '/') {
    std::string why;
    if (scan_folder(path, &targets, advert, &why) != 0) {
      // A part of a folder published as if it were the whole would go unnoticed.
      log_warn("publish %s: the folder cannot be read whole (%s); nothing published", path.c_str(),
               why.c_str());
      return;
    }
  }
  size_t published = 0;
  for (const std::string& s : targets) {
    if (refused_outside(cmd::kPublish, s.substr(0, s.find('|')))) continue;  // a link that leads out
    // record() returns true for a task already recorded without appending, so only a grown job
    // list is saved.
    const size_t recorded = cfg_.jobs().size();
    if (record(engine_.publish(s, default_settings()))) ++published;
    // Saved as each task goes live and is announced: a stop or a crash part-way through a
    // folder must not lose the records of the tasks already out.
    if (cfg_.jobs().size() != recorded) cfg_.save();
  }
  log_info("publish %s: %zu of %zu files published", path.c_str(), published, targets.size());
}

std::vector<uint8_t> ControlDispatcher::publish(const PublishRequest& r) {
  if (refused_relative(cmd::kPublish, r.path) || refused_outside(cmd::kPublish, r.path))
    return encode_status_reply(cmd::kPublish, kStatusFailed);
  const PublishRequest* arg = &r;
  ProcessState& ps = cfg_.state();
  // arg points into the caller's request, which lives only until this method returns. The job
  // builds its target from it before handover.set(), and handover.wait() below holds the reply
  // until then.
  start_job([this, arg, &ps] {
    std::string target = arg->advert.empty() ? arg->path : arg->path + "|" + arg->advert;
    ps.handover.set();  // from here on the request may go
    publish_job(std::move(target));
  });
  ps.handover.wait();
  return encode_status_reply(cmd::kPublish, kStatusOk);
}

std::vector<uint8_t> ControlDispatcher::withdraw(const WithdrawRequest& r) {
  // An empty path would name every folder.
  if (refused_relative(cmd::kWithdraw, r.folder)) return encode_status_reply(cmd::kWithdraw, kStatusFailed);
  TryLock lock(cfg_.state().global_lock);
  // When the lock is busy, the reply is failed and nothing is withdrawn.
  if (!lock.owns()) return encode_status_reply(cmd::kWithdraw, kStatusFailed);
  const int rc = engine_.withdraw_folder(r.folder);
  // Saved even when the withdrawal reported an error.
  cfg_.save();
  return encode_status_reply(cmd::kWithdraw, rc == 0 ? kStatusOk : kStatusFailed);
}

std::vector<uint8_t> ControlDispatcher::reload_rules() {
  return encode_status_reply(cmd::kReloadIpRules, opts_.reload_ip_rules() ? kStatusOk : kStatusFailed);
}

std::vector<uint8_t> ControlDispatcher::set_defaults(const SetDefaultsRequest& r) {
  // Stored at once, busy lock or not; the save follows when the lock is free.
  Settings& s = cfg_.state().settings;
  s.default_upload = r.upload_limit;
  s.default_connections = r.connection_limit;
  s.default_sources = r.source_limit;
  s.http_port = r.http_port;
  s.http_send_limit = r.http_send_limit;
  s.set_password(r.password);
  save_or_defer();
  return encode_status_reply(cmd::kSetDefaults, kStatusOk);
}

std::vector<uint8_t> ControlDispatcher::set_task_limits(const SetTaskLimitsRequest& r) {
  TryLock lock(cfg_.state().global_lock);
  if (!lock.owns()) return encode_status_reply(cmd::kSetTaskLimits, kStatusFailed);
  std::vector<TaskHandle> targets;
  // A handle names one task; handle 0 takes every task that is in the folder at this moment.
  if (r.handle != 0) {
    targets.push_back(r.handle);
  } else {
    targets = folder_tasks(r.folder);
  }
  bool any_missing = false;
  for (TaskHandle h : targets) {
    ControlTaskView v;
    // A task that cannot be changed or viewed is skipped, and its records stay as they were.
    if (!engine_.set_limits(h, r.upload_limit, r.connection_limit, r.source_limit) ||
        !engine_.view(h, &v)) {
      any_missing = true;
      continue;
    }
    const std::string full = v.full_path();
    // Every record whose content path is the task's full path gets the new limits, duplicates
    // included.
    for (Job& j : cfg_.jobs()) {
      if (j.content_path != full) continue;
      j.upload_limit = r.upload_limit;
      j.connection_limit = r.connection_limit;
      j.source_limit = r.source_limit;
    }
  }
  cfg_.save();
  // Only a named task that was missing fails. A folder with missing tasks, or with none at all, is
  // answered ok.
  const bool failed = r.handle != 0 && any_missing;
  return encode_status_reply(cmd::kSetTaskLimits, failed ? kStatusFailed : kStatusOk);
}

std::vector<uint8_t> ControlDispatcher::create_from_link(const CreateFromLinkRequest& r) {
  TryLock lock(cfg_.state().global_lock);
  if (!lock.owns() || refused_relative(cmd::kCreateFromLink, r.target) || refused_outside(cmd::kCreateFromLink, r.target))
    return encode_status_reply(cmd::kCreateFromLink, kStatusFailed);
  // Looked up before the resume, so an h equal to it means the task already existed and no record
  // or save is needed.
  const TaskHandle existing = engine_.find_by_hash(r.hash);
  const TaskHandle h = engine_.resume_by_hash(r.target, r.hash, default_settings());
  if (h == 0) return encode_status_reply(cmd::kCreateFromLink, kStatusFailed);
  if (h != existing) {
    record(h);
    cfg_.save();
  }
  return encode_status_reply(cmd::kCreateFromLink, kStatusOk);
}

std::vector<uint8_t> ControlDispatcher::create_from_torrent(const CreateFromTorrentRequest& r) {
  TryLock lock(cfg_.state().global_lock);
  if (!lock.owns() || refused_relative(cmd::kCreateFromTorrent, r.torrent_path) ||
      refused_relative(cmd::kCreateFromTorrent, r.content_path) ||
      refused_outside(cmd::kCreateFromTorrent, r.content_path))
    return encode_create_reply({0, kStatusFailed});
  // The torrent is kept in the data folder under its own file name.
  const size_t slash = r.torrent_path.rfind('/');
  // For example, "/t/movie.torrent" gives file "movie.torrent" and stem "movie". A file named just
  // ".torrent" keeps that as its stem, since only names longer than 8 bytes lose the suffix.
  const std::string file = r.torrent_path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string stem = file;
  if (stem.size() > 8 && stem.ends_with(".torrent")) stem.resize(stem.size() - 8);
  const std::string copy = cfg_.state().data_folder + file;
  std::vector<uint8_t> bytes;
  // A torrent past the size any task loads would only be copied to fail later.
  if (file.empty() || !files::read_all(r.torrent_path, kMaxTorrentBytes, bytes))
    return encode_create_reply({0, kStatusFailed});
  // A task of this name owns the copy's place: the engine tells from the given file whether
  // it is that task's content, and the other task's torrent is never overwritten.
  bool name_taken = false;
  // Any task named like the stem stops the walk at once.
  engine_.walk([&](const ControlTaskView& v) { return v.name == stem ? ViewNeed::kBasic : ViewNeed::kSkip; },
               [&](const ControlTaskView&) {
                 name_taken = true;
                 return false;
               });
  // The copy is written only when no task owns the name and the copy is not the given file itself;
  // otherwise the given torrent is opened as it is.
  if (!name_taken && copy != r.torrent_path && !files::replace_atomically(copy, bytes.data(), bytes.size()))
    return encode_create_reply({0, kStatusFailed});
  NewTaskSettings s = default_settings();
  // Tasks made from a torrent start with 255 connections and 255 sources instead of the defaults.
  s.connection_limit = 255;
  s.source_limit = 255;
  // The task already at the content path, if any, is found before opening, so a reopen adds no
  // second record.
  const TaskHandle existing = [&] {
    TaskHandle found = 0;
    const std::string path = with_slash(r.content_path) + stem;
    engine_.walk([&](const ControlTaskView& v) { return v.full_path() == path ? ViewNeed::kBasic : ViewNeed::kSkip; },
                 [&](const ControlTaskView& v) {
                   found = v.handle;
                   return false;
                 });
    return found;
  }();
  // The content path is the given folder with the stem appended: "/m" and stem "movie" give
  // "/m/movie".
  const TaskHandle h = engine_.open_from_torrent(with_slash(r.content_path) + stem, name_taken ? r.torrent_path : copy, s);
  if (h == 0) return encode_create_reply({0, kStatusFailed});
  if (h != existing) {
    record(h);
    cfg_.save();
  }
  return encode_create_reply({h, kStatusOk});
}

std::vector<uint8_t> ControlDispatcher::task_control(const TaskControlRequest& r) {
  TryLock lock(cfg_.state().global_lock);
  if (!lock.owns()) return encode_status_reply(cmd::kTaskControl, kStatusFailed);
  switch (r.operation) {
    case kOpActivate:
    case kOpPause: {
      const uint8_t state = to_byte(r.operation == kOpActivate ? RunState::kActive : RunState::kPaused);
      ControlTaskView v;
      // Activate and pause answer ok even when the task is missing. Records are changed and saved
      // only when the engine accepted the change.
      if (engine_.set_run_state(r.handle, state) && engine_.view(r.handle, &v)) {
        for (Job& j : cfg_.jobs())
          if (j.content_path == v.full_path()) j.run_state = state;
        cfg_.save();
      }
      return encode_status_reply(cmd::kTaskControl, kStatusOk);
    }
    case kOpRemove: {
      // A removal succeeds only with a zero return, and the save follows only then.
      const int rc = engine_.remove(r.handle);
      if (rc != 0) return encode_status_reply(cmd::kTaskControl, kStatusRemoveFailed);
      cfg_.save();
      return encode_status_reply(cmd::kTaskControl, kStatusOk);
    }
    // An unknown operation gets the same status as a failed removal.
    default:
      return encode_status_reply(cmd::kTaskControl, kStatusRemoveFailed);
  }
}

std::vector<uint8_t> ControlDispatcher::list_tasks(const std::string& folder, bool published_only) {
  const uint32_t code = published_only ? cmd::kListPublished : cmd::kListTasks;
  ReplyBuilder b(list_reply_code(code), reply_buffer_size(code));
  // A given folder selects its tasks by exact folder. With no folder, 1043 takes tracked published
  // tasks, and 1034 takes tasks with a connection plus tasks fetched from a hash or a torrent.
  auto take = [&](const ControlTaskView& v) {
    bool t;
    if (!folder.empty()) {
      t = v.folder == folder;
    } else if (published_only) {
      t = v.kind == to_byte(TaskCategory::kPublishedTracked);
    } else {
      t = v.connections > 0 || v.kind == to_byte(TaskCategory::kFromHash) || v.kind == to_byte(TaskCategory::kFromTorrent);
    }
    return t ? ViewNeed::kFull : ViewNeed::kSkip;
  };
  // A full buffer ends the listing: a reply is always a whole prefix.
  auto add = [&](const ControlTaskView& v) { return b.add(entry_of(v, published_only)); };
  if (folder.empty())
    engine_.walk(take, add);
  else
    engine_.walk_folder(folder, take, add);
  return b.finish();
}

std::vector<uint8_t> ControlDispatcher::list_peers(const ListPeersRequest& r) {
  ReplyBuilder b(list_reply_code(cmd::kListPeers), reply_buffer_size(cmd::kListPeers));
  TaskHandle h = r.handle;
  // A nonzero handle wins; the hash is used only when the handle is 0 and a hash was decoded.
  if (h == 0 && r.hash) h = engine_.find_by_hash(*r.hash);
  if (h != 0) {
    for (const PeerRecord& p : engine_.peers(h))
      if (!b.add(p)) break;
  }
  return b.finish();
}

std::vector<uint8_t> ControlDispatcher::report(const ReportRequest& r) {
  ReplyBuilder b(list_reply_code(cmd::kReport), reply_buffer_size(cmd::kReport, r.selector));
  const bool by_folder = r.selector & kReportByFolder;
  const bool by_date = r.selector & kReportByDate;
  const bool by_path = r.selector & kReportByPath;
  // Only kPublished tasks are selected. The folder bit wins over the date bit, which wins over the
  // path bit. With the folder and date bits, the folder must equal the filter and the date must be
  // in range. With the date bit alone, the date must be in range and the filter must appear in the
  // full path. With no bit, every published task is selected.
  auto selected = [&](const ControlTaskView& v) {
    if (v.kind != to_byte(TaskCategory::kPublished)) return false;
    const bool in_range = v.creation_date >= r.from && v.creation_date <= r.to;
    if (by_folder) return v.folder == r.filter && (!by_date || in_range);
    if (by_date) return in_range && v.full_path().find(r.filter) != std::string::npos;
    if (by_path) return v.full_path().find(r.filter) != std::string::npos;
    return true;
  };
  // Each folder's tasks from the last added to the first.
  std::vector<ReportRecord> folder_records;
  std::string current;
  bool room = true;
  // Once an add fails, room stays false: the rest of the flush is dropped and keep ends the walk.
  auto flush = [&] {
    for (auto it = folder_records.rbegin(); room && it != folder_records.rend(); ++it)
      room = b.add(*it);
    folder_records.clear();
  };
  auto need = [&](const ControlTaskView& v) { return selected(v) ? ViewNeed::kBasic : ViewNeed::kSkip; };
  auto keep = [&](const ControlTaskView& v) {
    // Records gather per folder. A new folder flushes the previous one in reverse, and the call
    // after the walk flushes the last.
    if (v.folder != current) {
      flush();
      current = v.folder;
    }
    folder_records.push_back({v.report_size, v.creation_date, v.hash, v.full_path()});
    return room;
  };
  if (by_folder)
    engine_.walk_folder(r.filter, need, keep);
  else
    engine_.walk(need, keep);
  flush();
  return b.finish();
}

std::vector<uint8_t> ControlDispatcher::server_info() {
  const Settings& s = cfg_.state().settings;
  // The totals come from the engine; the rest comes from the stored settings.
  const EngineTotals t = engine_.totals();
  ServerInfo info;
  info.peer_id = s.peer_id();
  info.sent_mib = t.sent_mib;
  info.received_mib = t.received_mib;
  info.send_rate = t.send_rate;
  info.receive_rate = t.receive_rate;
  info.task_count = t.task_count;
  info.http_port = s.http_port;
  info.http_send_limit = s.http_send_limit;
  info.default_upload = s.default_upload;
  info.default_connections = s.default_connections;
  info.default_sources = s.default_sources;
  info.logged_in = t.logged_in;
  info.password = s.password();
  return encode_server_info(info);
}

std::vector<uint8_t> ControlDispatcher::list_one(TaskHandle h) {
  ReplyBuilder b(list_reply_code(cmd::kListOne), reply_buffer_size(cmd::kListOne));
  ControlTaskView v;
  // Handle 0, or an unknown handle, gives an empty list rather than a failure.
  if (h != 0 && engine_.view(h, &v)) b.add(entry_of(v, false));
  return b.finish();
}

std::vector<uint8_t> ControlDispatcher::list_files(TaskHandle h) {
  ReplyBuilder b(list_reply_code(cmd::kListFiles), reply_buffer_size(cmd::kListFiles));
  if (h != 0) {
    // Files are added until the reply buffer is full; the reply holds those that fit.
    for (const FileRecord& f : engine_.files(h))
      if (!b.add(f)) break;
  }
  return b.finish();
}

std::vector<uint8_t> ControlDispatcher::select_stream(const SelectStreamRequest& r) {
  // An index equal to the file count is already past the last file.
  const size_t count = r.handle == 0 ? 0 : engine_.files(r.handle).size();
  if (r.file_index >= count || !engine_.select_stream(r.handle, r.file_index))
    return encode_status_reply(cmd::kSelectStream, kStatusFailed);
  return encode_status_reply(cmd::kSelectStream, kStatusOk);
}

std::vector<uint8_t> ControlDispatcher::list_by_path(const std::string& path) {
  ReplyBuilder b(list_reply_code(cmd::kListByPath), reply_buffer_size(cmd::kListByPath));
  // Only the first task at the path is listed: the add returns false to stop the walk.
  engine_.walk([&](const ControlTaskView& v) { return v.full_path() == path ? ViewNeed::kFull : ViewNeed::kSkip; },
               [&](const ControlTaskView& v) {
                 b.add(entry_of(v, false));
                 return false;
               });
  return b.finish();
}

void ControlDispatcher::publish_file_job(PublishFileRequest r) {
  // Runs on its own thread and blocks on the global lock until it is free.
  Lock lock(cfg_.state().global_lock);
  // The torrent is reused when it is already there.
  if (!files::is_regular(r.torrent_stem + ".torrent") &&
      write_single_file_torrent(r.content_path, r.torrent_stem, r.name, opts_.tracker_url, r.advert,
                                opts_.pause_hashing.value_or(deployment().hash_pause)) != 0) {
    log_warn("publish %s: no torrent could be written", r.content_path.c_str());
    return;
  }
  std::string target = r.content_path;
  if (!r.advert.empty()) target += "|" + r.advert;
  // The task's files in the data folder go under the stem asked for, unless another task has
  // it (then its torrent there was reused above, never rewritten, and the engine picks).
  const std::string stem = stem_of_second_path(cfg_.state().data_folder, r.torrent_stem);
  if (record(engine_.publish(target, default_settings(), stem))) {
    cfg_.save();
    log_info("publish %s: published", r.content_path.c_str());
  } else {
    log_warn("publish %s: not published", r.content_path.c_str());
  }
}

std::vector<uint8_t> ControlDispatcher::publish_file(const PublishFileRequest& r) {
  // The stem must be absolute before refused_stem checks it; the content path is checked last,
  // against the publish roots.
  if (refused_relative(cmd::kPublishFile, r.content_path) || refused_relative(cmd::kPublishFile, r.torrent_stem) ||
      refused_stem(r.torrent_stem) || refused_outside(cmd::kPublishFile, r.content_path))
    return encode_status_reply(cmd::kPublishFile, kStatusFailed);
  const PublishFileRequest* arg = &r;
  ProcessState& ps = cfg_.state();
  start_job([this, arg, &ps] {
    // Copied before handover.set(), since after that the caller's request may be gone.
    PublishFileRequest mine = *arg;
    ps.handover.set();
    publish_file_job(std::move(mine));
  });
  ps.handover.wait();
  return encode_status_reply(cmd::kPublishFile, kStatusOk);
}

std::vector<uint8_t> ControlDispatcher::set_advert(const SetAdvertRequest& r) {
  if (r.handle != 0) {
    ControlTaskView v;
    // A named task that does not exist is answered ok; otherwise the engine's code is sent as the
    // status byte.
    if (!engine_.view(r.handle, &v)) return encode_status_reply(cmd::kSetAdvert, kStatusOk);
    const int rc = engine_.set_advert(r.handle, r.advert);
    return encode_status_reply(cmd::kSetAdvert, static_cast<uint8_t>(rc));
  }
  // Each task of the folder is changed in turn. The first one that fails ends the loop with a
  // failed reply, and those before it keep their new advert.
  for (TaskHandle h : folder_tasks(r.folder)) {
    if (engine_.set_advert(h, r.advert) != 0)
      return encode_status_reply(cmd::kSetAdvert, kStatusFailed);
  }
  return encode_status_reply(cmd::kSetAdvert, kStatusOk);
}

std::vector<uint8_t> ControlDispatcher::set_media_folder(const SetMediaFolderRequest& r) {
  if (refused_relative(cmd::kSetMediaFolder, r.media_folder))
    return encode_status_reply(cmd::kSetMediaFolder, kStatusFailed);
  TryLock lock(cfg_.state().global_lock);
  // Busy: nothing was stored, and the manager must hear it.
  if (!lock.owns()) return encode_status_reply(cmd::kSetMediaFolder, kStatusFailed);
  cfg_.state().settings.connect_attempt_limit = r.connect_attempt_limit;
  // The media folder is stored with a trailing '/', and the connect attempt limit is set alongside
  // it.
  cfg_.state().set_media_folder(with_slash(r.media_folder));
  cfg_.save();
  return encode_status_reply(cmd::kSetMediaFolder, kStatusOk);
}

std::vector<uint8_t> ControlDispatcher::set_flags(const SetFlagsRequest& r) {
  // Only the two known bits can change; other bits in the mask are dropped. A mask of 0 changes
  // nothing but is still answered ok.
  const uint8_t mask = r.mask & (kFlagKeycode | kFlagNoSave);
  std::vector<TaskHandle> targets;
  // No handle and no folder gives no target and an ok reply.
  if (r.handle != 0) {
    targets.push_back(r.handle);
  } else if (!r.folder.empty()) {
    targets = folder_tasks(r.folder);
  }
  std::vector<std::string> paths;
  for (TaskHandle h : targets) {
    ControlTaskView v;
    if (engine_.set_flags(h, mask, r.values) && engine_.view(h, &v)) paths.push_back(v.full_path());
  }
  if (mask == 0 || paths.empty()) return encode_status_reply(cmd::kSetFlags, kStatusOk);
  // Job records change only under the global lock: now, or by the housekeeping thread.
  auto edit = [paths, mask, values = r.values](std::vector<Job>& jobs) {
    for (Job& j : jobs) {
      for (const std::string& p : paths) {
        if (j.content_path == p) j.flags = static_cast<uint8_t>((j.flags & ~mask) | (values & mask));
      }
    }
  };
  TryLock lock(cfg_.state().global_lock);
  if (lock.owns()) {
    edit(cfg_.jobs());
    cfg_.save();
  } else {
    cfg_.defer_save(edit);
  }
  return encode_status_reply(cmd::kSetFlags, kStatusOk);
}

std::vector<uint8_t> ControlDispatcher::list_by_hash(const TaskHash& hash) {
  ReplyBuilder b(list_reply_code(cmd::kListByHash), reply_buffer_size(cmd::kListByHash));
  ControlTaskView v;
  // A hash that no task has gives an empty list.
  const TaskHandle h = engine_.find_by_hash(hash);
  if (h != 0 && engine_.view(h, &v)) b.add(entry_of(v, false));
  return b.finish();
}

}  // namespace wexa
