#include "server/media_watch.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/deployment.h"
#include "common/log.h"
#include "common/process_state.h"
#include "common/utf8_text.h"
#include "content/torrent_writer.h"
#include "platform/files.h"
#include "platform/ticks.h"
#include "server/config.h"
#include "server/control_dispatch.h"
#include "server/control_engine.h"

namespace wexa {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kTurnMs = 1000;  // how often waiting files are looked at again

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

constexpr uint32_t kStampEveryMs = 60'000;

// Size and change time of a regular file (a link to one counts); size -1 for anything else.
void stat_file(const std::string& path, int64_t* size, int64_t* changed) {
  FileFacts f;
  *size = -1;
  if (!file_facts(path, &f)) return;
  *size = f.size;
  *changed = f.changed_ns;
}

}  // namespace

MediaWatcher::MediaWatcher(Options o) : opts_(std::move(o)) {}

MediaWatcher::~MediaWatcher() { stop(); }

bool MediaWatcher::start(std::string* why) {
  if (!watch_.open(opts_.folder, opts_.max_folders, why)) return false;
  // The first look is made here, on the caller's thread: the caller decides what it must come
  // before (the server's, a withdrawal).
  start_stamp_ = read_stamp();
  look_at_tree(tick_count());
  start_stamp_ = 0;  // only files there at start are judged by it
  thread_ = std::thread([this] { run(); });
  return true;
}

void MediaWatcher::stop() {
  stopping_ = true;
  watch_.wake();
  if (thread_.joinable()) thread_.join();
}

int64_t MediaWatcher::read_stamp() {
  if (opts_.stamp_path.empty()) return 0;
  std::vector<uint8_t> bytes;
  std::string why;
  if (read_file_prefix(opts_.stamp_path, 8192, &bytes, &why) != ReadStatus::ok) return 0;
  // "<nanoseconds> <folder>\n"
  const std::string text(bytes.begin(), bytes.end());
  const size_t space = text.find(' ');
  char* end = nullptr;
  const long long ns = space == std::string::npos ? 0 : std::strtoll(text.c_str(), &end, 10);
  if (space == std::string::npos || end != text.c_str() + space || ns <= 0 ||
      text.compare(space + 1, std::string::npos, opts_.folder + "\n") != 0)
    return 0;  // another folder's, or not ours: every file there counts as new
  return ns;
}

void MediaWatcher::write_stamp() {
  if (opts_.stamp_path.empty() || quiet_ns_ <= written_ns_) return;
  const std::string text = std::to_string(quiet_ns_) + " " + opts_.folder + "\n";
  std::string why;
  if (!replace_file(opts_.stamp_path, opts_.stamp_path + ".tmp", text.data(), text.size(), &why))
    log_warn("media folder: %s", why.c_str());
  written_ns_ = quiet_ns_;
  written_tick_ = tick_count();
}

void MediaWatcher::run() {
  written_tick_ = tick_count();
  while (!stopping_) {
    std::vector<std::string> paths;
    const int64_t turn_ns = wall_clock_ns();
    const FolderWatch::Wait r = watch_.wait(kTurnMs, &paths);
    if (stopping_) break;
    if (r == FolderWatch::Wait::kFailed) {
      log_warn("media folder %s: the watch failed; files put there are published only by hand until a restart",
               opts_.folder.c_str());
      return;
    }
    const uint32_t now = tick_count();
    if (r == FolderWatch::Wait::kOverflow) tree_again_ = true;
    for (const std::string& p : paths) look_at(p, now);
    if (tree_again_ && waiting_.size() < opts_.max_waiting / 2) {
      tree_again_ = false;
      look_at_tree(now);
    }
    publish_settled(now);
    // Nothing waits and nothing was left out: every change before this turn has been settled.
    if (waiting_.empty() && !tree_again_) quiet_ns_ = turn_ns;
    if (tick_count() - written_tick_ >= kStampEveryMs) write_stamp();
  }
  write_stamp();
}

void MediaWatcher::look_at(const std::string& path, uint32_t now) {
  if (!publishable_name(name_of(path))) return;
  Seen s;
  stat_file(path, &s.size, &s.changed_ns);
  consider(path, s, now);
}

