// What the control commands need of the publishing engine, as one narrow interface: a walk
// over the task table that yields plain snapshots, and the operations that create, change and
// remove tasks by handle. The dispatcher keeps every selection rule of the protocol on its own
// side, so an engine only answers questions about single tasks and the table order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/digest.h"
#include "protocol/codes.h"
#include "protocol/replies.h"
#include "server/config.h"

namespace wexa {

// One task as the control commands see it, copied under the task-table lock.
struct ControlTaskView {
  control::TaskHandle handle = 0;
  std::string folder;  // the table key: the content path up to its last '/'
  std::string name;    // the file name (folder + name is the full path)
  TaskHash hash{};
  uint8_t kind = 0;    // 1 to 4
  uint32_t connections = 0;    // live peer connections
  uint32_t report_size = 0;    // low 32 bits: the first file's size for several files
  uint32_t creation_date = 0;  // the torrent's, seconds since 1970
  // --- the fields above make a basic view; the rest only a full one ---
  std::string advert;  // the task's advert address; empty when it has none
  uint64_t total_size = 0;
  uint64_t completed = 0;  // verified bytes
  uint64_t sent = 0;       // since creation
  uint64_t received = 0;
  uint32_t send_rate = 0;
  uint32_t receive_rate = 0;
  uint8_t upload_limit = 0;  // units of 4096 bytes per second
  uint8_t connection_limit = 0;
  uint8_t source_limit = 0;
  uint8_t run_state = 0;
  uint8_t flags = 0;  // control::kFlagKeycode, control::kFlagNoSave
  uint32_t sources = 0;  // sources the task knows
  bool complete = false;

  std::string full_path() const { return folder + name; }
};

// The settings a new task starts with.
struct NewTaskSettings {
  uint8_t upload_limit = 0;
  uint8_t connection_limit = 0;
  uint8_t source_limit = 0;
  uint8_t run_state = 1;
  uint8_t flags = 0;
};

// Totals of the server information reply.
struct EngineTotals {
  uint32_t sent_mib = 0;
  uint32_t received_mib = 0;
  uint32_t send_rate = 0;
  uint32_t receive_rate = 0;  // fetching tasks only
  uint32_t task_count = 0;    // as counted by the last periodic pass
  bool logged_in = false;     // to the index server
};

// What a walk needs of a task, decided from its basic view.
enum class ViewNeed { kSkip, kBasic, kFull };
using TaskFilter = std::function<ViewNeed(const ControlTaskView& basic)>;
using TaskVisitor = std::function<bool(const ControlTaskView&)>;

class ControlEngine {
 public:
  virtual ~ControlEngine() = default;

  // Every task in table order (folders in byte order, each folder's tasks in the order they
  // were added), under the task-table lock. `need` sees a basic view of each task; fn gets
  // the tasks it keeps, as basic or full views. The walk stops when fn returns false. A full
  // view reads the task's meters and locks, so walks over many tasks keep them basic.
  virtual void walk(const TaskFilter& need, const TaskVisitor& fn) = 0;
  // The tasks of one folder (equal to it), in table order. The engine may skip the others
  // without looking at them.
  virtual void walk_folder(const std::string& folder, const TaskFilter& need, const TaskVisitor& fn) {
    walk([&](const ControlTaskView& v) { return v.folder == folder ? need(v) : ViewNeed::kSkip; }, fn);
  }
  // Every task, full views.
  void walk(const TaskVisitor& fn) {
    walk([](const ControlTaskView&) { return ViewNeed::kFull; }, fn);
  }
  // The task with this handle; false when there is none.
  virtual bool view(control::TaskHandle h, ControlTaskView* out) = 0;
  // The handle of the task with this hash, 0 when none.
  virtual control::TaskHandle find_by_hash(const TaskHash& hash) = 0;
  virtual size_t count_in_folder(const std::string& folder) = 0;
  virtual EngineTotals totals() = 0;

  // Creating tasks; each returns the handle of the task, 0 when none results.
  // target: the content path, optionally followed by "|" and the advert address. The task's
  // kind (3, or 4 when its torrent names a tracker of its own) is the engine's to decide.
  // An already published file gives its existing task. stem: what its torrent and resume
  // files in the data folder are to be named after (relative to it; empty: the engine's
  // choice); the engine takes another when a task uses it.
  virtual control::TaskHandle publish(const std::string& target, const NewTaskSettings& s,
                                      const std::string& stem = {}) = 0;
  virtual control::TaskHandle resume_by_hash(const std::string& content_path, const TaskHash& hash,
                                             const NewTaskSettings& s) = 0;
  virtual control::TaskHandle open_from_torrent(const std::string& content_path,
                                                const std::string& torrent_path,
                                                const NewTaskSettings& s) = 0;
  // What a job record of the task holds; false when there is no such task.
  virtual bool describe(control::TaskHandle h, TaskDescription* out) = 0;

  // Withdraws the published tasks of the folder and their job records. 0, or -1 when the job
  // records could not be changed.
  virtual int withdraw_folder(const std::string& folder) = 0;
  // Run state 1 or 2. False when there is no such task.
  virtual bool set_run_state(control::TaskHandle h, uint8_t state) = 0;
  // Deactivates, removes the job records and destroys the task. 0 (also for no such task), or
  // 255 when the job records could not be changed (the task stays).
  virtual int remove(control::TaskHandle h) = 0;
  virtual bool set_limits(control::TaskHandle h, uint8_t upload, uint8_t connections,
                          uint8_t sources) = 0;
  // 0 success, else the task's failure code.
  virtual int set_advert(control::TaskHandle h, const std::string& advert) = 0;
  // Copies the bits of `values` selected by `mask` into the task flags; false when none.
  virtual bool set_flags(control::TaskHandle h, uint8_t mask, uint8_t values) = 0;
  // One record per connection, in the task's connection order.
  virtual std::vector<control::PeerRecord> peers(control::TaskHandle h) = 0;
  // One record per data file.
  virtual std::vector<control::FileRecord> files(control::TaskHandle h) = 0;
  // Restarts the HTTP gateway and streams the task's file with this index (the caller has
  // checked the index against the file count). False when there is no such task.
  virtual bool select_stream(control::TaskHandle h, uint8_t index) = 0;
};

// The engine the server's control loop talks to.
ControlEngine& server_control_engine();

}  // namespace wexa
