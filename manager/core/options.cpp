/*
 * Checks and converts the options page, the limits dialogs and the properties panel between their
 * text fields and the settings and task records. field_number is the one number parser for every
 * field. save_options writes identity, port and HTTP fallback to the registry before checking the
 * upload defaults. It builds the command payload only when every check passes. check_limits
 * applies the same ranges for the panel and the batch dialog and differs only in message wording.
 * file_properties derives the panel's texts from one task record.
 */
#include "manager/core/options.h"

#include <algorithm>
#include <cstdio>

namespace wexa::manager {

namespace {

// Formats into a 256-byte buffer; longer output is cut.
template <class... A>
std::string format(const char* f, A... a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

// Published tasks send: kind 3, and kind 4 (published with another network's tracker).
bool sending(const control::TaskListEntry& e) { return e.kind == 3 || e.kind == 4; }

}  // namespace

// Reading stops at the first non-digit, so "12a3" gives 12 and "" gives 0. The running value is
// clamped at each step, so "99999999999" gives 4294967295 without wrapping.
uint32_t field_number(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
  }
  return static_cast<uint32_t>(v);
}

// The server defaults are filled only when info is given; otherwise those four fields stay empty
// strings.
OptionsForm open_options(RegistryStore& store, const std::function<std::string()>& own_address,
                         const ServerInfo* info) {
  OptionsForm f;
  const ServerIdentity id = read_identity(store, own_address);
  f.by_domain = id.kind == IdentityKind::kDomain;
  f.web = id.web;
  f.ip = id.ip;
  f.port = id.port;
  const HttpFallback fallback = read_http_fallback(store);
  f.http_fallback = fallback.on;
  f.bandwidth = fallback.bandwidth;
  if (info) {
    f.send_limit = std::to_string(info->default_upload * 4);
    f.connections = std::to_string(info->default_connections);
    f.sources = std::to_string(info->default_sources);
    f.password = info->password;
  }
  return f;
}

OptionsSave save_options(RegistryStore& store, const OptionsForm& form) {
  OptionsSave out;
  // Each refusal returns a copy of out carrying the message and field, with send left empty.
  auto refuse = [&out](const char* message, OptionsField field) {
    out.refusal = message;
    out.field = field;
    return out;
  };
  if (form.by_domain && form.web.empty()) return refuse("域名地址不能为空！", OptionsField::kWeb);
  if (!form.by_domain && form.ip.empty()) return refuse("IP 地址不能为空！", OptionsField::kIp);
  // A port the server cannot use would be stored and sent as another number.
  const uint32_t port = form.port.empty() ? 8032 : field_number(form.port);
  if (port == 0 || port > 65535) return refuse("TCP 端口范围为 1 - 65535", OptionsField::kPort);

  // Registry writes happen here, before the upload checks below, so a later refusal still leaves
  // identity, port and fallback stored.
  store.write_string(kOptionKey, "idkey", form.by_domain ? "0" : "1");
  if (form.by_domain) {
    store.write_string(kOptionKey, "web", form.web);
  } else {
    store.write_string(kOptionKey, "ip", form.ip);
  }
  // Exported links need the HTTP port, so an empty field stands for the HTTP default.
  store.write_string(kOptionKey, "port", form.port.empty() ? "8032" : form.port);
  // With the fallback off, "0" is stored, and it also feeds the HTTP limit in the payload.
  std::string bandwidth = "0";
  if (form.http_fallback) {
    bandwidth = form.bandwidth.empty() ? "16" : form.bandwidth;
    store.write_string(kOptionKey, "player", "Y");
  } else {
    store.write_string(kOptionKey, "player", "N");
  }
  store.write_string(kOptionKey, "bandwidth", bandwidth);

  if (form.send_limit.empty()) return refuse("单任务默认发送大小不能为空！", OptionsField::kSendLimit);
  const uint32_t send = field_number(form.send_limit);
  if (send > 1024) return refuse("单任务默认发送大小范围为 0 - 1024", OptionsField::kSendLimit);
  if (form.connections.empty()) return refuse("单任务最大连接数不能为空！", OptionsField::kConnections);
  const uint32_t conns = field_number(form.connections);
  if (conns == 0 || conns > 255) return refuse("单任务最大连接数范围为 1 - 255", OptionsField::kConnections);
  if (form.sources.empty()) return refuse("单任务最大来源数不能为空！", OptionsField::kSources);
  const uint32_t sources = field_number(form.sources);
  if (sources == 0 || sources > 255) return refuse("单任务最大来源数范围为 1 - 255", OptionsField::kSources);
  // The password must have at most 19 bytes (size counts bytes, not characters).
  if (form.password.size() >= 20) return refuse("防盗链密码最长为19位，请重新填写", OptionsField::kPassword);

  DefaultUpload d;
  d.send_limit_kbs = send;
  d.connections = static_cast<uint8_t>(conns);
  d.sources = static_cast<uint8_t>(sources);
  d.http_port = static_cast<uint16_t>(port);
  // The bandwidth is clamped to 65535 to fit the 16-bit field; "16" gives 16.
  d.http_send_limit_kbs = static_cast<uint16_t>(std::min<uint32_t>(field_number(bandwidth), 65535));
  d.password = form.password;
  out.send = d;
  return out;
}

const char* options_result_message(int result, bool* error) {
  *error = result != kOk;
  return result == kOk ? "设置全局属性值成功！" : "设置全局属性值失败！请稍后再试！";
}

// Checks run in field order and stop at the first failure. Sending accepts 0–1024; connections and
// sources accept 1–255.
LimitsCheck check_limits(LimitsDialog dialog, const LimitsForm& form) {
  const bool panel = dialog == LimitsDialog::kPanel;
  LimitsCheck out;
  auto refuse = [&out](const char* message, LimitsField field) {
    out.refusal = message;
    out.field = field;
    return out;
  };
  if (form.send_limit.empty()) {
    return refuse(panel ? "最大发送大小不能为空！" : "单任务默认发送大小不能为空！", LimitsField::kSendLimit);
  }
  const uint32_t send = field_number(form.send_limit);
  if (send > 1024) {
    return refuse(panel ? "最大发送大小范围为 0 - 1024" : "单任务默认发送大小范围为 0 - 1024", LimitsField::kSendLimit);
  }
  if (form.connections.empty()) {
    return refuse(panel ? "最大连接数不能为空！" : "单任务最大连接数不能为空！", LimitsField::kConnections);
  }
  const uint32_t conns = field_number(form.connections);
  if (conns == 0 || conns > 255) {
    return refuse(panel ? "最大连接数范围为 0 - 255" : "单任务最大连接数范围为 0 - 255", LimitsField::kConnections);
  }
  if (form.sources.empty()) {
    return refuse(panel ? "最大来源数不能为空！" : "单任务最大来源数不能为空！", LimitsField::kSources);
  }
  const uint32_t sources = field_number(form.sources);
  if (sources == 0 || sources > 255) {
    return refuse(panel ? "最大来源数范围为 0 - 255" : "单任务最大来源数范围为 0 - 255", LimitsField::kSources);
  }
  out.limits = {send, static_cast<uint8_t>(conns), static_cast<uint8_t>(sources)};
  return out;
}

uint32_t completion_percent(const control::TaskListEntry& e) {
  if (e.total_size == 0) return 0;
  // The product is computed in 64 bits and capped at 100; for example 50 received of 200 gives 25.
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{e.received} * 100 / e.total_size, 100));
}

