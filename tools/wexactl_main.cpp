// wexactl: runs a WexaServer from a shell over its control port (127.0.0.1), with the same
// protocol code as the manager. Tables for people by default, --json for scripts (one JSON value
// on standard output, errors included). Exit codes: 0 when the server answered success; 1 when it
// answered failure (for publish --wait: nothing was published); 2 for a usage error; 3 when no
// server listens on the control port; 4 when publish --wait saw only part of the files published.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/deployment.h"
#include "common/link_hash.h"
#include "common/utf8_text.h"
#include "content/folder_scan.h"
#include "protocol/exchange.h"
#include "protocol/replies.h"
#include "protocol/requests.h"
#include "platform/ticks.h"

using namespace wexa;
using namespace wexa::control;
using Json = nlohmann::ordered_json;

namespace {

// A command-line client for a WexaServer's control port. main builds the CLI11 command tree into
// local variables, parses the arguments, and hands the chosen subcommand to one Client, which
// holds a single ControlConnection for every request of the run. Each cmd_ function sends one or
// more requests through the Client, decodes the reply with the protocol decoders, and prints
// either a table or one JSON value depending on the global g_json. Failures go through fail(),
// which prints the reason and returns the exit code. When the server could not be reached at any
// point, main turns the final result into exit code 3.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoServer = 3;
constexpr int kExitPartly = 4;

// Set by main's pre-scan of the arguments before CLI11 parses them, and read by fail() and every
// printer, so even a usage error comes out as JSON.
bool g_json = false;

// ASCII only (other characters as \uXXXX): safe in any terminal, log or locale.
void print_json(const Json& j) { std::printf("%s\n", j.dump(-1, ' ', true, Json::error_handler_t::replace).c_str()); }

// One line on standard error; with --json also a JSON object on standard output, so a script
// that reads only the output still learns why.
int fail(int code, const std::string& why) {
  // The line on standard error is printed in both modes, so a human running with --json still sees
  // the reason on the terminal.
  std::fprintf(stderr, "wexactl: %s\n", why.c_str());
  // The reason is passed through utf8_or_latin1 because it may hold a path or server text that is
  // not valid UTF-8.
  if (g_json) print_json(Json{{"error", utf8_or_latin1(why)}, {"exit_code", code}});
  return code;
}
// Usage errors always map to exit code 2, whatever the command.
int usage_error(const std::string& why) { return fail(kExitUsage, why); }

// The server refuses relative paths (it may run in another folder, and resolves nothing):
// a path typed here means the file as seen from this shell.
std::string from_here(const std::string& path) {
  // Empty and absolute paths pass through unchanged. An empty path is left for the caller or the
  // server to reject.
  if (path.empty() || path.front() == '/' || std::filesystem::path(path).is_absolute()) return path;
  // The non-throwing overload is used so an unreadable working directory falls back to the path as
  // typed instead of aborting.
  std::error_code ec;
  std::string out = std::filesystem::current_path(ec).generic_string();
  if (ec || out.empty()) return path;  // the server refuses it and says so
  if (out.back() != '/') out += '/';
  // A leading "./" is dropped so the result has no "/./" in it. For example, "./a.bin" typed in
  // /srv becomes "/srv/a.bin", and "sub/b" becomes "/srv/sub/b".
  return out + (path.starts_with("./") ? path.substr(2) : path);
}

// Accepts plain decimal digits only: no sign, no spaces, no hex. `max` bounds the value, so
// callers can reuse it for byte-sized fields, as with 255 for connection counts.
bool parse_u32(const std::string& s, uint32_t* out, uint32_t max = 0xFFFFFFFFu) {
  // Ten digits is the longest uint32 in decimal. Capping the length keeps the uint64 accumulator
  // from overflowing, since 9999999999 still fits.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The range check runs after every digit has been read. "4294967296" therefore parses to a value
  // above the default max and is rejected, and "256" with max 255 fails the same way.
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// YYYY-MM-DD (local midnight) or seconds since 1970.
bool parse_date(const std::string& s, bool end_of_day, uint32_t* out) {
  // A pure digit string is taken as seconds since 1970 before any date form is tried. All-digit
  // input never reaches the date parse.
  if (parse_u32(s, out)) return true;
  int y, m, d;
  char tail;
  // The trailing %c makes any character after the day count as a fourth match. Requiring exactly
  // three matches therefore rejects input with anything appended to the date.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // A tm_isdst of -1 lets mktime decide whether daylight saving applies on that day, so local
  // midnight stays correct across the switch.
  tm.tm_isdst = -1;
  if (end_of_day) {
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
  }
  // mktime also normalises out-of-range fields, so a month of 13 rolls into the next year instead
  // of failing.
  const std::time_t t = std::mktime(&tm);
  // A negative result covers mktime's -1 error value as well as times before 1970, neither of
  // which fits the unsigned wire field.
  if (t < 0) return false;
  *out = static_cast<uint32_t>(t);
  return true;
}

// Upper-case hex of every byte of the task hash, the same 40-digit form parse_hash accepts.
std::string hash_text(const TaskHash& h) { return hex_upper(h.data(), h.size()); }

// Maps the server's run-state byte to a word for tables, JSON and metric labels. Any value not
// listed here prints as "?".
const char* run_state_text(uint8_t s) {
  switch (s) {
    case 0: return "stopped";
    case 1: return "active";
    case 2: return "paused";
    case 4: return "stopping";
    default: return "?";
  }
}

// Joins the names of the set flag bits with a comma. No flags gives "-", so the FLAGS column is
// never blank.
std::string flags_text(uint8_t f) {
  std::string s;
  if (f & kFlagKeycode) s += "anti-leech";
  if (f & kFlagNoSave) s += s.empty() ? "anti-download" : ",anti-download";
  return s.empty() ? "-" : s;
}

// The address arrives in network byte order, so reading its bytes in memory order gives the octets
// first to last whatever the host's endianness.
std::string ipv4_dotted(uint32_t addr_net) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr_net);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Handle 0 is refused because take_target and the folder requests use 0 to mean "the tasks of a
// folder, not one task".
bool parse_handle(const std::string& s, TaskHandle* h) { return parse_u32(s, h) && *h != 0; }

bool parse_hash(const std::string& s, TaskHash* h) {
  // Exactly 40 hex digits, which fill the 20-byte hash. hex_decode reports whether every character
  // was a hex digit.
  return s.size() == 40 && hex_decode(s, h->data(), h->size());
}

// CLI11 check for a task hash argument.
const CLI::Validator kHashCheck(
    [](std::string& s) {
      // A CLI11 validator returns an empty string to accept the value and any other string as the
      // error message.
      TaskHash h;
      return parse_hash(s, &h) ? std::string() : "a task hash is 40 hexadecimal digits, not \"" + s + "\"";
    },
    "HASH");

// Wraps one control connection for the whole run and remembers whether the server was ever
// unreachable. main reads that flag at the end to force exit code 3 even when a command returned
// 1.
class Client {
 public:
  // `command` is the subcommand name, used only to label success and failure messages.
  Client(uint16_t port, std::string command) : port_(port), command_(std::move(command)) {}

