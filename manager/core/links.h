// Play links of published files, the export walk over a search reply, and the checks of the
// forward page's link and torrent inputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "manager/core/settings.h"

namespace wexa::manager {

// The export page's link forms; kNone writes no lines.
enum class LinkForm : int { kNone = 0, kWexa = 2, kRtsp = 3, kHttp = 4 };

inline constexpr char kExportFile[] = "exfile.txt";

// One line, CR LF included. `link_hash` is the 40-digit text the search reply carries. The
// http and rtsp forms carry the name percent-encoded; the network's own form carries it as it
// is (the forward page takes it from there as a file name).
std::string link_line(LinkForm form, std::string_view host, std::string_view port, uint32_t size,
                      std::string_view link_hash, std::string_view name);

// The host and port exported links name, from the options; a domain identity without a
// domain (empty, or still the field's hint text "网站地址") gives `refusal` instead.
struct LinkServer {
  std::string host;
  std::string port;
  const char* refusal = nullptr;
};
LinkServer link_server(const ServerIdentity& id);

// The export file's text for the data of a 1036 reply: one line per record whose name (the
// path after its last '/') has a media extension, in reply order. Records stop at the first
// one that is cut short or malformed.
std::string export_links(std::span<const uint8_t> report_data, LinkForm form, const LinkServer& server);

// The forward page's link "wexa://<size>|<hash>|<name>|", checked in the page's order. On
// success `hash` and `target` (the save folder, '/' added when missing, then the name) are
// what command 1031 sends.
struct ForwardLink {
  const char* refusal = nullptr;
  std::string hash;
  std::string target;
};
ForwardLink check_forward_link(std::string_view link, std::string_view save_folder, bool service_running);

// The torrent field: one path, or several each ended by '|' when `count` is above 1.
std::vector<std::string> torrent_paths(std::string_view field, size_t count);
// The message before sending torrents (nothing when both fields are filled).
const char* check_forward_torrents(std::string_view field, std::string_view save_folder);
// What the page shows after sending: one torrent's result, or the failures of several
// ("" when all of several succeeded).
std::string forward_torrents_message(size_t count, int single_result, size_t failures);

}  // namespace wexa::manager