FileProperties file_properties(const control::TaskListEntry& e) {
  FileProperties p;
  p.name_line = "文件名： " + e.name;
  // Kinds 3 and 4 are labelled "发送"; any other kind is labelled "接收".
  p.kind_line = format("任务类型：%s      当前来源数：%d       当前连接数：%d ", sending(e) ? "发送" : "接收",
                       e.sources, e.connections);
  if (sending(e)) {
    p.speed_line = format("发送速度：%u KB/S", e.send_rate / 1024);
  } else {
    // Receiving tasks also show the receive rate and completion; both rates are whole KB/s,
    // rounded down.
    p.speed_line = format("发送速度：%u KB/S   接收速度： %u KB/S   接收完成：%u%%", e.send_rate / 1024,
                          e.receive_rate / 1024, completion_percent(e));
  }
  p.hash = hex_upper(e.hash.data(), e.hash.size());
  p.send_limit = std::to_string(e.upload_limit * 4);
  p.connections = std::to_string(e.connection_limit);
  p.sources = std::to_string(e.source_limit);
  p.anti_leech = (e.flags & control::kFlagKeycode) != 0;
  p.anti_download = (e.flags & control::kFlagNoSave) != 0;
  // Only a nonzero published value makes the panel's save and switches editable.
  p.editable = e.published != 0;
  return p;
}

}  // namespace wexa::manager
