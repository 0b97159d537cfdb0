/*
 * Builds the text the export and forward pages need. link_line formats one link in a chosen form,
 * and export_links runs it over each decoded 1036 record with the host and port that link_server
 * picks. The forward checks return the first refusal text in the page's order, or else the values
 * that command 1031 sends.
 */
#include "manager/core/links.h"

#include "common/link_hash.h"
#include "manager/core/media_format.h"
#include "manager/core/text_file.h"
#include "protocol/replies.h"

namespace wexa::manager {

std::string link_line(LinkForm form, std::string_view host, std::string_view port, uint32_t size,
                      std::string_view link_hash, std::string_view name) {
  const std::string n = std::to_string(size);
  switch (form) {
    case LinkForm::kWexa:
      return "wexa://" + n + "|" + std::string(link_hash) + "|" + std::string(name) + "|\r\n";
    case LinkForm::kRtsp:
    case LinkForm::kHttp:
      return gateway_link(form == LinkForm::kRtsp ? "rtsp" : "http", host, port, size, link_hash, name) + "\r\n";
    case LinkForm::kNone:
      break;
  }
  return {};
}

LinkServer link_server(const ServerIdentity& id) {
  LinkServer s;
  if (id.kind == IdentityKind::kDomain) {
    if (id.web.empty() || id.web == "网站地址") {
      s.refusal = "请先在选顶设置里填写网站域名地址，再进行文件导出.";
      return s;
    }
    s.host = id.web;
  } else {
    s.host = id.ip;
  }
  s.port = id.port.empty() ? "8032" : id.port;
  return s;
}

std::string export_links(std::span<const uint8_t> report_data, LinkForm form, const LinkServer& server) {
  std::string out;
  for (const control::ReportRecord& r : control::decode_report_records(report_data).records) {
    // The name is the text after the last '/', or the whole path when there is none; only media
    // names are exported.
    size_t slash = r.path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(r.path) : std::string_view(r.path).substr(slash + 1);
    if (!media_name(name)) continue;
    out += link_line(form, server.host, server.port, r.size, link_hash_text(r.task_hash), name);
  }
  return out;
}

ForwardLink check_forward_link(std::string_view link, std::string_view save_folder, bool service_running) {
  ForwardLink f;
  const std::string text = trimmed(link);
  // The service is checked before the link text, so a stopped server is reported even for an empty
  // link.
  if (!service_running) {
    f.refusal = "服务器没有运行，请先启动运行服务器!";
    return f;
  }
  if (text.empty()) {
    f.refusal = "链接形式不能为空!";
    return f;
  }
  const size_t bar1 = text.find('|');
  if (bar1 == std::string::npos) {
    f.refusal = "链接形式格式不正确!";
    return f;
  }
  const size_t bar2 = text.find('|', bar1 + 1);
  const std::string hash = bar2 == std::string::npos ? std::string() : text.substr(bar1 + 1, bar2 - bar1 - 1);
  if (hash.size() != 40) {
    f.refusal = "链接形式格式HASH值部分不正确!";
    return f;
  }
  // The name is what follows, without the closing '|'; a link without a name would make the
  // save folder itself the file.
  std::string name = text.substr(bar2 + 1);
  if (!name.empty() && name.back() == '|') name.pop_back();
  if (name.empty()) {
    f.refusal = "链接形式格式不正确!";
    return f;
  }
  if (save_folder.empty()) {
    f.refusal = "保存接收位置不能为空!";
    return f;
  }
  f.hash = hash;
  // Folder "/d" and name "a.mp4" give "/d/a.mp4".
  f.target = with_slash(std::string(save_folder)) + name;
  return f;
}

std::vector<std::string> torrent_paths(std::string_view field, size_t count) {
  if (field.empty()) return {};
  // A count of 0 or 1 takes the whole field as one path, any '|' included.
  if (count <= 1) return {std::string(field)};
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t bar; (bar = field.find('|', pos)) != std::string_view::npos; pos = bar + 1) {
    // Empty segments are skipped and text after the last '|' is dropped, so "a|b" with count 2
    // yields only "a".
    if (bar > pos) out.emplace_back(field.substr(pos, bar - pos));
  }
  return out;
}

const char* check_forward_torrents(std::string_view field, std::string_view save_folder) {
  if (field.empty()) return "BT种子文件不能为空!";
  if (save_folder.empty()) return "保存接收位置不能为空!";
  return nullptr;
}

std::string forward_torrents_message(size_t count, int single_result, size_t failures) {
  // With one torrent only single_result matters; with several only the failure count does, and
  // none gives an empty message.
  if (count <= 1) return single_result == 0 ? "BT接收任务创建成功!" : "BT接收任务创建失败!";
  if (failures == 0) return {};
  return std::to_string(failures) + "个BT接收任务创建失败!";
}

}  // namespace wexa::manager
