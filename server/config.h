// Wexa.cfg: the settings block, the media folder and the pending-job list, kept in one
// binary file in the program folder so that published and resumed tasks come back at the
// next start.
//
// Layout (little-endian): the 52-byte settings block, the media folder as a NUL-terminated
// string, then job records up to the end of the file: content path (NUL-terminated), second
// path (NUL-terminated), and a 30-byte tail (task hash[20], creation time u32, upload limit,
// connection limit, source limit, run state, kind, flags).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/process_state.h"
#include "common/task_values.h"

namespace wexa {

// A file this large is taken for damaged at load, so the image must always stay below it.
constexpr size_t kConfigSizeLimit = 4096000;
constexpr size_t kJobTailSize = 30;

// One pending job: the two paths and the fixed tail.
struct Job {
  std::string content_path;
  std::string second_path;
  TaskHash hash{};
  uint32_t created = 0;  // seconds since 1970 UTC
  uint8_t upload_limit = 0;  // units of 4096 bytes per second
  uint8_t connection_limit = 0;
  uint8_t source_limit = 0;
  uint8_t run_state = 0;  // a RunState byte
  uint8_t kind = 0;       // a TaskCategory byte
  uint8_t flags = 0;      // TaskFlag bits

  size_t encoded_size() const { return content_path.size() + 1 + second_path.size() + 1 + kJobTailSize; }
  void encode_tail(uint8_t out[kJobTailSize]) const;
  void decode_tail(const uint8_t in[kJobTailSize]);
};

// A published job's second path is the stem its torrent and resume files in the data folder
// are named after, as a full path without ".torrent" (the form control 1042 takes); empty when
// the stem is the file name, as in records written before files of one name could share a
// server.
std::string published_second_path(const std::string& data_folder, const std::string& file_name,
                                  const std::string& stem);
// The stem (relative to the data folder) that a published job's second path names; empty for
// none. A path outside the data folder (a moved program folder) keeps only its last part.
std::string stem_of_second_path(const std::string& data_folder, const std::string& second_path);

// What record-task needs to know about a task.
struct TaskDescription {
  std::string folder;      // ends in '/' (one is added when missing)
  std::string file_name;
  std::string store_path;  // the path the task's content store reports; may be empty
  TaskHash hash{};
  uint8_t upload_limit = 0;
  uint8_t connection_limit = 0;
  uint8_t source_limit = 0;
  uint8_t run_state = 0;
  uint8_t kind = 0;
  uint8_t flags = 0;
};

enum class ConfigLoad {
  loaded,      // the file was read
  created,     // there was none: defaults were written
  damaged,     // it was damaged: kept as Wexa.cfg.damaged, defaults written
  in_memory,   // the folder cannot be written: running on what is in memory, nothing saved
};

// The configuration of one program folder, over the settings, media folder and global lock
// of a ProcessState. config() is the server's own; tests make their own over a private state.
class Config {
 public:
  explicit Config(ProcessState& ps) : ps_(ps) {}

  // Reads Wexa.cfg (or writes defaults). Takes the global lock for its whole run.
  ConfigLoad load();

  // Rewrites the file whole, crash-safely. The caller holds the global lock.
  bool save();

  // Appends a job built from the task (creation time now). Does not save. Fails, with a
  // line on standard output, when the file would grow to the size limit.
  bool record_task(const TaskDescription& t);
  bool record_job(Job job);

  // Removes every job whose content path begins with prefix (all for ""), keeping the order
  // of the rest. Only tries the global lock: false, with nothing removed, when it is busy.
  bool remove_by_prefix(std::string_view prefix);

  // A change that could not be saved because the global lock was busy: remembered, so that
  // save_deferred() (the housekeeping thread) saves it once the lock is free. `edit`, when
  // given, changes the job list under the lock just before that save.
  void defer_save(std::function<void(std::vector<Job>&)> edit = {});
  // Tries the global lock; when it is free and a save is pending, applies the pending edits
  // in order and saves. True when nothing is left pending.
  bool save_deferred();
  bool save_pending() const;

  // The pending-job list, in file order. The caller holds the global lock.
  std::vector<Job>& jobs() { return jobs_; }

  // The bytes a save writes now.
  std::vector<uint8_t> image() const;
  size_t image_size() const;

  // Takes settings, media folder and jobs from a file image of at least 52 bytes (the
  // load's parser, without the file handling).
  void parse(const uint8_t* data, size_t n);

  ProcessState& state() { return ps_; }
  std::string path() const { return ps_.program_folder + "Wexa.cfg"; }
  std::string default_media_folder() const { return ps_.program_folder + "Media/"; }

 private:
  void reset_to_defaults();

  ProcessState& ps_;
  std::vector<Job> jobs_;
  bool save_failing_ = false;
  mutable std::mutex pending_m_;
  bool pending_save_ = false;
  std::vector<std::function<void(std::vector<Job>&)>> pending_edits_;  // a failing save has been reported; stay quiet until one works
};

// The server's configuration, over process().
Config& config();

}  // namespace wexa
