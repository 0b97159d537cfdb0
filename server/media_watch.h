// The media folder, watched: a media file that appears in it (or in a folder below it) and
// then stays the same size for a few seconds is published as the control command publishes a
// single file, with a line. The watcher never withdraws or deletes anything.
//
// What it looks at: files whose names the publish rules take (publishable_name), not hidden,
// in the folder and the folders below it; at start every such file already there that no task
// has, except those the watcher saw before the last stop (see stamp_path). A file waits until its
// size and change time have stayed the same for settle_ms. At most max_waiting files wait at
// once; the rest are found again by a look at the whole tree once the waiting ones are done,
// as after a lost report. One file is published at a time, on the watcher's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/folder_watch.h"

namespace wexa {

class MediaWatcher {
 public:
  struct Options {
    std::string folder;  // ends in '/'
    uint32_t settle_ms = 5000;
    size_t max_waiting = 10'000;
    size_t max_folders = 4096;
    // Publishes one file (the control command's path); called on the watcher's thread.
    std::function<void(const std::string& path)> publish;
    // The content paths of the tasks there are now: a file among them is not published again.
    std::function<std::set<std::string>()> published;
    // Where the watcher keeps the time up to which it has looked at every change in the tree
    // (with the folder it belongs to). At start, a file that changed before that time and that
    // no task has was left unpublished by the operator (withdrawn or removed while it stayed
    // in the folder): it is not published again. Empty: nothing kept, every file there at start
    // is published.
    std::string stamp_path;
  };
  explicit MediaWatcher(Options o);
  ~MediaWatcher();
  MediaWatcher(const MediaWatcher&) = delete;
  MediaWatcher& operator=(const MediaWatcher&) = delete;

  // Opens the watch, looks at the whole tree once (on the calling thread: what is published
  // then is not published again) and starts the thread. False, with *why, when the folder cannot
  // be watched.
  bool start(std::string* why);
  // Ends the thread once the file it publishes now, if any, is done.
  void stop();

 private:
  struct Seen {
    int64_t size = -1;
    int64_t changed_ns = 0;  // change time
    uint32_t since = 0;      // tick when size and change time were last found different
  };
  void run();
  // A reported path: media files only, stat'ed here.
  void look_at(const std::string& path, uint32_t now);
  // A media file as just stat'ed: handled already, waiting, or new.
  void consider(const std::string& path, Seen s, uint32_t now);
  void look_at_tree(uint32_t now);
  void publish_settled(uint32_t now);
  int64_t read_stamp();
  void write_stamp();

  Options opts_;
  FolderWatch watch_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};  // set by stop(), which also ends the thread's wait
  std::map<std::string, Seen> waiting_;
  // Files this watcher has published (or found published), as they were then: a report of an
  // unchanged file does not publish it again.
  std::map<std::string, Seen> handled_;
  bool tree_again_ = false;  // files were left out (a flood, a lost report): look again
  bool flood_reported_ = false;
  int64_t start_stamp_ = 0;    // the stamp found at start (0: none)
  int64_t quiet_ns_ = 0;       // every change before it has been looked at and settled
  int64_t written_ns_ = 0;     // the stamp last written
  uint32_t written_tick_ = 0;
};

// The server's watcher over its media folder, publishing through the control dispatcher.
// Started once job replay is done (a recorded file comes back under its recorded stem first);
// stopped at the service's stop.
void media_watch_start();
void media_watch_stop();

}  // namespace wexa
