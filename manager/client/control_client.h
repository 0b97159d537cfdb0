// The manager's side of the control connection: one TCP connection to the server's control
// port on 127.0.0.1, one function per command, each returning a small result code, and the
// reconnecting wrappers the pages use. Every request and reply goes through protocol/.
//
// Rules:
// - Result of every command: kOk (the server answered success), kClosed (not connected, send
//   or receive failed, or no reply in time: the socket is closed), kBadArgs (arguments
//   refused before sending, or a reply that is not the command's reply), or the server's own
//   non-zero status byte.
// - One mutex serialises every exchange: the UI thread and page workers share the socket, and
//   two interleaved exchanges would each read the other's reply. A wrapper holds it across its
//   reconnects and its second try.
// - Lock order: a ReplyBuffer's lock before the client's mutex.
// - A broken connection stays closed until a wrapper, connect() or a create command reopens it.
// - Diagnostics are the fixed debug lines below, handed to the debug sink (standard output by
//   default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codes.h"
#include "protocol/exchange.h"
#include "protocol/replies.h"

namespace wexa::manager {

using control::ServerInfo;
using control::TaskHandle;
using ListExtent = control::ControlConnection::ListExtent;

inline constexpr int kOk = 0;
inline constexpr int kClosed = 1;
inline constexpr int kBadArgs = 2;

// What the 1034 list wrappers report to a page.
inline constexpr int kPageOk = 0;
inline constexpr int kPageNoPath = 1;
inline constexpr int kPageNotRunning = 2;
inline constexpr int kPageFailed = 3;       // the task list without a path
inline constexpr int kPageClosed = 4;       // a folder's list: kClosed + 3
inline constexpr int kPageShortReply = 5;   // a folder's list: kBadArgs + 3

// Send limits travel in units of 4 KB/s in one byte: the KB/s value divided by 4, low eight
// bits kept, so 1024 KB/s (the pages' "unlimited") is 0. 1-3 KB/s become 1, not 0, which the
// server would read as unlimited.
uint8_t send_limit_units(uint32_t kbs);

// The server id of the information record as text (up to its first zero byte).
std::string server_id_text(const ServerInfo& info);

// A task by its id, or every task of a path when the id is 0.
struct TaskTarget {
  TaskHandle id = 0;
  std::string path;
};

// 1029: the server-wide defaults.
struct DefaultUpload {
  uint32_t send_limit_kbs = 0;
  uint8_t connections = 0;
  uint8_t sources = 0;
  uint16_t http_port = 0;
  uint16_t http_send_limit_kbs = 0;
  std::string password;  // at most 19 bytes; empty leaves the field zero
};

// 1030: one task's limits.
struct TaskLimits {
  uint32_t send_limit_kbs = 0;
  uint8_t connections = 0;
  uint8_t sources = 0;
};

// 1036: by folder, by keyword, or neither (all files); the range applies when `to` is not 0.
struct SearchQuery {
  std::string folder;
  std::string keyword;
  uint32_t from = 0;
  uint32_t to = 0;
};

// The file-list page's reply buffer: 1 MiB, filled by list_folder_page under its lock. Hold
// lock() while reading the bytes a query left.
class ReplyBuffer {
 public:
  static constexpr size_t kSize = 1'048'576;
  ReplyBuffer() : bytes_(kSize, 0) {}
  std::mutex& lock() { return lock_; }
  std::span<uint8_t> bytes() { return bytes_; }

 private:
  std::mutex lock_;
  std::vector<uint8_t> bytes_;
};

class ControlClient {
 public:
  static constexpr uint32_t kReplyTimeoutMs = 3000;
  // Creating a task can take the server a while (it copies and opens files).
  static constexpr uint32_t kCreateTimeoutMs = 30000;

  struct Options {
    uint16_t port = 0;  // 0: the deployment's control port (WEXA_CONTROL_PORT, default 8082)
    uint32_t reply_timeout_ms = kReplyTimeoutMs;
    uint32_t create_timeout_ms = kCreateTimeoutMs;
    // Whether the service runs; the 1034 wrappers ask before sending. Unset: assumed running.
    std::function<bool()> service_running;
    // Receives each debug line (with its "\n"); unset: standard output.
    std::function<void(std::string_view)> debug;
  };

  ControlClient();
  explicit ControlClient(Options options);
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  uint16_t port() const { return options_.port; }
  bool connected();

