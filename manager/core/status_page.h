// The root page's texts: what the start/stop button and the status line say in each service
// state, and the server's figures from its information record.
#pragma once

#include <cstdint>
#include <string>

#include "manager/client/control_client.h"
#include "platform/service.h"

namespace wexa::manager {

struct StatusLine {
  const char* button;   // 1012
  bool button_enabled;
  const char* status;   // 1013
  bool figures;         // the server's figures are shown (running), else the stopped values
};
StatusLine status_line(ServiceState state);

struct StatusFigures {
  std::string server_id;
  std::string sent;          // counted in MB: "%.2f GB" above 1023, else "%d MB"
  std::string received;
  std::string send_rate;     // bytes per second: "%d KB/S" above 1023, else "%d B/S"
  std::string receive_rate;
  std::string send_limit;    // "%d KB/S" of the record's units × 4
  std::string connections;   // "%d 个"
  std::string sources;
  std::string files;         // published files the server counts
  std::string directories;   // published directories the manager keeps
};
StatusFigures status_figures(const ServerInfo& info, size_t directories);
// What the page shows while the service is not running ("0 KB", "0 KB/S", the rest empty).
StatusFigures stopped_figures(const std::string& last_server_id);

}  // namespace wexa::manager
