/*
 * Turns decoded control replies into the text rows of the on-line pages: one row per peer of a
 * task, and one row per task being requested, plus that list's title. Each row field is formatted
 * on its own from one record, using the shared size and speed texts. Peers use the "字节" byte form
 * and tasks use "B".
 */
#include "manager/core/online.h"

#include "common/bytes.h"
#include "common/netaddr.h"
#include "manager/core/media_format.h"

namespace wexa::manager {

std::vector<control::PeerRecord> peer_records(std::span<const uint8_t> data) {
  return control::decode_peer_records(data).records;
}

PeerRow peer_row(const control::PeerRecord& p) {
  PeerRow r;
  // The id field is read only up to its first zero byte or its full length, whichever comes first.
  r.peer_id = std::string(bounded_cstr(p.peer_id.data(), p.peer_id.size()));
  r.address = ipv4_text(p.addr_net);
  r.port = std::to_string(p.port);
  r.sent = size_text(p.sent, ByteForm::kZiJie);
  r.send_speed = peer_speed_text(p.send_rate);
  r.received = size_text(p.received, ByteForm::kZiJie);
  r.receive_speed = peer_speed_text(p.receive_rate);
  // A nonzero nat_type counts as inside a NAT; for example 2 gives "内网(2)" and 0 gives "外网(0)".
  r.network = std::string(p.nat_type != 0 ? "内网" : "外网") + "(" + std::to_string(p.nat_type) + ")";
  return r;
}

std::vector<control::TaskListEntry> task_records(std::span<const uint8_t> data) {
  return control::decode_task_records(data).records;
}

RequestedRow requested_row(const control::TaskListEntry& e) {
  RequestedRow r;
  r.name = e.name;
  r.size = size_text(e.total_size, ByteForm::kB);
  r.sent = size_text(e.sent, ByteForm::kB);
  r.send_speed = speed_text(e.send_rate);
  r.received = size_text(e.received, ByteForm::kB);
  r.receive_speed = speed_text(e.receive_rate);
  r.sources = std::to_string(e.sources);
  r.connections = std::to_string(e.connections);
  // The record stores the upload limit in units of 4 KB/s, so 25 is shown as "100".
  r.send_limit = std::to_string(e.upload_limit * 4);
  r.connection_limit = std::to_string(e.connection_limit);
  r.source_limit = std::to_string(e.source_limit);
  r.id = std::to_string(e.handle);
  return r;
}

std::string requested_title(const std::vector<control::TaskListEntry>& tasks) {
  unsigned connections = 0;
  // Sums every task's connection count into an unsigned total for the title.
  for (const auto& t : tasks) connections += t.connections;
  return "当前用户正在请求的文件列表(请求文件数共" + std::to_string(tasks.size()) + "个,并发连接数共" +
         std::to_string(connections) + "个)";
}

std::string block_range_text(const std::string& address) { return address + "-" + address; }

}  // namespace wexa::manager
