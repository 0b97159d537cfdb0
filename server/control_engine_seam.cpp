// SEAM: the control commands' view of the publishing engine until the engine is on main.
// It holds no tasks, so every task command answers as for an unknown task (failure, an
// empty list, or 0 tasks); the settings commands, server information and the IP rules work
// fully. The engine's adapter replaces this file.
#include "server/control_engine.h"
#include "server/index_client.h"

namespace wexa {

namespace {

class NoEngine final : public ControlEngine {
 public:
  void walk(const TaskFilter&, const TaskVisitor&) override {}
  bool view(control::TaskHandle, ControlTaskView*) override { return false; }
  control::TaskHandle find_by_hash(const TaskHash&) override { return 0; }
  size_t count_in_folder(const std::string&) override { return 0; }
  EngineTotals totals() override {
    EngineTotals t;
    t.logged_in = index_client_logged_in();
    return t;
  }
  control::TaskHandle publish(const std::string&, const NewTaskSettings&) override { return 0; }
  control::TaskHandle resume_by_hash(const std::string&, const TaskHash&, const NewTaskSettings&) override {
    return 0;
  }
  control::TaskHandle open_from_torrent(const std::string&, const std::string&,
                                        const NewTaskSettings&) override {
    return 0;
  }
  bool describe(control::TaskHandle, TaskDescription*) override { return false; }
  int withdraw_folder(const std::string&) override { return 0; }
  bool set_run_state(control::TaskHandle, uint8_t) override { return false; }
  int remove(control::TaskHandle) override { return 0; }
  bool set_limits(control::TaskHandle, uint8_t, uint8_t, uint8_t) override { return false; }
  int set_advert(control::TaskHandle, const std::string&) override { return 1; }
  bool set_flags(control::TaskHandle, uint8_t, uint8_t) override { return false; }
  std::vector<control::PeerRecord> peers(control::TaskHandle) override { return {}; }
  std::vector<control::FileRecord> files(control::TaskHandle) override { return {}; }
  bool select_stream(control::TaskHandle, uint8_t) override { return false; }
};

}  // namespace

ControlEngine& server_control_engine() {
  static NoEngine* e = new NoEngine;
  return *e;
}

}  // namespace wexa
