// The options page's save, the limit checks of the properties panel and the batch dialog, and
// the figures the properties panel shows of one file.
//
// Every check names its field; nothing is sent before all checks pass. Numbers are read as
// the digits-only fields give them (leading digits, saturating).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "manager/client/control_client.h"
#include "manager/core/settings.h"
#include "protocol/replies.h"

namespace wexa::manager {

// The decimal value of a digits-only field: its leading digits, saturated at 2^32 - 1.
uint32_t field_number(std::string_view text);

// The options page's fields as text.
struct OptionsForm {
  bool by_domain = false;
  std::string web;
  std::string ip;
  std::string port;
  bool http_fallback = true;
  std::string bandwidth;
  std::string send_limit;
  std::string connections;
  std::string sources;
  std::string password;
};

enum class OptionsField { kNone, kWeb, kIp, kPort, kBandwidth, kSendLimit, kConnections, kSources, kPassword };

struct OptionsSave {
  const char* refusal = nullptr;  // the message, caption "提示"
  OptionsField field = OptionsField::kNone;
  std::optional<DefaultUpload> send;  // set when every check passed: command 1029
};

// The fields as the options page opens: identity, port and HTTP fallback from the registry
// (an absent "player" is stored as "Y"), the server's defaults from its information record
// when that query succeeded (`info` not null), else empty.
OptionsForm open_options(RegistryStore& store, const std::function<std::string()>& own_address,
                         const ServerInfo* info);

// Checks and stores the options as "确定保存" does: identity, port and HTTP fallback go to the
// registry as soon as their own checks pass (even when a later check fails); an empty port is
// stored as "8032", an empty bandwidth as "16", and "bandwidth" = "0" with the fallback off.
OptionsSave save_options(RegistryStore& store, const OptionsForm& form);

// After command 1029: the message and whether it is an error (caption "错误").
const char* options_result_message(int result, bool* error);

// The three limit fields of the properties panel and the batch dialog.
struct LimitsForm {
  std::string send_limit;
  std::string connections;
  std::string sources;
};
enum class LimitsField { kNone, kSendLimit, kConnections, kSources };
enum class LimitsDialog { kPanel, kBatch };
struct LimitsCheck {
  const char* refusal = nullptr;
  LimitsField field = LimitsField::kNone;
  TaskLimits limits;  // when no refusal
};
LimitsCheck check_limits(LimitsDialog dialog, const LimitsForm& form);

// The properties panel's texts for one file.
struct FileProperties {
  std::string name_line;    // "文件名： %s"
  std::string kind_line;    // "任务类型：..."
  std::string speed_line;   // "发送速度：..."
  std::string hash;
  std::string send_limit;   // KB/s (the record's units × 4)
  std::string connections;
  std::string sources;
  bool anti_leech = false;
  bool anti_download = false;
  bool editable = false;    // published: save, advert and switches enabled
};
// Completion is received × 100 / size (a percentage, at most 100; 0 for an empty file).
uint32_t completion_percent(const control::TaskListEntry& e);
FileProperties file_properties(const control::TaskListEntry& e);

}  // namespace wexa::manager
