// The on-line pages: the peers of one task (command 1035) and the tasks users are fetching
// now (command 1034 without a path), as the rows the pages show.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/replies.h"

namespace wexa::manager {

// The peer records of a reply's data: one per whole 46 bytes (a tail shorter than a record
// is not read).
std::vector<control::PeerRecord> peer_records(std::span<const uint8_t> data);

struct PeerRow {
  std::string peer_id;       // "PeerID": at most 20 characters, up to a zero byte
  std::string address;       // "IP地址"
  std::string port;          // "端口"
  std::string sent;          // "发送量"
  std::string send_speed;    // "发送速度"
  std::string received;      // "接收量"
  std::string receive_speed; // "接收速度"
  std::string network;       // "网络类型": "内网(n)" or "外网(0)"
};
PeerRow peer_row(const control::PeerRecord& p);

// The task records of a 1034 reply's data, up to the first record cut short.
std::vector<control::TaskListEntry> task_records(std::span<const uint8_t> data);

struct RequestedRow {
  std::string name;
  std::string size;
  std::string sent;
  std::string send_speed;
  std::string received;
  std::string receive_speed;
  std::string sources;
  std::string connections;
  std::string send_limit;    // KB/s
  std::string connection_limit;
  std::string source_limit;
  std::string id;            // hidden column: the task id
};
RequestedRow requested_row(const control::TaskListEntry& e);
// "当前用户正在请求的文件列表(请求文件数共%d个,并发连接数共%d个)"
std::string requested_title(const std::vector<control::TaskListEntry>& tasks);

// The block range of a peer's address: the address twice, joined by '-'.
std::string block_range_text(const std::string& address);

}  // namespace wexa::manager
