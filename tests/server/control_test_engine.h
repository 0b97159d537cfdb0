// An in-memory task table behind the control commands' engine interface, for the control
// protocol tests and the dispatcher fuzzer: tasks are plain records in folder order, their job
// records go through a real Config, and published files must exist on disk.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/digest.h"
#include "server/config.h"
#include "server/control_engine.h"

namespace wexa::test {

// Derives a default task hash as the SHA-1 of the string's bytes; add feeds it folder plus name,
// so "/r/Media/" and "clip.rm" hash the text "/r/Media/clip.rm".
inline TaskHash hash_text(const std::string& s) { return sha1(s.data(), s.size()); }

// Tasks live in table_, grouped by folder key and kept in insertion order within each folder.
// Handles come from next_, so 0 is free to mean "no task" in every handle-returning method. The
// mutex is recursive, so a visitor given to walk may call back into this engine on the same thread
// without deadlocking.
class TestEngine : public ControlEngine {
 public:
  // Only a reference is kept, so the Config must outlive this engine.
  explicit TestEngine(Config& cfg) : cfg_(cfg) {}

  // Adds a task without a file behind it; returns its handle.
  control::TaskHandle add(const std::string& folder, const std::string& name, uint8_t kind,
                          ControlTaskView extra = {}) {
    std::lock_guard<std::recursive_mutex> g(m_);
    // Fields of extra survive except handle, folder, name and kind, which are overwritten below.
    ControlTaskView v = extra;
    v.handle = next_++;
    v.folder = folder;
    v.name = name;
    v.kind = kind;
    // Two tasks added with the same folder and name and no explicit hash share a hash;
    // find_by_hash then returns whichever walk reaches first.
    if (v.hash == TaskHash{}) v.hash = hash_text(folder + name);
    table_[folder].push_back(v);
    return v.handle;
  }
  // Canned answers for peers() and files(); a later call replaces the earlier list for that
  // handle.
  void set_peers(control::TaskHandle h, std::vector<control::PeerRecord> p) { peers_[h] = std::move(p); }
  void set_files(control::TaskHandle h, std::vector<control::FileRecord> f) { files_[h] = std::move(f); }
  size_t size() {
    std::lock_guard<std::recursive_mutex> g(m_);
    size_t n = 0;
    for (auto& [k, l] : table_) n += l.size();
    return n;
  }
  // Knobs read back by tests: select_stream stores its index here (-1 until called), totals
  // reports logged_in, and a nonzero advert_result is returned by set_advert without changing any
  // task.
  int selected_stream = -1;
  bool logged_in = false;
  int advert_result = 0;