void MediaWatcher::consider(const std::string& path, Seen s, uint32_t now) {
  if (s.size < 0) {
    waiting_.erase(path);
    return;
  }
  auto h = handled_.find(path);
  if (h != handled_.end() && h->second.size == s.size && h->second.changed_ns == s.changed_ns) return;
  auto w = waiting_.find(path);
  if (w != waiting_.end()) {
    if (w->second.size != s.size || w->second.changed_ns != s.changed_ns) w->second = Seen{s.size, s.changed_ns, now};
    return;
  }
  if (waiting_.size() >= opts_.max_waiting) {
    // A flood: the others are found again by a look at the whole tree once these are done.
    if (!flood_reported_)
      log_info("media folder %s: %zu files wait to be published; more are taken once these are done",
               opts_.folder.c_str(), waiting_.size());
    flood_reported_ = true;
    tree_again_ = true;
    return;
  }
  s.since = now;
  waiting_.emplace(path, s);
}

void MediaWatcher::look_at_tree(uint32_t now) {
  const std::set<std::string> published = opts_.published ? opts_.published() : std::set<std::string>{};
  std::error_code ec;
  fs::recursive_directory_iterator it(text_path(opts_.folder), fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && !stopping_; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (name.empty() || name[0] == '.') {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // Other files are never published: neither stat'ed nor remembered.
    if (!publishable_name(name)) continue;
    const std::string path = path_text(it->path());
    Seen s;
    stat_file(path, &s.size, &s.changed_ns);
    // Published already (a recorded task), or seen by the watcher before the last stop and
    // left unpublished by the operator since: taken as handled as it is now.
    if (published.contains(path) || (s.size >= 0 && s.changed_ns < start_stamp_)) {
      handled_[path] = s;
      continue;
    }
    consider(path, s, now);
  }
  if (ec) log_warn("media folder %s: %s; the files below it are looked at again later", opts_.folder.c_str(),
                   ec.message().c_str());
}

void MediaWatcher::publish_settled(uint32_t now) {
  std::set<std::string> published;  // read once a file is due: one walk per pass, not per file
  bool published_read = false;
  for (auto it = waiting_.begin(); it != waiting_.end() && !stopping_;) {
    Seen s;
    stat_file(it->first, &s.size, &s.changed_ns);
    if (s.size < 0) {  // gone, or no longer a file
      it = waiting_.erase(it);
      continue;
    }
    if (s.size != it->second.size || s.changed_ns != it->second.changed_ns) {  // still growing
      it->second = Seen{s.size, s.changed_ns, now};
      ++it;
      continue;
    }
    if (now - it->second.since < opts_.settle_ms) {
      ++it;
      continue;
    }
    if (!published_read && opts_.published) published = opts_.published();
    published_read = true;
    if (published.contains(it->first)) {  // published by hand (or fetched there) meanwhile
      handled_[it->first] = s;
      it = waiting_.erase(it);
      continue;
    }
    log_info("media folder: %s has stayed at %lld bytes for %u s; publishing it", it->first.c_str(),
             static_cast<long long>(s.size), opts_.settle_ms / 1000);
    opts_.publish(it->first);
    handled_[it->first] = s;
    it = waiting_.erase(it);
    now = tick_count();  // publishing took its time
  }
  if (waiting_.empty()) flood_reported_ = false;
}

// --- the server's watcher ---

namespace {
std::mutex g_m;
bool g_stopped = false;
std::unique_ptr<ControlDispatcher> g_dispatcher;
std::unique_ptr<MediaWatcher> g_watcher;
}  // namespace

void media_watch_start() {
  std::lock_guard<std::mutex> l(g_m);
  if (g_stopped || g_watcher) return;
  if (!deployment().watch_media) {
    log_info("media folder %s: not watched (WEXA_WATCH_MEDIA=0)", process().media_folder().c_str());
    return;
  }
  g_dispatcher = std::make_unique<ControlDispatcher>(config(), server_control_engine());
  MediaWatcher::Options o;
  o.folder = process().media_folder();
  if (!o.folder.empty() && o.folder.back() != '/') o.folder += '/';
  o.publish = [d = g_dispatcher.get()](const std::string& path) { d->publish_now(path); };
  o.stamp_path = process().data_folder + "media.watched";
  o.published = [] {
    std::set<std::string> out;
    server_control_engine().walk([](const ControlTaskView&) { return ViewNeed::kBasic; },
                                 [&](const ControlTaskView& v) {
                                   out.insert(v.full_path());
                                   return true;
                                 });
    return out;
  };
  auto w = std::make_unique<MediaWatcher>(o);
  std::string why;
  if (!w->start(&why)) {
    log_warn("media folder %s cannot be watched (%s); files put there are published only by hand", o.folder.c_str(),
             why.c_str());
    return;
  }
  log_info("media folder %s: watched; media files put there are published once they stop growing",
           o.folder.c_str());
  g_watcher = std::move(w);
}

void media_watch_stop() {
  std::lock_guard<std::mutex> l(g_m);
  g_stopped = true;
  g_watcher.reset();
  g_dispatcher.reset();
}

}  // namespace wexa
