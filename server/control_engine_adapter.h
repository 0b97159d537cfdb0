// The control commands' view of the publishing engine: every call goes to the Engine, and
// every snapshot is taken under its task-table lock.
#pragma once

#include <functional>

#include "server/control_engine.h"

namespace wexa {

class Engine;

class EngineControl final : public ControlEngine {
 public:
  // logged_in tells whether the index server accepted the log-in (false when not given);
  // restart_gateway stops and starts the HTTP gateway before a stream file is chosen.
  explicit EngineControl(Engine& e, std::function<bool()> logged_in = {},
                         std::function<void()> restart_gateway = {})
      : e_(e), logged_in_(std::move(logged_in)), restart_gateway_(std::move(restart_gateway)) {}

  using ControlEngine::walk;
  void walk(const TaskFilter& need, const TaskVisitor& fn) override;
  void walk_folder(const std::string& folder, const TaskFilter& need, const TaskVisitor& fn) override;
  bool view(control::TaskHandle h, ControlTaskView* out) override;
  control::TaskHandle find_by_hash(const TaskHash& hash) override;
  size_t count_in_folder(const std::string& folder) override;
  EngineTotals totals() override;
  control::TaskHandle publish(const std::string& target, const NewTaskSettings& s,
                              const std::string& stem) override;
  control::TaskHandle resume_by_hash(const std::string& content_path, const TaskHash& hash,
                                     const NewTaskSettings& s) override;
  control::TaskHandle open_from_torrent(const std::string& content_path, const std::string& torrent_path,
                                        const NewTaskSettings& s) override;
  bool describe(control::TaskHandle h, TaskDescription* out) override;
  int withdraw_folder(const std::string& folder) override;
  bool set_run_state(control::TaskHandle h, uint8_t state) override;
  int remove(control::TaskHandle h) override;
  bool set_limits(control::TaskHandle h, uint8_t upload, uint8_t connections, uint8_t sources) override;
  int set_advert(control::TaskHandle h, const std::string& advert) override;
  bool set_flags(control::TaskHandle h, uint8_t mask, uint8_t values) override;
  std::vector<control::PeerRecord> peers(control::TaskHandle h) override;
  std::vector<control::FileRecord> files(control::TaskHandle h) override;
  bool select_stream(control::TaskHandle h, uint8_t index) override;

 private:
  Engine& e_;
  std::function<bool()> logged_in_;
  std::function<void()> restart_gateway_;
};

}  // namespace wexa
