/*
 * Sends control requests to the local server over one connection, conn_, which mutex_ guards. Each
 * public command takes the mutex and calls its _locked form, so the wrappers can reuse that form
 * while already holding the lock. A request is first encoded, then exchanged. Status, count,
 * create and server-info replies are read into a capped reply vector and decoded. List replies go
 * straight into the caller's buffer along with a ListExtent. The retry wrappers reconnect when a
 * call finds the connection closed, and the page wrappers turn results into page codes. Debug
 * lines go to options_.debug when it is set, else to stdout.
 */
#include "manager/client/control_client.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "common/bytes.h"
#include "common/deployment.h"
#include "protocol/requests.h"

namespace wexa::manager {

namespace {

using control::ExchangeError;
using control::Result;

// Length of a task hash written in hexadecimal, as parse_hash and create_from_link_locked expect
// it.
constexpr size_t kHashDigits = 40;

// A failed exchange as a result code: the connection is gone (kClosed), or what came back
// was not a reply the stream can be trusted with (kBadArgs; the connection was closed too).
int exchange_result(ExchangeError e) {
  // Replies that are malformed, too large or refused come back as kBadArgs. Every other error,
  // including any value not listed here, counts as kClosed.
  switch (e) {
    case ExchangeError::kOk: return kOk;
    case ExchangeError::kBadReply:
    case ExchangeError::kReplyTooLarge:
    case ExchangeError::kBadRequest: return kBadArgs;
    default: return kClosed;
  }
}

// Sorts errors raised before a reply was awaited from those raised while receiving, so
// fixed_exchange can print a different debug line for each side.
bool send_side(ExchangeError e) { return e == ExchangeError::kNotConnected || e == ExchangeError::kSendFailed; }

// 40 hexadecimal digits as a task hash; false for anything else.
bool parse_hash(std::string_view text, TaskHash* out) {
  // The length is checked first, so hex_decode only ever sees exactly kHashDigits characters; a
  // 41-character string is refused outright.
  return text.size() == kHashDigits && hex_decode(text, out->data(), out->size());
}

// The request's bytes, or nothing when the protocol refuses the value (a zero byte inside a
// string, a password of 20 bytes or more, more than 1024 bytes in all): such arguments are
// never sent.
std::optional<std::vector<uint8_t>> encode(const control::Request& r) {
  Result<std::vector<uint8_t>> bytes = control::encode_request(r);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes.value);
}

// Formats one path into a printf-style message. The first snprintf only measures the length, the
// second writes the text. For "share %s success!\n" and "/a" that is 18 characters. The size + 1
// lets the terminating zero land in the string's own end byte, and a negative measure gives an
// empty string.
std::string with_path(const char* format, std::string_view path) {
  const std::string p(path);
  const int n = std::snprintf(nullptr, 0, format, p.c_str());
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, format, p.c_str());
  return out;
}

}  // namespace

// A nonzero limit of 1 to 3 KB/s becomes 1 unit rather than rounding down to 0. Any other value is
// kbs / 4 narrowed to a byte, so 10 gives 2 and 0 stays 0.
uint8_t send_limit_units(uint32_t kbs) {
  if (kbs >= 1 && kbs <= 3) return 1;
  return static_cast<uint8_t>(kbs / 4);
}

// The peer id's bytes read as text, bounded by the array's size.
std::string server_id_text(const ServerInfo& info) {
  return std::string(bounded_cstr(info.peer_id.data(), info.peer_id.size()));
}

ControlClient::ControlClient() : ControlClient(Options{}) {}

ControlClient::ControlClient(Options options) : options_(std::move(options)) {
  // A port of 0 means the deployment's control port.
  if (options_.port == 0) options_.port = deployment().control_port;
}

