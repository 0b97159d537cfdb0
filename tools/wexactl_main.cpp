// wexactl: runs a WexaServer from a shell over its control port (127.0.0.1), with the same
// protocol code as the manager. Tables for people by default, --json for scripts. Exit code 0
// only when the server answered success; 1 when it answered failure; 2 for a usage error;
// 3 when no server listens on the control port.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/bytes.h"
#include "common/deployment.h"
#include "common/link_hash.h"
#include "protocol/exchange.h"
#include "protocol/replies.h"
#include "protocol/requests.h"

using namespace wexa;
using namespace wexa::control;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoServer = 3;

// The server refuses relative paths (it may run in another folder, and resolves nothing):
// a path typed here means the file as seen from this shell.
std::string from_here(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;  // the server refuses it and says so
  std::string out = buf;
  if (out.back() != '/') out += '/';
  return out + (path.starts_with("./") ? path.substr(2) : path);
}

const char kUsage[] =
    "usage: wexactl [--port N] [--json] COMMAND [ARGS]\n"
    "\n"
    "  info                              server information and default limits\n"
    "  publish PATH [--advert URL]       publish a file, or every file of a folder (PATH ends in /)\n"
    "  publish-file PATH STEM NAME [URL] publish one file, torrent written or reused at STEM.torrent\n"
    "  withdraw FOLDER                   withdraw the published files of a folder (ends in /)\n"
    "  list [--folder F | --hash H | --published | --path P]\n"
    "                                    tasks: busy and fetching ones; of a folder; by task hash;\n"
    "                                    the second kind of published tasks; by full path\n"
    "  task HANDLE                       one task\n"
    "  count FOLDER                      number of tasks of a folder\n"
    "  peers HANDLE | peers --hash H     connections of a task\n"
    "  files HANDLE                      data files of a task\n"
    "  activate HANDLE | pause HANDLE | remove HANDLE\n"
    "  limits (HANDLE | --folder F) UPLOAD_KBS CONNECTIONS SOURCES\n"
    "                                    per-task limits (upload in KB/s, a multiple of 4 up to 1020)\n"
    "  defaults [--upload KBS] [--connections N] [--sources N] [--http-port P]\n"
    "           [--http-limit KBS] [--password PW]\n"
    "                                    default limits of new tasks and gateway settings (the\n"
    "                                    HTTP port takes effect at the next start)\n"
    "  anti-leech (HANDLE | --folder F) on|off\n"
    "  anti-download (HANDLE | --folder F) on|off\n"
    "  advert (HANDLE | --folder F) URL  advert address of a task or of each task of a folder\n"
    "  report [--folder F | --match TEXT] [--from DATE --to DATE] [--links [--host H]]\n"
    "                                    published files (DATE: YYYY-MM-DD or seconds since 1970);\n"
    "                                    --links prints the gateway URL of each\n"
    "  stream HANDLE INDEX               stream the task's file INDEX through the gateway\n"
    "  fetch HASH TARGET                 fetch a task by its 40-digit hash into TARGET (folder + name)\n"
    "  fetch-torrent TORRENT FOLDER      fetch the content of a torrent file into FOLDER\n"
    "  media-folder FOLDER [--attempts N]\n"
    "                                    media folder and the limit of connection attempts in flight\n"
    "  reload-rules                      reload iprule.rule\n"
    "\n"
    "--port defaults to WEXA_CONTROL_PORT, else 8082.\n";

struct Cli {
  uint16_t port = 0;
  bool json = false;
  std::vector<std::string> args;  // command and its arguments, options included
};

int usage_error(const char* why) {
  std::fprintf(stderr, "wexactl: %s\n\n%s", why, kUsage);
  return kExitUsage;
}