  using ControlEngine::walk;
  // Visits folders in map key order, then tasks in insertion order; a visitor returning false
  // stops the whole walk.
  void walk(const TaskFilter& need, const TaskVisitor& fn) override {
    std::lock_guard<std::recursive_mutex> g(m_);
    for (auto& [folder, list] : table_)
      for (auto& v : list) {
        const ViewNeed n = need(v);
        if (n == ViewNeed::kSkip) continue;
        if (n == ViewNeed::kBasic) {
          // Only the basic fields: a dispatcher that reads more sees them empty.
          ControlTaskView b;
          b.handle = v.handle;
          b.folder = v.folder;
          b.name = v.name;
          b.hash = v.hash;
          b.kind = v.kind;
          b.connections = v.connections;
          b.report_size = v.report_size;
          b.creation_date = v.creation_date;
          if (!fn(b)) return;
        } else if (!fn(v)) {
          return;
        }
      }
  }
  bool view(control::TaskHandle h, ControlTaskView* out) override {
    std::lock_guard<std::recursive_mutex> g(m_);
    ControlTaskView* v = find(h);
    if (v) *out = *v;
    return v != nullptr;
  }
  // The visitor returns false as soon as h is set, so the first matching task in walk order wins;
  // 0 when none matches.
  control::TaskHandle find_by_hash(const TaskHash& hash) override {
    control::TaskHandle h = 0;
    walk([&](const ControlTaskView& v) {
      if (v.hash == hash) h = v.handle;
      return h == 0;
    });
    return h;
  }
  size_t count_in_folder(const std::string& folder) override {
    std::lock_guard<std::recursive_mutex> g(m_);
    auto it = table_.find(folder);
    return it == table_.end() ? 0 : it->second.size();
  }
  EngineTotals totals() override {
    EngineTotals t;
    walk([&](const ControlTaskView& v) {
      // Each task's bytes are shifted to whole MiB before summing, so two tasks of 1.5 MiB each
      // add up to 2, not 3.
      t.sent_mib += static_cast<uint32_t>(v.sent >> 20);
      t.received_mib += static_cast<uint32_t>(v.received >> 20);
      t.send_rate += v.send_rate;
      // Receive rate counts only kinds 1 and 2, the tasks made by resume_by_hash and
      // open_from_torrent; published tasks (kind 3) are left out.
      if (v.kind == 1 || v.kind == 2) t.receive_rate += v.receive_rate;
      ++t.task_count;
      return true;
    });
    t.logged_in = logged_in;
    return t;
  }
  control::TaskHandle publish(const std::string& target, const NewTaskSettings& s,
                              const std::string& = {}) override {
    // The target may carry an advert after '|': "/r/Media/clip.rm|hi" gives path
    // "/r/Media/clip.rm" and advert "hi". Anything that is not a regular file yields 0.
    const size_t bar = target.find('|');
    const std::string path = target.substr(0, bar);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // With no '/' in the path, rfind gives npos and slash + 1 wraps to 0, so the folder is "" and
    // the name is the whole path.
    const size_t slash = path.rfind('/');
    ControlTaskView v = settings_view(s);
    v.advert = bar == std::string::npos ? "" : target.substr(bar + 1);
    v.total_size = v.completed = static_cast<uint64_t>(st.st_size);
    v.report_size = static_cast<uint32_t>(st.st_size);
    v.creation_date = static_cast<uint32_t>(std::time(nullptr));
    v.complete = true;
    const std::string folder = path.substr(0, slash + 1), name = path.substr(slash + 1);
    control::TaskHandle existing = 0;
    walk([&](const ControlTaskView& t) {
      if (t.folder == folder && t.name == name) existing = t.handle;
      return existing == 0;
    });
    // Republishing the same folder and name returns the existing handle unchanged; the new size
    // and advert are dropped.
    return existing ? existing : add(folder, name, 3, v);
  }
  control::TaskHandle resume_by_hash(const std::string& content_path, const TaskHash& hash,
                                     const NewTaskSettings& s) override {
    // A task with this hash is returned as is, whatever its path.
    if (control::TaskHandle h = find_by_hash(hash)) return h;
    const size_t slash = content_path.rfind('/');
    ControlTaskView v = settings_view(s);
    v.hash = hash;
    return add(content_path.substr(0, slash + 1), content_path.substr(slash + 1), 1, v);
  }
  control::TaskHandle open_from_torrent(const std::string& content_path, const std::string& torrent,
                                        const NewTaskSettings& s) override {
    struct stat st {};
    if (::stat(torrent.c_str(), &st) != 0) return 0;
    const size_t slash = content_path.rfind('/');
    ControlTaskView v = settings_view(s);
    // Keyed by next_ before add runs, because add hands out exactly that value as the new task's
    // handle.
    torrents_[next_] = torrent;
    return add(content_path.substr(0, slash + 1), content_path.substr(slash + 1), 2, v);
  }
  bool describe(control::TaskHandle h, TaskDescription* d) override {
    ControlTaskView v;
    if (!view(h, &v)) return false;
    d->folder = v.folder;
    d->file_name = v.name;
    // store_path is the torrent file only for tasks from open_from_torrent, otherwise empty.
    d->store_path = torrents_.count(h) ? torrents_[h] : "";
    d->hash = v.hash;
    d->upload_limit = v.upload_limit;
    d->connection_limit = v.connection_limit;
    d->source_limit = v.source_limit;
    d->run_state = v.run_state;
    d->kind = v.kind;
    d->flags = v.flags;
    return true;
  }
  // Matches the folder key exactly; an unknown folder returns 0. Only published (kind 3) tasks go,
  // each after its job records are removed from the Config. On a Config failure it returns -1,
  // leaving that task and the later ones while the earlier ones stay removed.
  int withdraw_folder(const std::string& folder) override {
    std::lock_guard<std::recursive_mutex> g(m_);
    auto it = table_.find(folder);
    if (it == table_.end()) return 0;
    auto& list = it->second;
    for (size_t i = 0; i < list.size();) {
      if (list[i].kind != 3) {
        ++i;
        continue;
      }
      if (!cfg_.remove_by_prefix(list[i].full_path())) return -1;
      // i is not advanced, so the element shifted into slot i is checked next.
      list.erase(list.begin() + static_cast<long>(i));
    }
    // Dropping the empty entry keeps count_in_folder at 0 and walk from visiting the folder.
    if (list.empty()) table_.erase(it);
    return 0;
  }
  bool set_run_state(control::TaskHandle h, uint8_t state) override {
    return change(h, [&](ControlTaskView& v) { v.run_state = state; });
  }
  int remove(control::TaskHandle h) override {
    std::lock_guard<std::recursive_mutex> g(m_);
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      auto& list = it->second;
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].handle != h) continue;
        // Any kind of task can be removed here; if the Config refuses, 255 is returned and the
        // task stays. An unknown handle also returns 0.
        if (!cfg_.remove_by_prefix(list[i].full_path())) return 255;
        list.erase(list.begin() + static_cast<long>(i));
        // Returns right away because erasing the entry invalidates it.
        if (list.empty()) table_.erase(it);
        return 0;
      }
    }
    return 0;
  }
  bool set_limits(control::TaskHandle h, uint8_t up, uint8_t conn, uint8_t src) override {
    return change(h, [&](ControlTaskView& v) {
      v.upload_limit = up;
      v.connection_limit = conn;
      v.source_limit = src;
    });
  }
  int set_advert(control::TaskHandle h, const std::string& advert) override {
    if (advert_result != 0) return advert_result;
    // An unknown handle gives 2.
    return change(h, [&](ControlTaskView& v) { v.advert = advert; }) ? 0 : 2;
  }
  bool set_flags(control::TaskHandle h, uint8_t mask, uint8_t values) override {
    return change(h, [&](ControlTaskView& v) {
      // Only bits in mask change: flags 1010, mask 0011, values 0001 give 1001.
      v.flags = static_cast<uint8_t>((v.flags & ~mask) | (values & mask));
    });
  }
  std::vector<control::PeerRecord> peers(control::TaskHandle h) override {
    auto it = peers_.find(h);
    return it == peers_.end() ? std::vector<control::PeerRecord>{} : it->second;
  }
  std::vector<control::FileRecord> files(control::TaskHandle h) override {
    auto it = files_.find(h);
    return it == files_.end() ? std::vector<control::FileRecord>{} : it->second;
  }
  // The index is not checked against the task's files; only the handle must exist.
  bool select_stream(control::TaskHandle h, uint8_t index) override {
    ControlTaskView v;
    if (!view(h, &v)) return false;
    selected_stream = index;
    return true;
  }

 private:
  // Carries the caller's limits, run state and flags; every other field keeps its default.
  static ControlTaskView settings_view(const NewTaskSettings& s) {
    ControlTaskView v;
    v.upload_limit = s.upload_limit;
    v.connection_limit = s.connection_limit;
    v.source_limit = s.source_limit;
    v.run_state = s.run_state;
    v.flags = s.flags;
    return v;
  }
  // Caller must hold m_; the pointer is valid only until table_ changes.
  ControlTaskView* find(control::TaskHandle h) {
    for (auto& [folder, list] : table_)
      for (auto& v : list)
        if (v.handle == h) return &v;
    return nullptr;
  }
  template <class F>
  bool change(control::TaskHandle h, F f) {
    std::lock_guard<std::recursive_mutex> g(m_);
    ControlTaskView* v = find(h);
    if (v) f(*v);
    return v != nullptr;
  }

  Config& cfg_;
  std::recursive_mutex m_;
  std::map<std::string, std::vector<ControlTaskView>> table_;
  std::map<control::TaskHandle, std::vector<control::PeerRecord>> peers_;
  std::map<control::TaskHandle, std::vector<control::FileRecord>> files_;
  std::map<control::TaskHandle, std::string> torrents_;
  // Starts at 1 and only grows, so handles are never reused after a remove.
  control::TaskHandle next_ = 1;
};

}  // namespace wexa::test