// Uses the caller's sink when one is given. Otherwise it writes to stdout and flushes each line at
// once.
void ControlClient::debug(std::string_view line) const {
  if (options_.debug) {
    options_.debug(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool ControlClient::connected() {
  std::lock_guard hold(mutex_);
  return conn_.connected();
}

int ControlClient::connect() {
  std::lock_guard hold(mutex_);
  return connect_locked();
}

// Caller holds mutex_. A failed connect is reported as kClosed, like a dropped connection.
int ControlClient::connect_locked() {
  debug("connecting...!\n");
  if (conn_.connect(options_.port, options_.reply_timeout_ms) != ExchangeError::kOk) {
    debug("connect false!\n");
    return kClosed;
  }
  debug("connect ok!\n");
  return kOk;
}

template <class Call>
int ControlClient::retry_locked(Call call) {
  // Runs the call once. A retry happens only when the result is kClosed and the connection really
  // is down afterwards.
  int r = call();
  // A server's own status 1 (failure or busy) comes over a connection that is still open:
  // reconnecting would not change its answer.
  if (r != kClosed || conn_.connected()) return r;
  // Up to three connect attempts. The call is repeated only once, after the first connect that
  // succeeds, and that result is returned even if it fails again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (connect_locked() == kOk) return call();
  }
  return kClosed;
}

int ControlClient::fixed_exchange(std::span<const uint8_t> request, std::vector<uint8_t>* reply,
                                  uint32_t timeout_ms, const char* send_failed_line,
                                  const char* receive_failed_line) {
  // The reply is capped at kFixedReplyMax. Only a result that maps to kClosed prints a line; a bad
  // reply returns kBadArgs silently here.
  ExchangeError e = conn_.exchange(request, reply, timeout_ms, control::kFixedReplyMax);
  if (e == ExchangeError::kOk) return kOk;
  const int result = exchange_result(e);
  if (result == kClosed) debug(send_side(e) ? send_failed_line : receive_failed_line);
  return result;
}

int ControlClient::status_command(const control::Request& r, const char* ok_line, const char* failed_line,
                                  uint32_t timeout_ms) {
  // Arguments the protocol refuses are never sent, so nothing reaches the stream.
  const std::optional<std::vector<uint8_t>> bytes = encode(r);
  if (!bytes) return kBadArgs;
  std::vector<uint8_t> reply;
  int result = fixed_exchange(*bytes, &reply, timeout_ms, "connection is closed!\n", "connection is closed!\n");
  // A closed connection returns before any success or failure line is printed.
  if (result == kClosed) return result;
  if (result == kOk) {
    // The decoder is given the request's code, which ties the reply to this request. The server's
    // own status then becomes the result, and an undecodable reply becomes kBadArgs.
    Result<control::StatusReply> s = control::decode_status_reply(reply, control::request_code(r));
    result = s.ok() ? s.value.status : kBadArgs;
  }
  // With ok_line null, no line is printed at all, whatever the result.
  if (ok_line) debug(result == kOk ? ok_line : failed_line);
  return result;
}

// The extent is cleared first, so any failure leaves it empty. Reply bytes land directly in data.
int ControlClient::list_command(const control::Request& r, std::span<uint8_t> data, ListExtent* extent) {
  *extent = ListExtent{};
  const std::optional<std::vector<uint8_t>> bytes = encode(r);
  if (!bytes) return kBadArgs;
  // A list failure writes no debug line; the pages show their own message.
  return exchange_result(conn_.exchange_into(*bytes, data, extent, options_.reply_timeout_ms));
}

// --- commands ---

int ControlClient::count_published(std::string_view path, uint32_t* count) {
  std::lock_guard hold(mutex_);
  return count_published_locked(path, count);
}

int ControlClient::count_published_locked(std::string_view path, uint32_t* count) {
  *count = 0;
  const std::optional<std::vector<uint8_t>> bytes = encode(control::CountFolderRequest{std::string(path)});
  // Encoding runs before the empty check, but an empty path still returns kBadArgs without sending
  // anything.
  if (path.empty() || !bytes) return kBadArgs;
  std::vector<uint8_t> reply;
  int result = fixed_exchange(*bytes, &reply, options_.reply_timeout_ms,
                              "connection is closed!\n", "connection is closed!\n");
  if (result != kOk) return result;
  Result<uint32_t> c = control::decode_count_reply(reply);
  if (!c.ok()) return kBadArgs;
  *count = c.value;
  return kOk;
}

int ControlClient::publish(std::string_view path, std::string_view advert) {
  std::lock_guard hold(mutex_);
  return publish_locked(path, advert);
}

int ControlClient::publish_locked(std::string_view path, std::string_view advert) {
  if (path.empty()) return kBadArgs;
  return status_command(control::PublishRequest{std::string(path), std::string(advert)},
                        with_path("share %s success!\n", path).c_str(), with_path("share %s faild!\n", path).c_str(),
                        options_.reply_timeout_ms);
}

int ControlClient::unpublish(std::string_view path) {
  std::lock_guard hold(mutex_);
  return unpublish_locked(path);
}

int ControlClient::unpublish_locked(std::string_view path) {
  if (path.empty()) return kBadArgs;
  return status_command(control::WithdrawRequest{std::string(path)}, with_path("share %s success!\n", path).c_str(),
                        with_path("share %s faild!\n", path).c_str(), options_.reply_timeout_ms);
}

int ControlClient::reload_ip_rules() {
  std::lock_guard hold(mutex_);
  // The reply is read so that the stream stays in step; the pages do not show it.
  return status_command(control::ReloadIpRulesRequest{}, nullptr, nullptr, options_.reply_timeout_ms);
}

int ControlClient::set_default_upload(const DefaultUpload& d) {
  std::lock_guard hold(mutex_);
  return set_default_upload_locked(d);
}

int ControlClient::set_default_upload_locked(const DefaultUpload& d) {
  control::SetDefaultsRequest r;
  // Only the general send limit is converted to units. The HTTP send limit is passed on as given.
  r.upload_limit = send_limit_units(d.send_limit_kbs);
  r.connection_limit = d.connections;
  r.source_limit = d.sources;
  r.http_port = d.http_port;
  r.http_send_limit = d.http_send_limit_kbs;
  r.password = d.password;
  return status_command(r, "set default upload para success!\n", "set default upload para faild!\n",
                        options_.reply_timeout_ms);
}

int ControlClient::set_task_upload(const TaskTarget& t, const TaskLimits& l) {
  // A target needs an id or a path. The folder is sent only when the id is 0, so a nonzero id
  // takes precedence.
  if (t.id == 0 && t.path.empty()) return kBadArgs;
  std::lock_guard hold(mutex_);
  control::SetTaskLimitsRequest r;
  r.handle = t.id;
  r.upload_limit = send_limit_units(l.send_limit_kbs);
  r.connection_limit = l.connections;
  r.source_limit = l.sources;
  if (t.id == 0) r.folder = t.path;
  return status_command(r, "set task upload para success!\n", "set task upload para faild!\n",
                        options_.reply_timeout_ms);
}

int ControlClient::create_from_link(std::string_view hash_text, std::string_view rest) {
  std::lock_guard hold(mutex_);
  return create_from_link_locked(hash_text, rest);
}

int ControlClient::create_from_link_locked(std::string_view hash_text, std::string_view rest) {
  control::CreateFromLinkRequest r;
  // Only the first kHashDigits characters are parsed as the hash; anything after them is not read
  // here. An empty rest is refused.
  if (rest.empty() || hash_text.size() < kHashDigits || !parse_hash(hash_text.substr(0, kHashDigits), &r.hash)) {
    return kBadArgs;
  }
  r.target = rest;
  // The server answers once the task exists; the wait is long, and running out of it is a
  // failure that closes the socket (a late reply would answer the next request).
  return status_command(r, "create Wexa download success!\n", "create Wexa download faild!\n",
                        options_.create_timeout_ms);
}

int ControlClient::create_from_torrent(std::string_view torrent_path, std::string_view save_folder,
                                       TaskHandle* handle) {
  std::lock_guard hold(mutex_);
  return create_from_torrent_locked(torrent_path, save_folder, handle);
}

int ControlClient::create_from_torrent_locked(std::string_view torrent_path, std::string_view save_folder,
                                              TaskHandle* handle) {
  // Cleared first, so the handle reads 0 after any failure that happens before decoding.
  if (handle) *handle = 0;
  const std::optional<std::vector<uint8_t>> bytes =
      encode(control::CreateFromTorrentRequest{std::string(torrent_path), std::string(save_folder)});
  if (torrent_path.empty() || save_folder.empty() || !bytes) return kBadArgs;
  std::vector<uint8_t> reply;
  int result = fixed_exchange(*bytes, &reply, options_.create_timeout_ms, "connection is closed!\n",
                              "connection is closed!\n");
  if (result == kClosed) return result;
  if (result == kOk) {
    Result<control::CreateReply> c = control::decode_create_reply(reply);
    result = c.ok() ? c.value.status : kBadArgs;
    // The handle is copied from any decodable reply, even one whose status is not kOk.
    if (c.ok() && handle) *handle = c.value.handle;
  }
  debug(result == kOk ? "create bt download success!\n" : "create bt download faild!\n");
  return result;
}

int ControlClient::set_task_state(TaskHandle id, uint32_t operation) {
  std::lock_guard hold(mutex_);
  return status_command(control::TaskControlRequest{id, operation}, "setstatus success!\n", "setstatus faild!\n",
                        options_.reply_timeout_ms);
}

int ControlClient::list_folder(std::string_view path, std::span<uint8_t> data, ListExtent* extent) {
  std::lock_guard hold(mutex_);
  return list_folder_locked(path, data, extent);
}

int ControlClient::list_folder_locked(std::string_view path, std::span<uint8_t> data, ListExtent* extent) {
  *extent = ListExtent{};
  if (path.empty()) return kBadArgs;
  return list_command(control::ListTasksRequest{std::string(path)}, data, extent);
}

int ControlClient::list_active(std::span<uint8_t> data, ListExtent* extent) {
  std::lock_guard hold(mutex_);
  return list_command(control::ListTasksRequest{}, data, extent);
}

int ControlClient::list_peers(TaskHandle id, std::string_view hash_text, std::span<uint8_t> data,
                              ListExtent* extent) {
  *extent = ListExtent{};
  control::ListPeersRequest r;
  r.handle = id;
  // An empty hash_text leaves r.hash unset. A non-empty one that does not parse is refused, even
  // when an id was given.
  if (!hash_text.empty()) {
    TaskHash h;
    if (!parse_hash(hash_text, &h)) return kBadArgs;
    r.hash = h;
  }
  // The server needs at least one way to find the task: a nonzero id or a hash.
  if (id == 0 && !r.hash) return kBadArgs;
  std::lock_guard hold(mutex_);
  return list_command(r, data, extent);
}

int ControlClient::search(const SearchQuery& q, std::span<uint8_t> data, ListExtent* extent) {
  *extent = ListExtent{};
  // Folder and keyword are mutually exclusive. With neither set, the selector keeps its default
  // value and only the date bit may be added.
  if (!q.folder.empty() && !q.keyword.empty()) return kBadArgs;
  control::ReportRequest r;
  if (!q.folder.empty()) {
    r.selector = control::kReportByFolder;
    r.filter = q.folder;
  } else if (!q.keyword.empty()) {
    r.selector = control::kReportByPath;
    r.filter = q.keyword;
  }
  // The date filter depends on to alone, so a from of 0 with a nonzero to is still sent.
  if (q.to != 0) {
    r.selector |= control::kReportByDate;
    r.from = q.from;
    r.to = q.to;
  }
  std::lock_guard hold(mutex_);
  return list_command(r, data, extent);
}

int ControlClient::server_info(ServerInfo* info) {
  std::lock_guard hold(mutex_);
  return server_info_locked(info);
}

int ControlClient::server_info_locked(ServerInfo* info) {
  std::vector<uint8_t> reply;
  // Uses distinct debug lines for the send side and the receive side, unlike the other fixed
  // exchanges.
  int result = fixed_exchange(*encode(control::ServerInfoRequest{}), &reply, options_.reply_timeout_ms,
                              "send connection is closed!\n", "recv connection is closed!\n");
  if (result != kOk) return result;
  Result<ServerInfo> s = control::decode_server_info(reply);
  if (!s.ok()) return kBadArgs;
  *info = std::move(s.value);
  return kOk;
}

int ControlClient::set_advert(const TaskTarget& t, std::string_view advert) {
  if (t.id == 0 && t.path.empty()) return kBadArgs;
  std::lock_guard hold(mutex_);
  control::SetAdvertRequest r;
  r.handle = t.id;
  if (t.id == 0) r.folder = t.path;
  r.advert = advert;
  return status_command(r, "set task upload para success!\n", "set task upload para faild!\n",
                        options_.reply_timeout_ms);
}

int ControlClient::set_switch(const TaskTarget& t, uint8_t mask, bool on) {
  if (t.id == 0 && t.path.empty()) return kBadArgs;
  std::lock_guard hold(mutex_);
  control::SetFlagsRequest r;
  r.mask = mask;
  // values carries every bit of mask set when on is true, and clear when it is false.
  r.values = on ? mask : 0;
  r.handle = t.id;
  if (t.id == 0) r.folder = t.path;
  return status_command(r, "set task upload para success!\n", "set task upload para faild!\n",
                        options_.reply_timeout_ms);
}

// --- wrappers ---

int ControlClient::server_info_retry(ServerInfo* info) {
  // Same as server_info, except that it reconnects when the connection turns out to be closed.
  std::lock_guard hold(mutex_);
  return retry_locked([&] { return server_info_locked(info); });
}

int ControlClient::set_default_upload_retry(const DefaultUpload& d) {
  std::lock_guard hold(mutex_);
  return retry_locked([&] { return set_default_upload_locked(d); });
}

int ControlClient::publish_retry(std::string_view path, std::string_view advert) {
  std::lock_guard hold(mutex_);
  return retry_locked([&] { return publish_locked(path, advert); });
}

int ControlClient::unpublish_retry(std::string_view path) {
  std::lock_guard hold(mutex_);
  return retry_locked([&] { return unpublish_locked(path); });
}

int ControlClient::create_from_link_connecting(std::string_view hash_text, std::string_view rest) {
  std::lock_guard hold(mutex_);
  // Makes a single connect attempt and ignores its result. If it fails, the exchange reports not
  // connected, which becomes kClosed.
  if (!conn_.connected()) connect_locked();
  return create_from_link_locked(hash_text, rest);
}

int ControlClient::create_from_torrent_connecting(std::string_view torrent_path, std::string_view save_folder) {
  std::lock_guard hold(mutex_);
  if (!conn_.connected()) connect_locked();
  return create_from_torrent_locked(torrent_path, save_folder, nullptr);
}

int ControlClient::list_folder_page(std::string_view path, ReplyBuffer& buffer, ListExtent* extent) {
  *extent = ListExtent{};
  // Both checks run before any lock is taken, so a missing path or a stopped server never waits on
  // the buffer or the connection.
  if (path.empty()) return kPageNoPath;
  if (!running()) return kPageNotRunning;
  // The buffer's lock is taken before mutex_. Any other path that holds both locks has to take
  // them in this same order.
  std::lock_guard buffer_hold(buffer.lock());
  std::lock_guard hold(mutex_);
  const int r = list_folder_locked(path, buffer.bytes(), extent);
  // A kOk result becomes kPageOk. Any other result is offset by 3 into the page codes, so closed
  // and bad-argument failures stay distinct.
  return r == kOk ? kPageOk : r + 3;
}

int ControlClient::list_folder_page_retry(std::string_view path, std::span<uint8_t> data, ListExtent* extent) {
  *extent = ListExtent{};
  if (path.empty()) return kPageNoPath;
  if (!running()) return kPageNotRunning;
  std::lock_guard hold(mutex_);
  const int r = retry_locked([&] { return list_folder_locked(path, data, extent); });
  return r == kOk ? kPageOk : r + 3;
}

int ControlClient::list_active_page(std::span<uint8_t> data, ListExtent* extent) {
  *extent = ListExtent{};
  if (!running()) return kPageNotRunning;
  std::lock_guard hold(mutex_);
  // Every failure, whatever its cause, collapses into kPageFailed.
  return list_command(control::ListTasksRequest{}, data, extent) == kOk ? kPageOk : kPageFailed;
}

}  // namespace wexa::manager