bool parse_u32(const std::string& s, uint32_t* out, uint32_t max = 0xFFFFFFFFu) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// YYYY-MM-DD (local midnight) or seconds since 1970.
bool parse_date(const std::string& s, bool end_of_day, uint32_t* out) {
  if (parse_u32(s, out)) return true;
  int y, m, d;
  char tail;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  if (end_of_day) {
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
  }
  const std::time_t t = std::mktime(&tm);
  if (t < 0) return false;
  *out = static_cast<uint32_t>(t);
  return true;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string hash_text(const TaskHash& h) { return hex_upper(h.data(), h.size()); }

const char* run_state_text(uint8_t s) {
  switch (s) {
    case 0: return "stopped";
    case 1: return "active";
    case 2: return "paused";
    case 4: return "stopping";
    default: return "?";
  }
}

std::string flags_text(uint8_t f) {
  std::string s;
  if (f & kFlagKeycode) s += "anti-leech";
  if (f & kFlagNoSave) s += s.empty() ? "anti-download" : ",anti-download";
  return s.empty() ? "-" : s;
}

std::string ipv4_dotted(uint32_t addr_net) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr_net);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Pulls "--name value" out of the arguments.
bool take_option(std::vector<std::string>* args, const std::string& name, std::string* value) {
  for (size_t i = 0; i < args->size(); ++i) {
    if ((*args)[i] != name) continue;
    if (i + 1 >= args->size()) return false;
    *value = (*args)[i + 1];
    args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
    return true;
  }
  return false;
}
bool take_flag(std::vector<std::string>* args, const std::string& name) {
  for (size_t i = 0; i < args->size(); ++i) {
    if ((*args)[i] != name) continue;
    args->erase(args->begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

class Client {
 public:
  explicit Client(const Cli& cli) : cli_(cli) {}

  // Connects once; false (with the message printed) when no server listens.
  bool connect() {
    if (conn_.connected()) return true;
    if (conn_.connect(cli_.port) == ExchangeError::kOk) return true;
    std::fprintf(stderr,
                 "wexactl: the server is not running (nothing answers on 127.0.0.1:%u; start "
                 "WexaServer or pass --port)\n",
                 cli_.port);
    return false;
  }

  // One exchange; false (with the message printed) on a transport failure.
  bool call(const Request& r, std::vector<uint8_t>* reply) {
    if (!connect()) {
      no_server_ = true;
      return false;
    }
    const ExchangeError e = conn_.call(r, reply, 30000);
    if (e == ExchangeError::kOk) return true;
    if (e == ExchangeError::kBadRequest)
      std::fprintf(stderr, "wexactl: the request cannot be sent (a field is too long or holds a "
                           "character the protocol cannot carry)\n");
    else
      std::fprintf(stderr, "wexactl: request %u failed: %s\n", request_code(r), exchange_error_text(e));
    return false;
  }

  // A status command: 0 on status 0, else 1 with the status printed.
  int status(const Request& r, const char* what) {
    std::vector<uint8_t> reply;
    if (!call(r, &reply)) return kExitFailed;
    auto s = decode_status_reply(reply, request_code(r));
    if (!s.ok()) {
      std::fprintf(stderr, "wexactl: bad reply: %s\n", wire_error_text(s.error));
      return kExitFailed;
    }
    if (cli_.json) {
      std::printf("{\"command\":%u,\"status\":%u}\n", request_code(r), s.value.status);
    } else if (s.value.status == kStatusOk) {
      std::printf("%s: done\n", what);
    } else {
      std::printf("%s: failed (status %u%s)\n", what, s.value.status,
                  s.value.status == kStatusFailed ? ": no such task, or the server is busy; try again" : "");
    }
    return s.value.status == kStatusOk ? kExitOk : kExitFailed;
  }

  const Cli& cli() const { return cli_; }
  bool no_server() const { return no_server_; }

 private:
  const Cli& cli_;
  bool no_server_ = false;
  ControlConnection conn_;
};

// --- output ---

void print_tasks(const Cli& cli, const std::vector<TaskListEntry>& l) {
  if (cli.json) {
    std::printf("[");
    for (size_t i = 0; i < l.size(); ++i) {
      const TaskListEntry& e = l[i];
      std::printf(
          "%s{\"handle\":%u,\"hash\":\"%s\",\"name\":%s,\"advert\":%s,\"kind\":%u,"
          "\"published\":%s,\"state\":\"%s\",\"size\":%" PRIu64 ",\"completed\":%" PRIu64
          ",\"sent\":%u,\"received\":%u,\"send_rate\":%u,\"receive_rate\":%u,"
          "\"upload_kbs\":%u,\"connection_limit\":%u,\"source_limit\":%u,\"connections\":%u,"
          "\"sources\":%u,\"anti_leech\":%s,\"anti_download\":%s}",
          i ? "," : "", e.handle, hash_text(e.hash).c_str(), json_text(e.name).c_str(),
          json_text(e.advert).c_str(), e.kind, e.published ? "true" : "false",
          run_state_text(e.run_state), e.total_size, e.completed, e.sent, e.received, e.send_rate,
          e.receive_rate, e.upload_limit * 4u, e.connection_limit, e.source_limit, e.connections,
          e.sources, (e.flags & kFlagKeycode) ? "true" : "false",
          (e.flags & kFlagNoSave) ? "true" : "false");
    }
    std::printf("]\n");
    return;
  }
  std::printf("%-8s %-4s %-8s %12s %6s %5s %9s %-26s %-40s %s\n", "HANDLE", "KIND", "STATE", "SIZE",
              "DONE%", "CONN", "UP KB/s", "FLAGS", "HASH", "NAME | ADVERT");
  for (const TaskListEntry& e : l) {
    const unsigned pct = e.total_size ? static_cast<unsigned>(e.completed * 100 / e.total_size) : 0;
    std::printf("%-8u %-4u %-8s %12" PRIu64 " %5u%% %5u %9u %-26s %-40s %s%s%s\n", e.handle, e.kind,
                run_state_text(e.run_state), e.total_size, pct, e.connections, e.upload_limit * 4u,
                flags_text(e.flags).c_str(), hash_text(e.hash).c_str(), e.name.c_str(),
                e.advert.empty() ? "" : " | ", e.advert.c_str());
  }
  std::printf("%zu task%s\n", l.size(), l.size() == 1 ? "" : "s");
}

int list_command(Client& c, const Request& r) {
  std::vector<uint8_t> reply;
  if (!c.call(r, &reply)) return kExitFailed;
  auto l = decode_task_list(reply);
  if (!l.ok()) {
    std::fprintf(stderr, "wexactl: bad reply: %s\n", wire_error_text(l.error));
    return kExitFailed;
  }
  print_tasks(c.cli(), l.value);
  return kExitOk;
}

bool parse_handle(const std::string& s, TaskHandle* h) { return parse_u32(s, h) && *h != 0; }

bool parse_hash(const std::string& s, TaskHash* h) {
  return s.size() == 40 && hex_decode(s, h->data(), h->size());
}

// "HANDLE" or "--folder F" at the front of the arguments.
bool parse_target(std::vector<std::string>* a, TaskHandle* h, std::string* folder) {
  if (take_option(a, "--folder", folder)) {
    *h = 0;
    return !folder->empty();
  }
  if (a->empty() || !parse_handle(a->front(), h)) return false;
  a->erase(a->begin());
  return true;
}

bool parse_kbs(const std::string& s, uint8_t* units) {
  uint32_t v;
  if (!parse_u32(s, &v, 1023)) return false;
  *units = static_cast<uint8_t>(v / 4);
  return true;
}

// --- commands ---

int cmd_info(Client& c) {
  std::vector<uint8_t> reply;
  if (!c.call(ServerInfoRequest{}, &reply)) return kExitFailed;
  auto r = decode_server_info(reply);
  if (!r.ok()) {
    std::fprintf(stderr, "wexactl: bad reply: %s\n", wire_error_text(r.error));
    return kExitFailed;
  }
  const ServerInfo& i = r.value;
  const std::string id(i.peer_id.begin(), i.peer_id.end());
  bool printable = true;
  for (unsigned char ch : id) printable = printable && ch >= 0x20 && ch < 0x7F;
  const std::string id_text = printable ? id : hex_upper(i.peer_id.data(), i.peer_id.size());
  if (c.cli().json) {
    std::printf(
        "{\"peer_id\":%s,\"sent_mib\":%u,\"received_mib\":%u,\"send_rate\":%u,"
        "\"receive_rate\":%u,\"tasks\":%u,\"http_port\":%u,\"http_send_limit_kbs\":%u,"
        "\"default_upload_kbs\":%u,\"default_connections\":%u,\"default_sources\":%u,"
        "\"logged_in\":%s,\"password_set\":%s}\n",
        json_text(id_text).c_str(), i.sent_mib,
        i.received_mib, i.send_rate, i.receive_rate, i.task_count, i.http_port, i.http_send_limit,
        i.default_upload * 4u, i.default_connections, i.default_sources,
        i.logged_in ? "true" : "false", i.password.empty() ? "false" : "true");
    return kExitOk;
  }
  std::printf("peer id            %s\n", id_text.c_str());
  std::printf("index server       %s\n", i.logged_in ? "logged in" : "not logged in");
  std::printf("tasks              %u\n", i.task_count);
  std::printf("sent / received    %u MiB / %u MiB\n", i.sent_mib, i.received_mib);
  std::printf("send / fetch rate  %u / %u bytes/s\n", i.send_rate, i.receive_rate);
  std::printf("HTTP port          %u\n", i.http_port);
  std::printf("HTTP send limit    %u KB/s\n", i.http_send_limit);
  std::printf("default limits     upload %u KB/s, %u connections, %u sources\n",
              i.default_upload * 4u, i.default_connections, i.default_sources);
  std::printf("anti-leech password %s\n", i.password.empty() ? "not set" : "set");
  return kExitOk;
}

int cmd_defaults(Client& c, std::vector<std::string> a) {
  std::vector<uint8_t> reply;
  if (!c.call(ServerInfoRequest{}, &reply)) return kExitFailed;
  auto info = decode_server_info(reply);
  if (!info.ok()) return kExitFailed;
  SetDefaultsRequest r{info.value.default_upload, info.value.default_connections,
                       info.value.default_sources, info.value.http_port,
                       info.value.http_send_limit, info.value.password};
  std::string v;
  uint32_t n;
  if (take_option(&a, "--upload", &v) && !parse_kbs(v, &r.upload_limit))
    return usage_error("--upload takes KB/s from 0 to 1023");
  if (take_option(&a, "--connections", &v)) {
    if (!parse_u32(v, &n, 255)) return usage_error("--connections takes 0 to 255");
    r.connection_limit = static_cast<uint8_t>(n);
  }
  if (take_option(&a, "--sources", &v)) {
    if (!parse_u32(v, &n, 255)) return usage_error("--sources takes 0 to 255");
    r.source_limit = static_cast<uint8_t>(n);
  }
  if (take_option(&a, "--http-port", &v)) {
    if (!parse_u32(v, &n, 65535) || n == 0) return usage_error("--http-port takes 1 to 65535");
    r.http_port = static_cast<uint16_t>(n);
  }
  if (take_option(&a, "--http-limit", &v)) {
    if (!parse_u32(v, &n, 65535)) return usage_error("--http-limit takes 0 to 65535 KB/s");
    r.http_send_limit = static_cast<uint16_t>(n);
  }
  if (take_option(&a, "--password", &v)) {
    if (v.size() > 19) return usage_error("the password has at most 19 characters");
    r.password = v;
  }
  if (!a.empty()) return usage_error("unexpected argument");
  return c.status(r, "defaults");
}

int cmd_peers(Client& c, std::vector<std::string> a) {
  ListPeersRequest r;
  std::string hash;
  if (take_option(&a, "--hash", &hash)) {
    TaskHash h;
    if (!parse_hash(hash, &h)) return usage_error("a task hash is 40 hexadecimal digits");
    r.hash = h;
  } else if (a.size() != 1 || !parse_handle(a[0], &r.handle)) {
    return usage_error("peers takes a task handle or --hash");
  }
  std::vector<uint8_t> reply;
  if (!c.call(r, &reply)) return kExitFailed;
  auto l = decode_peer_list(reply);
  if (!l.ok()) return kExitFailed;
  if (c.cli().json) {
    std::printf("[");
    for (size_t i = 0; i < l.value.size(); ++i) {
      const PeerRecord& p = l.value[i];
      std::printf("%s{\"peer_id\":\"%s\",\"address\":\"%s\",\"port\":%u,\"sent\":%u,\"received\":%u,"
                  "\"send_rate\":%u,\"receive_rate\":%u,\"nat_type\":%u}",
                  i ? "," : "", hex_upper(p.peer_id.data(), 20).c_str(), ipv4_dotted(p.addr_net).c_str(),
                  p.port, p.sent, p.received, p.send_rate, p.receive_rate, p.nat_type);
    }
    std::printf("]\n");
    return kExitOk;
  }
  std::printf("%-21s %-40s %10s %10s %8s %8s %s\n", "ADDRESS", "PEER ID", "SENT", "RECEIVED", "UP B/s",
              "DOWN B/s", "NAT");
  for (const PeerRecord& p : l.value) {
    const std::string addr = ipv4_dotted(p.addr_net) + ":" + std::to_string(p.port);
    std::printf("%-21s %-40s %10u %10u %8u %8u %u\n", addr.c_str(), hex_upper(p.peer_id.data(), 20).c_str(),
                p.sent, p.received, p.send_rate, p.receive_rate, p.nat_type);
  }
  std::printf("%zu connection%s\n", l.value.size(), l.value.size() == 1 ? "" : "s");
  return kExitOk;
}

int cmd_files(Client& c, const std::vector<std::string>& a) {
  TaskHandle h;
  if (a.size() != 1 || !parse_handle(a[0], &h)) return usage_error("files takes a task handle");
  std::vector<uint8_t> reply;
  if (!c.call(ListFilesRequest{h}, &reply)) return kExitFailed;
  auto l = decode_file_list(reply);
  if (!l.ok()) return kExitFailed;
  if (c.cli().json) {
    std::printf("[");
    for (size_t i = 0; i < l.value.size(); ++i)
      std::printf("%s{\"index\":%u,\"length\":%u,\"name\":%s}", i ? "," : "", l.value[i].index,
                  l.value[i].length, json_text(l.value[i].name).c_str());
    std::printf("]\n");
    return kExitOk;
  }
  std::printf("%-5s %12s %s\n", "INDEX", "LENGTH", "NAME");
  for (const FileRecord& f : l.value) std::printf("%-5u %12u %s\n", f.index, f.length, f.name.c_str());
  return kExitOk;
}

int cmd_report(Client& c, std::vector<std::string> a) {
  ReportRequest r;
  std::string folder, match, from, to, host = "127.0.0.1";
  const bool has_folder = take_option(&a, "--folder", &folder);
  const bool has_match = take_option(&a, "--match", &match);
  const bool has_from = take_option(&a, "--from", &from);
  const bool has_to = take_option(&a, "--to", &to);
  const bool links = take_flag(&a, "--links");
  take_option(&a, "--host", &host);
  if (!a.empty()) return usage_error("unexpected argument");
  if (has_folder && has_match) return usage_error("--folder and --match exclude each other");
  if (has_from != has_to) return usage_error("--from and --to go together");
  if (has_folder) {
    r.selector |= kReportByFolder;
    r.filter = folder;
  } else if (has_match) {
    r.selector |= kReportByPath;
    r.filter = match;
  }
  if (has_from) {
    if (!parse_date(from, false, &r.from) || !parse_date(to, true, &r.to))
      return usage_error("dates are YYYY-MM-DD or seconds since 1970");
    r.selector |= kReportByDate;
  }
  uint16_t http_port = 8032;
  if (links) {
    std::vector<uint8_t> reply;
    if (!c.call(ServerInfoRequest{}, &reply)) return kExitFailed;
    auto info = decode_server_info(reply);
    if (info.ok()) http_port = info.value.http_port;
  }
  std::vector<uint8_t> reply;
  if (!c.call(r, &reply)) return kExitFailed;
  auto l = decode_report(reply);
  if (!l.ok()) {
    std::fprintf(stderr, "wexactl: bad reply: %s\n", wire_error_text(l.error));
    return kExitFailed;
  }
  auto link_of = [&](const ReportRecord& rec) {
    const size_t slash = rec.path.rfind('/');
    const std::string name = rec.path.substr(slash == std::string::npos ? 0 : slash + 1);
    return "http://" + host + ":" + std::to_string(http_port) + "/" + std::to_string(rec.size) + "/" +
           link_hash_text(rec.task_hash) + "/" + name;
  };
  if (c.cli().json) {
    std::printf("[");
    for (size_t i = 0; i < l.value.size(); ++i) {
      const ReportRecord& rec = l.value[i];
      std::printf("%s{\"size\":%u,\"created\":%u,\"link_hash\":\"%s\",\"hash\":\"%s\",\"path\":%s", i ? "," : "",
                  rec.size, rec.creation_date, link_hash_text(rec.task_hash).c_str(),
                  hash_text(rec.task_hash).c_str(), json_text(rec.path).c_str());
      if (links) std::printf(",\"link\":%s", json_text(link_of(rec)).c_str());
      std::printf("}");
    }
    std::printf("]\n");
    return kExitOk;
  }
  if (links) {
    for (const ReportRecord& rec : l.value) std::printf("%s\n", link_of(rec).c_str());
    return kExitOk;
  }
  std::printf("%12s %-19s %-40s %s\n", "SIZE", "CREATED", "LINK HASH", "PATH");
  for (const ReportRecord& rec : l.value) {
    char when[32] = "-";
    const std::time_t t = rec.creation_date;
    std::tm tm{};
    if (localtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::printf("%12u %-19s %-40s %s\n", rec.size, when, link_hash_text(rec.task_hash).c_str(),
                rec.path.c_str());
  }
  std::printf("%zu file%s\n", l.value.size(), l.value.size() == 1 ? "" : "s");
  return kExitOk;
}

int run(Client& c, std::vector<std::string> a) {
  const std::string cmd = a.front();
  a.erase(a.begin());
  TaskHandle h = 0;
  std::string folder, v;
  uint32_t n;

  if (cmd == "info") return a.empty() ? cmd_info(c) : usage_error("info takes no argument");
  if (cmd == "publish") {
    std::string advert;
    take_option(&a, "--advert", &advert);
    if (a.size() != 1 || a[0].empty()) return usage_error("publish takes one path");
    if (a[0].find('|') != std::string::npos) return usage_error("a path cannot hold '|'");
    return c.status(PublishRequest{from_here(a[0]), advert}, "publish");
  }
  if (cmd == "publish-file") {
    if (a.size() != 3 && a.size() != 4) return usage_error("publish-file takes PATH STEM NAME [URL]");
    return c.status(PublishFileRequest{from_here(a[0]), from_here(a[1]), a[2], a.size() == 4 ? a[3] : ""},
                    "publish-file");
  }
  if (cmd == "withdraw") {
    if (a.size() != 1 || a[0].empty()) return usage_error("withdraw takes one folder");
    return c.status(WithdrawRequest{from_here(a[0])}, "withdraw");
  }
  if (cmd == "list") {
    if (take_option(&a, "--folder", &folder) && a.empty()) return list_command(c, ListTasksRequest{folder});
    if (take_option(&a, "--hash", &v) && a.empty()) {
      TaskHash hash;
      if (!parse_hash(v, &hash)) return usage_error("a task hash is 40 hexadecimal digits");
      return list_command(c, ListByHashRequest{hash});
    }
    if (take_option(&a, "--path", &v) && a.empty()) return list_command(c, ListByPathRequest{v});
    if (take_flag(&a, "--published") && a.empty()) return list_command(c, ListPublishedRequest{""});
    if (a.empty()) return list_command(c, ListTasksRequest{""});
    return usage_error("list takes one of --folder, --hash, --path, --published");
  }
  if (cmd == "task") {
    if (a.size() != 1 || !parse_handle(a[0], &h)) return usage_error("task takes a task handle");
    return list_command(c, ListOneRequest{h});
  }
  if (cmd == "count") {
    if (a.size() != 1) return usage_error("count takes one folder");
    std::vector<uint8_t> reply;
    if (!c.call(CountFolderRequest{a[0]}, &reply)) return kExitFailed;
    auto r = decode_count_reply(reply);
    if (!r.ok()) return kExitFailed;
    std::printf(c.cli().json ? "{\"count\":%u}\n" : "%u\n", r.value);
    return kExitOk;
  }
  if (cmd == "peers") return cmd_peers(c, a);
  if (cmd == "files") return cmd_files(c, a);
  if (cmd == "activate" || cmd == "pause" || cmd == "remove") {
    if (a.size() != 1 || !parse_handle(a[0], &h)) return usage_error("takes one task handle");
    const uint32_t op = cmd == "activate" ? kOpActivate : cmd == "pause" ? kOpPause : kOpRemove;
    // The server answers 0 for a handle that names no task; say so here.
    std::vector<uint8_t> reply;
    if (!c.call(ListOneRequest{h}, &reply)) return kExitFailed;
    auto one = decode_task_list(reply);
    if (one.ok() && one.value.empty()) {
      std::fprintf(stderr, "wexactl: no task has the handle %u\n", h);
      return kExitFailed;
    }
    return c.status(TaskControlRequest{h, op}, cmd.c_str());
  }
  if (cmd == "limits") {
    SetTaskLimitsRequest r;
    if (!parse_target(&a, &r.handle, &r.folder) || a.size() != 3)
      return usage_error("limits takes (HANDLE | --folder F) UPLOAD_KBS CONNECTIONS SOURCES");
    uint32_t conn, src;
    if (!parse_kbs(a[0], &r.upload_limit) || !parse_u32(a[1], &conn, 255) || !parse_u32(a[2], &src, 255))
      return usage_error("upload 0..1023 KB/s, connections and sources 0..255");
    r.connection_limit = static_cast<uint8_t>(conn);
    r.source_limit = static_cast<uint8_t>(src);
    return c.status(r, "limits");
  }
  if (cmd == "defaults") return cmd_defaults(c, a);
  if (cmd == "anti-leech" || cmd == "anti-download") {
    SetFlagsRequest r;
    if (!parse_target(&a, &r.handle, &r.folder) || a.size() != 1 || (a[0] != "on" && a[0] != "off"))
      return usage_error("takes (HANDLE | --folder F) on|off");
    r.mask = cmd == "anti-leech" ? kFlagKeycode : kFlagNoSave;
    r.values = a[0] == "on" ? r.mask : 0;
    return c.status(r, cmd.c_str());
  }
  if (cmd == "advert") {
    SetAdvertRequest r;
    if (!parse_target(&a, &r.handle, &r.folder) || a.size() != 1)
      return usage_error("advert takes (HANDLE | --folder F) URL");
    r.advert = a[0];
    return c.status(r, "advert");
  }
  if (cmd == "report") return cmd_report(c, a);
  if (cmd == "stream") {
    if (a.size() != 2 || !parse_handle(a[0], &h) || !parse_u32(a[1], &n, 255))
      return usage_error("stream takes HANDLE INDEX");
    return c.status(SelectStreamRequest{h, static_cast<uint8_t>(n)}, "stream");
  }
  if (cmd == "fetch") {
    TaskHash hash;
    if (a.size() != 2 || !parse_hash(a[0], &hash)) return usage_error("fetch takes HASH TARGET");
    return c.status(CreateFromLinkRequest{hash, from_here(a[1])}, "fetch");
  }
  if (cmd == "fetch-torrent") {
    if (a.size() != 2) return usage_error("fetch-torrent takes TORRENT FOLDER");
    std::vector<uint8_t> reply;
    if (!c.call(CreateFromTorrentRequest{from_here(a[0]), from_here(a[1])}, &reply)) return kExitFailed;
    auto r = decode_create_reply(reply);
    if (!r.ok()) return kExitFailed;
    if (c.cli().json)
      std::printf("{\"command\":1032,\"status\":%u,\"handle\":%u}\n", r.value.status, r.value.handle);
    else if (r.value.status == kStatusOk)
      std::printf("fetch-torrent: task %u\n", r.value.handle);
    else
      std::printf("fetch-torrent: failed (status %u)\n", r.value.status);
    return r.value.status == kStatusOk ? kExitOk : kExitFailed;
  }
  if (cmd == "media-folder") {
    SetMediaFolderRequest r{10, ""};
    if (take_option(&a, "--attempts", &v)) {
      if (!parse_u32(v, &n, 255)) return usage_error("--attempts takes 0 to 255");
      r.connect_attempt_limit = static_cast<uint8_t>(n);
    }
    if (a.size() != 1 || a[0].empty()) return usage_error("media-folder takes one folder");
    r.media_folder = from_here(a[0]);
    return c.status(r, "media-folder");
  }
  if (cmd == "reload-rules") {
    if (!a.empty()) return usage_error("reload-rules takes no argument");
    return c.status(ReloadIpRulesRequest{}, "reload-rules");
  }
  return usage_error(("unknown command " + cmd).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Cli cli;
  cli.port = deployment().control_port;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (cli.args.empty() && arg == "--json") {
      cli.json = true;
    } else if (cli.args.empty() && arg == "--port") {
      uint32_t p;
      if (i + 1 >= argc || !parse_u32(argv[i + 1], &p, 65535) || p == 0)
        return usage_error("--port takes 1 to 65535");
      cli.port = static_cast<uint16_t>(p);
      ++i;
    } else if (cli.args.empty() && (arg == "-h" || arg == "--help" || arg == "help")) {
      std::printf("%s", kUsage);
      return kExitOk;
    } else if (arg == "--json") {
      cli.json = true;
    } else {
      cli.args.push_back(arg);
    }
  }
  if (cli.args.empty()) return usage_error("no command");
  Client c(cli);
  const int rc = run(c, cli.args);
  return c.no_server() ? kExitNoServer : rc;
}