  // Closes any open socket and connects anew: kOk or kClosed.
  int connect();

  int count_published(std::string_view path, uint32_t* count);            // 1025
  int publish(std::string_view path, std::string_view advert = {});       // 1026
  int unpublish(std::string_view path);                                   // 1027
  int reload_ip_rules();                                                  // 1028
  int set_default_upload(const DefaultUpload& d);                         // 1029
  int set_task_upload(const TaskTarget& t, const TaskLimits& l);          // 1030
  // 1031: the first 40 characters of hash_text name the task (hexadecimal); `rest` is the
  // save folder followed by the file name.
  int create_from_link(std::string_view hash_text, std::string_view rest);
  int create_from_torrent(std::string_view torrent_path, std::string_view save_folder,
                          TaskHandle* handle = nullptr);                  // 1032
  int set_task_state(TaskHandle id, uint32_t operation);                  // 1033 (control::kOp*)
  // 1034 with a path: the published files of that folder; without: the tasks in use.
  int list_folder(std::string_view path, std::span<uint8_t> data, ListExtent* extent);
  int list_active(std::span<uint8_t> data, ListExtent* extent);
  // 1035: by id, or by a 40-digit hash text when the id is 0.
  int list_peers(TaskHandle id, std::string_view hash_text, std::span<uint8_t> data, ListExtent* extent);
  int search(const SearchQuery& q, std::span<uint8_t> data, ListExtent* extent);  // 1036
  int server_info(ServerInfo* info);                                      // 1037
  int set_advert(const TaskTarget& t, std::string_view advert);           // 1044
  // 1046: mask control::kFlagKeycode (anti-leech) or kFlagNoSave (anti-download).
  int set_switch(const TaskTarget& t, uint8_t mask, bool on);

  // --- wrappers with the pages' reconnect rules ---

  // On kClosed with the connection gone: up to three connects; after the first that
  // succeeds, one more try.
  int server_info_retry(ServerInfo* info);
  int set_default_upload_retry(const DefaultUpload& d);
  int publish_retry(std::string_view path, std::string_view advert = {});
  int unpublish_retry(std::string_view path);
  // Connect first when there is no connection.
  int create_from_link_connecting(std::string_view hash_text, std::string_view rest);
  int create_from_torrent_connecting(std::string_view torrent_path, std::string_view save_folder);
  // The file-list page: kPageOk, kPageNoPath, kPageNotRunning (nothing sent), kPageClosed,
  // kPageShortReply. Fills `buffer` while holding its lock.
  int list_folder_page(std::string_view path, ReplyBuffer& buffer, ListExtent* extent);
  // The unpublished-files page: as list_folder_page into its own buffer, with the retry rule.
  int list_folder_page_retry(std::string_view path, std::span<uint8_t> data, ListExtent* extent);
  // The requested-files page: kPageOk, kPageNotRunning, kPageFailed.
  int list_active_page(std::span<uint8_t> data, ListExtent* extent);

 private:
  int connect_locked();
  // The three-connects-then-once-more rule around `call`, under the held mutex.
  template <class Call>
  int retry_locked(Call call);

  // One exchange of a fixed-size reply; failure lines by kind.
  int fixed_exchange(std::span<const uint8_t> request, std::vector<uint8_t>* reply, uint32_t timeout_ms,
                     const char* send_failed_line, const char* receive_failed_line);
  int status_command(const control::Request& r, const char* ok_line, const char* failed_line,
                     uint32_t timeout_ms);
  int list_command(const control::Request& r, std::span<uint8_t> data, ListExtent* extent);

  int count_published_locked(std::string_view path, uint32_t* count);
  int publish_locked(std::string_view path, std::string_view advert);
  int unpublish_locked(std::string_view path);
  int set_default_upload_locked(const DefaultUpload& d);
  int create_from_link_locked(std::string_view hash_text, std::string_view rest);
  int create_from_torrent_locked(std::string_view torrent_path, std::string_view save_folder,
                                 TaskHandle* handle);
  int list_folder_locked(std::string_view path, std::span<uint8_t> data, ListExtent* extent);
  int server_info_locked(ServerInfo* info);

  bool running() const { return !options_.service_running || options_.service_running(); }
  void debug(std::string_view line) const;

  Options options_;
  std::mutex mutex_;  // every exchange, connect and close
  control::ControlConnection conn_;
};

}  // namespace wexa::manager