  // One exchange; false (with the message printed) when no server listens or the exchange fails.
  bool call(const Request& r, std::vector<uint8_t>* reply) {
    // The connection is opened lazily on the first call and reused afterwards. Commands that send
    // several requests, such as metrics or defaults, therefore connect only once.
    if (!conn_.connected() && conn_.connect(port_) != ExchangeError::kOk) {
      no_server_ = true;
      fail(kExitNoServer, "the server is not running (nothing answers on 127.0.0.1:" + std::to_string(port_) +
                              "; start WexaServer or pass --port)");
      return false;
    }
    // The 30000 is the limit handed to the exchange for this one request and its reply.
    const ExchangeError e = conn_.call(r, reply, 30000);
    if (e == ExchangeError::kOk) return true;
    // kBadRequest means the request could not be encoded, so it never left this process. It gets
    // its own message because exchange_error_text would name a network problem instead.
    if (e == ExchangeError::kBadRequest)
      fail(kExitFailed, "the request cannot be sent (a field is too long or holds a character the "
                        "protocol cannot carry)");
    else
      fail(kExitFailed, command_ + " failed: " + exchange_error_text(e));
    return false;
  }

  // Prints the decoder's error and returns exit code 1 so callers can return it directly.
  int bad_reply(WireError e) { return fail(kExitFailed, "bad reply from the server: " + std::string(wire_error_text(e))); }

  // A status command: 0 on status 0, else 1 with the status printed (a success only when `quiet`
  // is false: publish --wait prints one answer at its end).
  int status(const Request& r, bool quiet = false) {
    // Handles every request whose reply is a bare status byte.
    std::vector<uint8_t> reply;
    if (!call(r, &reply)) return kExitFailed;
    // request_code(r) is passed so the decoder can check that the reply belongs to the request
    // sent.
    auto s = decode_status_reply(reply, request_code(r));
    if (!s.ok()) return bad_reply(s.error);
    const bool ok = s.value.status == kStatusOk;
    // In quiet mode a success prints nothing, leaving the single answer to cmd_publish_wait. A
    // failure is still reported even when quiet.
    if (ok && quiet) {
    } else if (g_json) {
      print_json(Json{{"command", command_}, {"status", s.value.status}, {"ok", ok}});
    } else if (ok) {
      std::printf("%s: done\n", command_.c_str());
    } else {
      std::printf("%s: failed (status %u%s)\n", command_.c_str(), s.value.status,
                  s.value.status == kStatusFailed ? ": refused, no such task, or the server is busy; "
                                                    "try again or see the server's log"
                                                  : "");
    }
    // Only kStatusOk counts as success. Any other status, including kStatusFailed, gives exit code
    // 1.
    return ok ? kExitOk : kExitFailed;
  }

  // The tasks of a list request; false (message printed) on failure.
  bool tasks(const Request& r, std::vector<TaskListEntry>* out) {
    // Shared by list, task, the activate/pause/remove pre-check, publish --wait and metrics. Each
    // one sends a different list request but gets the same reply shape.
    std::vector<uint8_t> reply;
    if (!call(r, &reply)) return false;
    // Any decode error is reported as a bad reply and leaves `out` untouched.
    auto l = decode_task_list(reply);
    if (!l.ok()) {
      bad_reply(l.error);
      return false;
    }
    *out = std::move(l.value);
    return true;
  }

  // Used by info and metrics, and by defaults and report --links to read the current settings
  // before acting.
  bool info(ServerInfo* out) {
    std::vector<uint8_t> reply;
    if (!call(ServerInfoRequest{}, &reply)) return false;
    auto r = decode_server_info(reply);
    if (!r.ok()) {
      bad_reply(r.error);
      return false;
    }
    *out = std::move(r.value);
    return true;
  }

  // main names the Client after the subcommand, so this is the word the user typed.
  const std::string& command() const { return command_; }
  // True once any call failed to connect. It stays true even if a later call would have succeeded.
  bool no_server() const { return no_server_; }

