/*
 * Turns the service state into the button and status texts, and the server's information record
 * into display strings. MB totals, byte rates and counts each go through one formatter, and the
 * stopped figures take their place while the service is not running.
 */
#include "manager/core/status_page.h"

#include <cstdio>

namespace wexa::manager {

namespace {

std::string megabytes_text(uint32_t mb) {
  char buf[48];
  // 1023 MB and below stay whole megabytes; 1536 MB shows as 1.50 GB.
  if (mb > 1023) {
    std::snprintf(buf, sizeof buf, "%.2f GB", mb / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%u MB", mb);
  }
  return buf;
}

std::string rate_text(uint32_t v) {
  char buf[48];
  if (v > 1023) {
    // Kilobytes are truncated: 1500 B/S shows as 1 KB/S.
    std::snprintf(buf, sizeof buf, "%u KB/S", v / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%u B/S", v);
  }
  return buf;
}

std::string count_text(uint64_t n) { return std::to_string(n) + " 个"; }

}  // namespace

StatusLine status_line(ServiceState state) {
  switch (state) {
    case ServiceState::kRunning: return {"停止服务器", true, "服务器正在运行", true};
    case ServiceState::kStartPending: return {"启动服务器", false, "正在启动服务器...", false};
    case ServiceState::kStopPending: return {"启动服务器", false, "正在停止服务器...", false};
    // Every state except running and the two pending states offers an enabled start button.
    default: return {"启动服务器", true, "服务器已停止", false};
  }
}

StatusFigures status_figures(const ServerInfo& info, size_t directories) {
  StatusFigures f;
  f.server_id = server_id_text(info);
  f.sent = megabytes_text(info.sent_mib);
  f.received = megabytes_text(info.received_mib);
  f.send_rate = rate_text(info.send_rate);
  f.receive_rate = rate_text(info.receive_rate);
  // The record counts the limit in units of 4 KB, so 256 shows as 1024 KB/S.
  f.send_limit = std::to_string(info.default_upload * 4) + " KB/S";
  f.connections = count_text(info.default_connections);
  f.sources = count_text(info.default_sources);
  f.files = count_text(info.task_count);
  f.directories = count_text(directories);
  return f;
}

StatusFigures stopped_figures(const std::string& last_server_id) {
  StatusFigures f;
  f.server_id = last_server_id;
  f.sent = f.received = "0 KB";
  f.send_rate = f.receive_rate = "0 KB/S";
  return f;
}

}  // namespace wexa::manager