 private:
  uint16_t port_;
  std::string command_;
  bool no_server_ = false;
  // Stays open for the Client's lifetime. Client is not copied anywhere, so every command uses
  // this one connection.
  ControlConnection conn_;
};

// --- output ---

Json task_json(const TaskListEntry& e) {
  // The upload limit is carried in steps of 4 KB/s, which is why it is multiplied by 4 here and
  // divided by 4 in limits and defaults. A stored 255 shows as 1020.
  return Json{{"handle", e.handle},
              {"hash", hash_text(e.hash)},
              {"name", utf8_or_latin1(e.name)},
              {"advert", utf8_or_latin1(e.advert)},
              {"kind", e.kind},
              {"published", e.published != 0},
              {"state", run_state_text(e.run_state)},
              {"size", e.total_size},
              {"completed", e.completed},
              {"sent", e.sent},
              {"received", e.received},
              {"send_rate", e.send_rate},
              {"receive_rate", e.receive_rate},
              {"upload_kbs", e.upload_limit * 4u},
              {"connection_limit", e.connection_limit},
              {"source_limit", e.source_limit},
              {"connections", e.connections},
              {"sources", e.sources},
              {"anti_leech", (e.flags & kFlagKeycode) != 0},
              {"anti_download", (e.flags & kFlagNoSave) != 0}};
}

// With --json prints one array of task objects (an empty array when there are no tasks); otherwise
// prints an aligned table followed by a count line.
void print_tasks(const std::vector<TaskListEntry>& l) {
  if (g_json) {
    Json a = Json::array();
    for (const TaskListEntry& e : l) a.push_back(task_json(e));
    print_json(a);
    return;
  }
  // The header widths match the row format below column for column. Change both together.
  std::printf("%-8s %-4s %-8s %12s %6s %5s %9s %-26s %-40s %s\n", "HANDLE", "KIND", "STATE", "SIZE",
              "DONE%", "CONN", "UP KB/s", "FLAGS", "HASH", "NAME | ADVERT");
  for (const TaskListEntry& e : l) {
    // A task of size 0 shows 0% instead of dividing by zero. Integer division rounds down, so 999
    // of 1000 bytes shows 99%.
    const unsigned pct = e.total_size ? static_cast<unsigned>(e.completed * 100 / e.total_size) : 0;
    std::printf("%-8u %-4u %-8s %12" PRIu64 " %5u%% %5u %9u %-26s %-40s %s%s%s\n", e.handle, e.kind,
                run_state_text(e.run_state), e.total_size, pct, e.connections, e.upload_limit * 4u,
                flags_text(e.flags).c_str(), hash_text(e.hash).c_str(), e.name.c_str(),
                e.advert.empty() ? "" : " | ", e.advert.c_str());
  }
  std::printf("%zu task%s\n", l.size(), l.size() == 1 ? "" : "s");
}

// Shared by the list and task commands, which differ only in the request they send.
int list_command(Client& c, const Request& r) {
  std::vector<TaskListEntry> l;
  if (!c.tasks(r, &l)) return kExitFailed;
  print_tasks(l);
  return kExitOk;
}

// "HANDLE" or "--folder F" in front of the other positional arguments.
bool take_target(std::vector<std::string>* a, const std::string& folder, TaskHandle* h, std::string* f) {
  // --folder takes precedence over a positional handle. Handle 0 plus a folder path tells the
  // server to act on every task of that folder, and no argument is consumed from `a`.
  if (!folder.empty()) {
    *h = 0;
    *f = from_here(folder);
    return true;
  }
  // The handle is removed from `a` only when it parses, so the caller can check that exactly the
  // expected values remain.
  if (a->empty() || !parse_handle(a->front(), h)) return false;
  a->erase(a->begin());
  return true;
}

// --- commands ---

int cmd_info(Client& c) {
  // Shows the server's identity, traffic, gateway settings and default limits.
  ServerInfo i;
  if (!c.info(&i)) return kExitFailed;
  const std::string id(i.peer_id.begin(), i.peer_id.end());
  bool printable = true;
  // The peer id is shown as text only when every byte is printable ASCII; otherwise the whole id
  // is shown as hex, so control bytes never reach the terminal.
  for (unsigned char ch : id) printable = printable && ch >= 0x20 && ch < 0x7F;
  const std::string id_text = printable ? id : hex_upper(i.peer_id.data(), i.peer_id.size());
  if (g_json) {
    // The byte counts are the MiB counters shifted by 20 after widening to 64 bits, so 5000 MiB
    // gives 5242880000 bytes without 32-bit overflow. The password itself is never printed, only
    // whether one is set.
    print_json(Json{{"peer_id", id_text},
                    {"sent_mib", i.sent_mib},
                    {"received_mib", i.received_mib},
                    {"sent_bytes", uint64_t{i.sent_mib} << 20},
                    {"received_bytes", uint64_t{i.received_mib} << 20},
                    {"send_rate", i.send_rate},
                    {"receive_rate", i.receive_rate},
                    {"tasks", i.task_count},
                    {"http_port", i.http_port},
                    {"http_send_limit_kbs", i.http_send_limit},
                    {"default_upload_kbs", i.default_upload * 4u},
                    {"default_connections", i.default_connections},
                    {"default_sources", i.default_sources},
                    {"logged_in", i.logged_in != 0},
                    {"password_set", !i.password.empty()}});
    return kExitOk;
  }
  // The table uses the same figures as the JSON above, with the upload default multiplied by 4
  // into KB/s as well.
  std::printf("peer id            %s\n", id_text.c_str());
  std::printf("index server       %s\n", i.logged_in ? "logged in" : "not logged in");
  std::printf("tasks              %u\n", i.task_count);
  std::printf("sent / received    %u MiB / %u MiB\n", i.sent_mib, i.received_mib);
  std::printf("send / fetch rate  %u / %u bytes/s\n", i.send_rate, i.receive_rate);
  std::printf("HTTP port          %u\n", i.http_port);
  std::printf("HTTP send limit    %u KB/s\n", i.http_send_limit);
  std::printf("default limits     upload %u KB/s, %u connections, %u sources\n",
              i.default_upload * 4u, i.default_connections, i.default_sources);
  // Only whether an anti-leech password is set is shown, never its value.
  std::printf("anti-leech password %s\n", i.password.empty() ? "not set" : "set");
  return kExitOk;
}

// The server publishes in the background and answers at once; --wait watches each file found
// here (by the server's own folder rule) until it is listed as a task or the time is up.
int cmd_publish_wait(Client& c, const std::string& path, int timeout_s) {
  // Builds the list of files to watch: a PATH ending in '/' is scanned with the server's folder
  // rule, anything else is watched as the single file given.
  std::vector<std::string> found;
  // A trailing slash is what marks a folder. It is the same rule the publish help text gives the
  // user.
  if (!path.empty() && path.back() == '/') {
    std::string why;
    if (scan_folder(path, &found, "", &why) != 0) return fail(kExitFailed, "cannot list " + path + ": " + why);
  } else {
    found.push_back(path);
  }
  // Files already seen as tasks are kept here and not asked about again in later rounds.
  std::set<std::string> published;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // SIZE_MAX can never equal a real count, so the first round always prints a progress line,
  // including "0 of N".
  size_t shown = SIZE_MAX;
  for (;;) {
    for (const std::string& f : found) {
      // Each round asks only about files not yet published, so the number of requests per round
      // drops as files appear.
      if (published.count(f)) continue;
      std::vector<TaskListEntry> l;
      // A lost connection ends the wait at once. It returns 3 when the server stopped answering,
      // otherwise 1.
      if (!c.tasks(ListByPathRequest{f}, &l)) return c.no_server() ? kExitNoServer : kExitFailed;
      if (!l.empty()) published.insert(f);
    }
    // Progress goes to standard error and only when the count changed, so standard output keeps
    // just the final answer.
    if (!g_json && published.size() != shown) {
      shown = published.size();
      std::fprintf(stderr, "publish: %zu of %zu files published\n", shown, found.size());
    }
    // Every pass runs at least once, even with a deadline already reached. The 300 ms pause then
    // repeats the pass until all files are published or the deadline passes.
    if (published.size() == found.size() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The control protocol carries no per-file reason; the server's log line names it.
  const char* reason = "not listed as a task when the wait ended; the server's log says why";
  // An empty folder published nothing either: a script must not take it for success.
  const int rc = published.empty() ? kExitFailed : published.size() == found.size() ? kExitOk : kExitPartly;
  // The JSON lists every file not seen as a task, each with the same reason text.
  if (g_json) {
    Json missing = Json::array();
    for (const std::string& f : found)
      if (!published.count(f)) missing.push_back(Json{{"path", utf8_or_latin1(f)}, {"reason", reason}});
    print_json(Json{{"command", "publish"},
                    {"ok", rc == kExitOk},
                    {"found", found.size()},
                    {"published", published.size()},
                    {"not_published", missing}});
  } else {
    for (const std::string& f : found)
      if (!published.count(f)) std::printf("not published: %s (%s)\n", f.c_str(), reason);
    std::printf("publish: %zu of %zu files published\n", published.size(), found.size());
  }
  return rc;
}

// Takes either a positional handle or --hash, never both. kHashCheck has already validated the
// hash text, so the result of parse_hash is not needed here.
int cmd_peers(Client& c, const std::vector<std::string>& a, const std::string& hash) {
  ListPeersRequest r;
  // When --hash is given, the request carries the hash and its handle keeps the request's default
  // value.
  if (!hash.empty()) {
    TaskHash h;
    parse_hash(hash, &h);
    r.hash = h;
    // The both-given check runs after the hash is parsed, but before anything is sent.
    if (!a.empty()) return usage_error("peers takes a task handle or --hash, not both");
  } else if (a.size() != 1 || !parse_handle(a[0], &r.handle)) {
    return usage_error("peers takes a task handle (a number from 1) or --hash");
  }
  std::vector<uint8_t> reply;
  // The reply is a list of peer records, decoded below.
  if (!c.call(r, &reply)) return kExitFailed;
  auto l = decode_peer_list(reply);
  if (!l.ok()) return c.bad_reply(l.error);
  if (g_json) {
    Json out = Json::array();
    for (const PeerRecord& p : l.value)
      out.push_back(Json{{"peer_id", hex_upper(p.peer_id.data(), 20)},
                         {"address", ipv4_dotted(p.addr_net)},
                         {"port", p.port},
                         {"sent", p.sent},
                         {"received", p.received},
                         {"send_rate", p.send_rate},
                         {"receive_rate", p.receive_rate},
                         {"nat_type", p.nat_type}});
    print_json(out);
    return kExitOk;
  }
  // The ADDRESS column is 21 characters wide, which fits the longest IPv4 address, a colon and a
  // five-digit port.
  std::printf("%-21s %-40s %10s %10s %8s %8s %s\n", "ADDRESS", "PEER ID", "SENT", "RECEIVED", "UP B/s",
              "DOWN B/s", "NAT");
  for (const PeerRecord& p : l.value) {
    // The address and port are joined first so the pair fills one fixed-width column.
    const std::string addr = ipv4_dotted(p.addr_net) + ":" + std::to_string(p.port);
    std::printf("%-21s %-40s %10u %10u %8u %8u %u\n", addr.c_str(), hex_upper(p.peer_id.data(), 20).c_str(),
                p.sent, p.received, p.send_rate, p.receive_rate, p.nat_type);
  }
  std::printf("%zu connection%s\n", l.value.size(), l.value.size() == 1 ? "" : "s");
  return kExitOk;
}

// Lists the data files of one task by index, length and name. The index is the value the stream
// command takes.
int cmd_files(Client& c, TaskHandle h) {
  std::vector<uint8_t> reply;
  if (!c.call(ListFilesRequest{h}, &reply)) return kExitFailed;
  auto l = decode_file_list(reply);
  if (!l.ok()) return c.bad_reply(l.error);
  if (g_json) {
    Json out = Json::array();
    for (const FileRecord& f : l.value)
      out.push_back(Json{{"index", f.index}, {"length", f.length}, {"name", utf8_or_latin1(f.name)}});
    print_json(out);
    return kExitOk;
  }
  // File names are printed raw in the table; only JSON passes them through utf8_or_latin1.
  std::printf("%-5s %12s %s\n", "INDEX", "LENGTH", "NAME");
  for (const FileRecord& f : l.value) std::printf("%-5u %12u %s\n", f.index, f.length, f.name.c_str());
  return kExitOk;
}

// The options of the report command, filled in directly by CLI11. `host` is used only to build the
// --links URLs.
struct ReportArgs {
  std::string folder, match, from, to, host = "127.0.0.1";
  bool links = false;
};

// Sends one report request built from the options and prints the published files as JSON, as
// gateway links, or as a table.
int cmd_report(Client& c, const ReportArgs& a) {
  ReportRequest r;
  // --folder and --match exclude each other at parse time, so at most one path selector bit is set
  // here.
  if (!a.folder.empty()) {
    r.selector |= kReportByFolder;
    r.filter = from_here(a.folder);
  } else if (!a.match.empty()) {
    r.selector |= kReportByPath;
    r.filter = a.match;
  }
  // CLI11 makes --from and --to require each other, so checking `from` alone is enough. `to` is
  // read with end_of_day, which includes its whole last day.
  if (!a.from.empty()) {
    if (!parse_date(a.from, false, &r.from) || !parse_date(a.to, true, &r.to))
      return usage_error("dates are YYYY-MM-DD or seconds since 1970");
    r.selector |= kReportByDate;
  }
  // This value is replaced from the server whenever links are printed, and link_of is only called
  // when links are printed.
  uint16_t http_port = 8032;
  // The server is asked for its HTTP port before the report, so links use the port the gateway
  // actually listens on.
  if (a.links) {
    ServerInfo info;
    if (!c.info(&info)) return kExitFailed;
    http_port = info.http_port;
  }
  std::vector<uint8_t> reply;
  if (!c.call(r, &reply)) return kExitFailed;
  auto l = decode_report(reply);
  if (!l.ok()) return c.bad_reply(l.error);
  // A link carries only the last part of the path as the file name; a path without '/' is used
  // whole.
  auto link_of = [&](const ReportRecord& rec) {
    const size_t slash = rec.path.rfind('/');
    const std::string name = rec.path.substr(slash == std::string::npos ? 0 : slash + 1);
    return gateway_link("http", a.host, std::to_string(http_port), rec.size, link_hash_text(rec.task_hash), name);
  };
  if (g_json) {
    Json out = Json::array();
    for (const ReportRecord& rec : l.value) {
      Json o{{"size", rec.size},
             {"created", rec.creation_date},
             {"link_hash", link_hash_text(rec.task_hash)},
             {"hash", hash_text(rec.task_hash)},
             {"path", utf8_or_latin1(rec.path)}};
      // The "link" key is added only with --links, so scripts can tell an absent link from an
      // empty one.
      if (a.links) o["link"] = utf8_or_latin1(link_of(rec));
      out.push_back(std::move(o));
    }
    print_json(out);
    return kExitOk;
  }
  // --links without --json prints one bare URL per line, with no header and no count, so the
  // output can be piped straight into another tool.
  if (a.links) {
    for (const ReportRecord& rec : l.value) std::printf("%s\n", link_of(rec).c_str());
    return kExitOk;
  }
  std::printf("%12s %-19s %-40s %s\n", "SIZE", "CREATED", "LINK HASH", "PATH");
  for (const ReportRecord& rec : l.value) {
    // The date column falls back to "-" when local_time cannot convert the creation date.
    char when[32] = "-";
    const std::time_t t = rec.creation_date;
    std::tm tm{};
    if (local_time(t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::printf("%12u %-19s %-40s %s\n", rec.size, when, link_hash_text(rec.task_hash).c_str(),
                rec.path.c_str());
  }
  std::printf("%zu file%s\n", l.value.size(), l.value.size() == 1 ? "" : "s");
  return kExitOk;
}

// Prometheus text exposition: label values escape backslash, quote and line feed.
std::string label_value(const std::string& s) {
  // The text is passed through utf8_or_latin1 first, so the label is always valid UTF-8 before the
  // three special characters are escaped.
  std::string out;
  for (char ch : utf8_or_latin1(s)) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '"') out += "\\\"";
    else if (ch == '\n') out += "\\n";
    else out += ch;
  }
  return out;
}

// Prints the HELP and TYPE lines that must come before a metric's samples.
void metric_head(const char* name, const char* type, const char* help) {
  std::printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// The server's figures for the textfile collector of a node exporter. Without a server only
// wexa_up 0 is printed (exit 3), so a scrape tells a stopped server from a missing file.
int cmd_metrics(Client& c) {
  // Prints Prometheus text for the server and for each task: server-wide figures first, then one
  // gauge family per task column.
  ServerInfo i;
  const bool up = c.info(&i);
  // wexa_up is printed before anything else can fail, so a scrape gets at least this metric
  // whether or not the server answered.
  metric_head("wexa_up", "gauge", "1 when the server answered on its control port.");
  std::printf("wexa_up %d\n", up ? 1 : 0);
  // When info failed, nothing else is printed. Exit code 3 marks a server that cannot be reached,
  // 1 an exchange that failed.
  if (!up) return c.no_server() ? kExitNoServer : kExitFailed;
  std::vector<TaskListEntry> busy, published;
  // The empty folder string asks for the default selection of each list: busy and fetching tasks,
  // and the second kind of published ones.
  if (!c.tasks(ListTasksRequest{""}, &busy) || !c.tasks(ListPublishedRequest{""}, &published)) return kExitFailed;
  metric_head("wexa_tasks", "gauge", "Tasks the server holds.");
  std::printf("wexa_tasks %u\n", i.task_count);
  metric_head("wexa_sent_bytes_total", "counter", "Bytes all tasks sent (counted in whole MiB).");
  std::printf("wexa_sent_bytes_total %" PRIu64 "\n", uint64_t{i.sent_mib} << 20);
  metric_head("wexa_received_bytes_total", "counter", "Bytes all tasks received (counted in whole MiB).");
  std::printf("wexa_received_bytes_total %" PRIu64 "\n", uint64_t{i.received_mib} << 20);
  metric_head("wexa_send_rate_bytes", "gauge", "Bytes per second sent now.");
  std::printf("wexa_send_rate_bytes %u\n", i.send_rate);
  metric_head("wexa_receive_rate_bytes", "gauge", "Bytes per second received now.");
  std::printf("wexa_receive_rate_bytes %u\n", i.receive_rate);
  metric_head("wexa_index_logged_in", "gauge", "1 when the server is logged in to its index server.");
  std::printf("wexa_index_logged_in %d\n", i.logged_in ? 1 : 0);

  // No request lists every task: busy and fetching ones, the second kind of published ones, and
  // the tasks of each folder the published-file report names cover them all.
  std::vector<uint8_t> reply;
  if (!c.call(ReportRequest{}, &reply)) return kExitFailed;
  auto report = decode_report(reply);
  if (!report.ok()) return c.bad_reply(report.error);
  // A set keeps each folder once, however many files the report lists inside it.
  std::set<std::string> folders;
  for (const ReportRecord& rec : report.value) {
    const size_t slash = rec.path.rfind('/');
    // Each folder is kept with its trailing '/', the form folder requests take. A path with no '/'
    // adds no folder.
    if (slash != std::string::npos) folders.insert(rec.path.substr(0, slash + 1));
  }
  std::vector<TaskListEntry> all;
  // A task can appear in several of the lists, so handles already added are skipped. The first
  // list that names a task decides which entry is kept.
  std::set<TaskHandle> seen;
  // Adds the entries of one list to `all`, skipping any handle already seen.
  auto add = [&](const std::vector<TaskListEntry>& l) {
    for (const TaskListEntry& e : l)
      if (seen.insert(e.handle).second) all.push_back(e);
  };
  add(busy);
  add(published);
  for (const std::string& f : folders) {
    std::vector<TaskListEntry> l;
    if (!c.tasks(ListTasksRequest{f}, &l)) return kExitFailed;
    add(l);
  }
  // One row per per-task metric: its name, help text and a function that reads the value from a
  // task entry.
  struct Column {
    const char* name;
    const char* help;
    uint64_t (*value)(const TaskListEntry&);
  };
  // The lambdas capture nothing, so each one converts to the plain function pointer the Column
  // field expects.
  const Column columns[] = {
      {"wexa_task_size_bytes", "Size of the task's content.", [](const TaskListEntry& e) { return e.total_size; }},
      {"wexa_task_completed_bytes", "Verified bytes of the task's content.",
       [](const TaskListEntry& e) { return e.completed; }},
      {"wexa_task_send_rate_bytes", "Bytes per second the task sends.",
       [](const TaskListEntry& e) { return uint64_t{e.send_rate}; }},
      {"wexa_task_receive_rate_bytes", "Bytes per second the task receives.",
       [](const TaskListEntry& e) { return uint64_t{e.receive_rate}; }},
      {"wexa_task_connections", "Live peer connections of the task.",
       [](const TaskListEntry& e) { return uint64_t{e.connections}; }},
      {"wexa_task_sources", "Sources the task knows.", [](const TaskListEntry& e) { return uint64_t{e.sources}; }},
  };
  for (const Column& col : columns) {
    metric_head(col.name, "gauge", col.help);
    // Every task is printed under every family, labelled by hash, escaped name and state word.
    // Samples stay grouped under their own HELP and TYPE lines, as the text format requires.
    for (const TaskListEntry& e : all)
      std::printf("%s{hash=\"%s\",name=\"%s\",state=\"%s\"} %" PRIu64 "\n", col.name, hash_text(e.hash).c_str(),
                  label_value(e.name).c_str(), run_state_text(e.run_state), col.value(e));
  }
  return kExitOk;
}

}  // namespace

// Rewrites and pre-scans the arguments, builds the command tree, parses, then runs the chosen
// command through `run`. The return value of main is the process exit code.
int main(int argc, char** argv) {
  // "wexactl help [COMMAND]" reads as "wexactl [COMMAND] --help".
  std::vector<std::string> args(argv + 1, argv + argc);
  // Moving the word "help" to the end as "--help" makes "wexactl help publish" parse as "wexactl
  // publish --help".
  if (!args.empty() && args[0] == "help") {
    args.erase(args.begin());
    args.push_back("--help");
  }
  // The scan stops at "--" so a path literally named "--json" after the separator does not switch
  // the output mode.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--json") g_json = true;  // known before parsing, so usage errors come as JSON too
  }

  // The second argument is the program name shown in help and usage messages.
  CLI::App app{"Runs a WexaServer from a shell over its control port on 127.0.0.1.", "wexactl"};
  app.footer(
      "Exit codes: 0 success, 1 the server refused or failed, 2 usage error, 3 no server,\n"
      "4 publish --wait: only part of the files published. `wexactl COMMAND --help` describes one "
      "command.\nA path that begins with '-' follows \"--\".\n");
  // Exactly one subcommand is required. Running with no command, or with two, is a parse error.
  app.require_subcommand(1);
  // Fallthrough on the app and on each subcommand lets --port and --json follow the command word,
  // as in "wexactl list --json".
  app.fallthrough();  // global options also after the command
  // The default port comes from deployment(); an explicit --port overrides it.
  uint16_t port = deployment().control_port;
  app.add_option("--port", port, "control port (default WEXA_CONTROL_PORT, else 8082)")
      ->check(CLI::Range(1, 65535));
  app.add_flag("--json", g_json, "one JSON value on standard output, errors included");

  // These variables are bound to the options of every subcommand at once. Several commands share
  // one variable, and only the one that was chosen reads it.
  std::string path, stem, name, url, folder, hash, target, value;
  std::vector<std::string> rest;
  TaskHandle handle = 0;
  uint32_t index = 0, upload = 0, connections = 0, sources = 0, http_port = 0, http_limit = 0,
           attempts = 10;
  bool wait = false, published = false;
  int timeout_s = 300;
  ReportArgs report;

  // Every subcommand is created through here so each one gets fallthrough for the global options.
  auto sub = [&](const char* n, const char* help) {
    CLI::App* s = app.add_subcommand(n, help);
    s->fallthrough();
    return s;
  };
  // Requires a positional handle from 1 up, so handle 0, which means "a folder" elsewhere, cannot
  // be typed.
  auto add_handle = [&](CLI::App* s) {
    s->add_option("HANDLE", handle, "task handle (from list)")->required()->check(CLI::Range(1u, 0xFFFFFFFFu));
  };

  CLI::App* s_info = sub("info", "server information and default limits");
  CLI::App* s_publish = sub("publish", "publish a file, or every file of a folder tree (PATH ends in /)");
  s_publish->add_option("PATH", path, "file or folder")->required();
  s_publish->add_option("--advert", url, "advert address of the new tasks");
  s_publish->add_flag("--wait", wait, "wait and show files published of files found; exit 1 when none was");
  s_publish->add_option("--timeout", timeout_s, "seconds --wait waits at most (default 300)")
      ->check(CLI::Range(1, 86400));
  CLI::App* s_publish_file = sub("publish-file", "publish one file, torrent written or reused at STEM.torrent");
  s_publish_file->add_option("PATH", path, "the file")->required();
  s_publish_file->add_option("STEM", stem, "torrent path without .torrent, inside the server's Data/ folder")->required();
  s_publish_file->add_option("NAME", name, "name of the task")->required();
  s_publish_file->add_option("URL", url, "advert address");
  CLI::App* s_withdraw = sub("withdraw", "withdraw the published files of a folder (ends in /)");
  s_withdraw->add_option("FOLDER", folder, "folder")->required();
  CLI::App* s_list = sub("list", "tasks: busy and fetching ones, or those selected by an option");
  auto* o_folder = s_list->add_option("--folder", folder, "tasks of a folder");
  auto* o_hash = s_list->add_option("--hash", hash, "the task with this hash")->check(kHashCheck);
  auto* o_path = s_list->add_option("--path", path, "the task of a full path");
  auto* o_pub = s_list->add_flag("--published", published, "the second kind of published tasks");
  // These excludes calls make the four list selectors exclusive in pairs, so CLI11 rejects any two
  // given together.
  o_folder->excludes(o_hash, o_path, o_pub);
  o_hash->excludes(o_path, o_pub);
  o_path->excludes(o_pub);
  CLI::App* s_task = sub("task", "one task");
  add_handle(s_task);
  CLI::App* s_count = sub("count", "number of tasks of a folder");
  s_count->add_option("FOLDER", folder, "folder")->required();
  CLI::App* s_peers = sub("peers", "connections of a task: HANDLE or --hash H");
  // The handle is optional here so --hash can replace it. cmd_peers checks that exactly one of the
  // two is given.
  s_peers->add_option("HANDLE", rest, "task handle")->expected(0, 1);
  s_peers->add_option("--hash", hash, "task hash")->check(kHashCheck);
  CLI::App* s_files = sub("files", "data files of a task");
  add_handle(s_files);
  CLI::App* s_activate = sub("activate", "start a task");
  add_handle(s_activate);
  CLI::App* s_pause = sub("pause", "pause a task");
  add_handle(s_pause);
  CLI::App* s_remove = sub("remove", "remove a task");
  add_handle(s_remove);
  CLI::App* s_limits = sub("limits", "per-task limits: (HANDLE | --folder F) UPLOAD_KBS CONNECTIONS SOURCES");
  // The handle and the three numbers share one vector because the handle may be replaced by
  // --folder. take_target and the checks in run sort them out.
  s_limits->add_option("ARGS", rest, "[HANDLE] UPLOAD_KBS (0..1023, kept in steps of 4) CONNECTIONS SOURCES (0..255)");
  s_limits->add_option("--folder", folder, "every task of a folder");
  CLI::App* s_defaults = sub("defaults", "default limits of new tasks and gateway settings "
                                         "(the HTTP port takes effect at the next start)");
  // The stored value is upload / 4, so the user gets the same steps of 4 KB/s that the limits
  // command uses.
  auto* o_up = s_defaults->add_option("--upload", upload, "KB/s")->check(CLI::Range(0u, 1023u));
  auto* o_conn = s_defaults->add_option("--connections", connections)->check(CLI::Range(0u, 255u));
  auto* o_src = s_defaults->add_option("--sources", sources)->check(CLI::Range(0u, 255u));
  auto* o_hp = s_defaults->add_option("--http-port", http_port)->check(CLI::Range(1u, 65535u));
  auto* o_hl = s_defaults->add_option("--http-limit", http_limit, "KB/s")->check(CLI::Range(0u, 65535u));
  // The length limit is checked in run, only when the option was given.
  auto* o_pw = s_defaults->add_option("--password", value, "anti-leech password (at most 19 characters)");
  CLI::App* s_leech = sub("anti-leech", "(HANDLE | --folder F) on|off");
  CLI::App* s_nosave = sub("anti-download", "(HANDLE | --folder F) on|off");
  CLI::App* s_advert = sub("advert", "(HANDLE | --folder F) URL: advert address of a task or of each task of a folder");
  for (CLI::App* s : {s_leech, s_nosave, s_advert}) {
    s->add_option("ARGS", rest, s == s_advert ? "[HANDLE] URL" : "[HANDLE] on|off");
    s->add_option("--folder", folder, "every task of a folder");
  }
  CLI::App* s_report = sub("report", "published files");
  auto* o_rf = s_report->add_option("--folder", report.folder, "files of a folder");
  auto* o_rm = s_report->add_option("--match", report.match, "files whose path holds TEXT");
  o_rf->excludes(o_rm);
  auto* o_from = s_report->add_option("--from", report.from, "first day: YYYY-MM-DD or seconds since 1970");
  auto* o_to = s_report->add_option("--to", report.to, "last day");
  // The two needs calls make --from and --to come only together, which cmd_report relies on.
  o_from->needs(o_to);
  o_to->needs(o_from);
  s_report->add_flag("--links", report.links, "print the gateway URL of each file");
  s_report->add_option("--host", report.host, "host of the links (default 127.0.0.1)");
  CLI::App* s_stream = sub("stream", "stream the task's file INDEX through the gateway");
  add_handle(s_stream);
  s_stream->add_option("INDEX", index, "file index")->required()->check(CLI::Range(0u, 255u));
  CLI::App* s_fetch = sub("fetch", "fetch a task by its 40-digit hash into TARGET (folder + name)");
  s_fetch->add_option("HASH", hash, "task hash")->required()->check(kHashCheck);
  s_fetch->add_option("TARGET", target, "folder and name")->required();
  CLI::App* s_fetch_torrent = sub("fetch-torrent", "fetch the content of a torrent file into FOLDER");
  s_fetch_torrent->add_option("TORRENT", path, "torrent file")->required();
  s_fetch_torrent->add_option("FOLDER", folder, "target folder")->required();
  CLI::App* s_media = sub("media-folder", "media folder and the limit of connection attempts in flight");
  s_media->add_option("FOLDER", folder, "folder")->required();
  s_media->add_option("--attempts", attempts, "connection attempts in flight (default 10)")->check(CLI::Range(0u, 255u));
  CLI::App* s_reload = sub("reload-rules", "reload iprule.rule");
  CLI::App* s_metrics = sub("metrics", "the server's figures in the Prometheus text format");

  try {
    // CLI11's overload that takes a vector expects the arguments in reverse order, which is why
    // the vector is built from rbegin to rend.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // An exit code of 0 from the parse error means help was requested. app.exit prints it and
    // returns 0.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    // No subcommand matched. The loop skips the value after --port and names the first word that
    // is not an option as the unknown command.
    if (app.get_subcommands().empty()) {
      // CLI11 would say only that a command is required; name the word it did not know.
      for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port") ++i;
        else if (!args[i].starts_with("-")) return usage_error("unknown command \"" + args[i] + "\" (wexactl --help lists the commands)");
      }
    }
    // Every other parse error, including a failed validator or a missing required argument, is a
    // usage error with CLI11's own message.
    return usage_error(e.what());
  }

  // require_subcommand(1) guarantees exactly one subcommand after a successful parse.
  CLI::App* cmd = app.get_subcommands().front();
  // The subcommand name labels this Client's messages, for example "pause: done".
  Client c(port, cmd->get_name());
  // Dispatches on the chosen subcommand and returns that command's exit code. The tests run in
  // order, and the first match returns.
  auto run = [&]() -> int {
    if (cmd == s_info) return cmd_info(c);
    if (cmd == s_publish) {
      // The PATH option is required, but an explicitly empty argument still gets through CLI11, so
      // it is checked here.
      if (path.empty()) return usage_error("publish takes a path");
      if (path.find('|') != std::string::npos) return usage_error("a path cannot hold '|'");
      const std::string full = from_here(path);
      // With --wait, a successful publish reply is kept quiet so that the wait prints the only
      // answer.
      const int rc = c.status(PublishRequest{full, url}, wait);
      // A refused publish, or one without --wait, returns the status result at once.
      if (rc != kExitOk || !wait) return rc;
      return cmd_publish_wait(c, full, timeout_s);
    }
    if (cmd == s_publish_file) return c.status(PublishFileRequest{from_here(path), from_here(stem), name, url});
    if (cmd == s_withdraw) {
      if (folder.empty()) return usage_error("withdraw takes a folder");
      return c.status(WithdrawRequest{from_here(folder)});
    }
    if (cmd == s_list) {
      // Only one list selector can be set here because the options exclude each other. The hash is
      // tested first, then the path, then --published, then the folder.
      if (!hash.empty()) {
        TaskHash h;
        // kHashCheck has already accepted this text, so it decodes without error here.
        parse_hash(hash, &h);
        return list_command(c, ListByHashRequest{h});
      }
      // Testing the option object itself, not the string, means an explicitly empty --path still
      // selects this request.
      if (*o_path) return list_command(c, ListByPathRequest{from_here(path)});
      if (published) return list_command(c, ListPublishedRequest{""});
      // Without --folder this is the default listing of busy and fetching tasks.
      return list_command(c, ListTasksRequest{*o_folder ? from_here(folder) : ""});
    }
    if (cmd == s_task) return list_command(c, ListOneRequest{handle});
    if (cmd == s_count) {
      std::vector<uint8_t> reply;
      if (!c.call(CountFolderRequest{from_here(folder)}, &reply)) return kExitFailed;
      auto r = decode_count_reply(reply);
      if (!r.ok()) return c.bad_reply(r.error);
      if (g_json) print_json(Json{{"count", r.value}});
      else std::printf("%u\n", r.value);
      return kExitOk;
    }
    if (cmd == s_peers) return cmd_peers(c, rest, hash);
    if (cmd == s_files) return cmd_files(c, handle);
    if (cmd == s_activate || cmd == s_pause || cmd == s_remove) {
      // Activate, pause and remove share one task-control request and differ only in the operation
      // code.
      const uint32_t op = cmd == s_activate ? kOpActivate : cmd == s_pause ? kOpPause : kOpRemove;
      // The server answers 0 for a handle that names no task; say so here.
      std::vector<TaskListEntry> one;
      // The extra lookup costs one more exchange before the control request. It lets an unknown
      // handle give exit code 1 with a message, not a success.
      if (!c.tasks(ListOneRequest{handle}, &one)) return kExitFailed;
      if (one.empty()) return fail(kExitFailed, "no task has the handle " + std::to_string(handle));
      return c.status(TaskControlRequest{handle, op});
    }
    if (cmd == s_limits) {
      SetTaskLimitsRequest r;
      uint32_t kbs, conn, src;
      // After take_target, exactly the three numbers must remain. A handle together with --folder
      // leaves four values, which fails this check.
      if (!take_target(&rest, folder, &r.handle, &r.folder) || rest.size() != 3)
        return usage_error("limits takes (HANDLE | --folder F) UPLOAD_KBS CONNECTIONS SOURCES");
      if (!parse_u32(rest[0], &kbs, 1023) || !parse_u32(rest[1], &conn, 255) || !parse_u32(rest[2], &src, 255))
        return usage_error("upload takes 0..1023 KB/s, connections and sources 0..255");
      // The division drops the remainder, so 1023 KB/s becomes 255 steps and reads back as 1020.
      // Values below 4 become 0.
      r.upload_limit = static_cast<uint8_t>(kbs / 4);
      r.connection_limit = static_cast<uint8_t>(conn);
      r.source_limit = static_cast<uint8_t>(src);
      return c.status(r);
    }
    if (cmd == s_defaults) {
      if (*o_pw && value.size() > 19) return usage_error("--password: at most 19 characters");
      ServerInfo info;
      if (!c.info(&info)) return kExitFailed;
      // This is a read-modify-write: the request starts from the server's current settings, so any
      // option not given keeps its value.
      SetDefaultsRequest r{info.default_upload, info.default_connections, info.default_sources,
                           info.http_port,      info.http_send_limit,     info.password};
      // An option's object is true only when it was given, so an explicit 0 is still sent, unlike
      // a value-based check.
      if (*o_up) r.upload_limit = static_cast<uint8_t>(upload / 4);
      if (*o_conn) r.connection_limit = static_cast<uint8_t>(connections);
      if (*o_src) r.source_limit = static_cast<uint8_t>(sources);
      if (*o_hp) r.http_port = static_cast<uint16_t>(http_port);
      if (*o_hl) r.http_send_limit = static_cast<uint16_t>(http_limit);
      if (*o_pw) r.password = value;
      return c.status(r);
    }
    if (cmd == s_leech || cmd == s_nosave) {
      SetFlagsRequest r;
      // take_target consumes the handle when one is given, which leaves exactly the single "on" or
      // "off" word.
      if (!take_target(&rest, folder, &r.handle, &r.folder) || rest.size() != 1 ||
          (rest[0] != "on" && rest[0] != "off"))
        return usage_error(cmd->get_name() + " takes (HANDLE | --folder F) on|off");
      // The mask selects the one flag to change; values holds the mask bit for "on" and 0 for
      // "off", so other flags are left as they are.
      r.mask = cmd == s_leech ? kFlagKeycode : kFlagNoSave;
      // "off" sends 0 under the mask, which clears only that one bit.
      r.values = rest[0] == "on" ? r.mask : 0;
      return c.status(r);
    }
    if (cmd == s_advert) {
      SetAdvertRequest r;
      if (!take_target(&rest, folder, &r.handle, &r.folder) || rest.size() != 1)
        return usage_error("advert takes (HANDLE | --folder F) URL");
      r.advert = rest[0];
      return c.status(r);
    }
    if (cmd == s_report) return cmd_report(c, report);
    // The cast cannot truncate, since INDEX was range-checked to 0..255 at parse time.
    if (cmd == s_stream) return c.status(SelectStreamRequest{handle, static_cast<uint8_t>(index)});
    if (cmd == s_fetch) {
      TaskHash h;
      // The hash was already validated by kHashCheck at parse time.
      parse_hash(hash, &h);
      return c.status(CreateFromLinkRequest{h, from_here(target)});
    }
    if (cmd == s_fetch_torrent) {
      std::vector<uint8_t> reply;
      if (!c.call(CreateFromTorrentRequest{from_here(path), from_here(folder)}, &reply)) return kExitFailed;
      auto r = decode_create_reply(reply);
      if (!r.ok()) return c.bad_reply(r.error);
      // Unlike the status commands, this reply also carries the handle of the new task, which is
      // printed on success.
      const bool ok = r.value.status == kStatusOk;
      if (g_json)
        print_json(Json{{"command", "fetch-torrent"}, {"status", r.value.status}, {"ok", ok}, {"handle", r.value.handle}});
      else if (ok)
        std::printf("fetch-torrent: task %u\n", r.value.handle);
      else
        std::printf("fetch-torrent: failed (status %u)\n", r.value.status);
      return ok ? kExitOk : kExitFailed;
    }
    if (cmd == s_media) {
      if (folder.empty()) return usage_error("media-folder takes a folder");
      // --attempts is range-checked to 0..255 at parse time, so it fits the byte field unchanged.
      return c.status(SetMediaFolderRequest{static_cast<uint8_t>(attempts), from_here(folder)});
    }
    if (cmd == s_reload) return c.status(ReloadIpRulesRequest{});
    if (cmd == s_metrics) return cmd_metrics(c);
    // Reached only if a subcommand was added to the tree without a matching branch above.
    return usage_error("unknown command " + cmd->get_name());
  };
  // The commands and fail() have already printed everything by this point; only the exit code
  // remains to decide.
  const int rc = run();
  // A failed connection at any point gives exit code 3, even when the command itself returned 1.
  return c.no_server() ? kExitNoServer : rc;
}
