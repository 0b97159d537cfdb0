// Replies of the control protocol as plain values: the fixed replies (status, count,
// create, server information), the records that list replies carry (task-list entry, peer
// record, report record, file record), a builder that never lets a reply pass its buffer,
// and the client side's decoders, which check every length against the bytes received.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/settings.h"
#include "protocol/codes.h"
#include "protocol/wire.h"

namespace wexa::control {

// --- fixed replies ---

inline constexpr size_t kStatusReplySize = 9;
inline constexpr size_t kCountReplySize = 12;   // 1025
inline constexpr size_t kCreateReplySize = 13;  // 1032
inline constexpr size_t kServerInfoSize = 76;   // 1037

struct StatusReply {
  uint32_t code = 0;  // the request's code
  uint8_t status = 0;
  bool operator==(const StatusReply&) const = default;
};
std::vector<uint8_t> encode_status_reply(uint32_t code, uint8_t status);
Result<StatusReply> decode_status_reply(std::span<const uint8_t> reply, uint32_t expected_code);

// 1025: the number of tasks of the folder.
std::vector<uint8_t> encode_count_reply(uint32_t count);
Result<uint32_t> decode_count_reply(std::span<const uint8_t> reply);

// 1032: the new task's handle (0 if none) and the status.
struct CreateReply {
  TaskHandle handle = 0;
  uint8_t status = 0;
  bool operator==(const CreateReply&) const = default;
};
std::vector<uint8_t> encode_create_reply(const CreateReply& r);
Result<CreateReply> decode_create_reply(std::span<const uint8_t> reply);

// 1037. The two 16-bit settings travel in host order (little-endian) here, unlike 1029.
struct ServerInfo {
  PeerId peer_id{};
  uint32_t sent_mib = 0;      // all tasks' bytes sent, shifted right by 20
  uint32_t received_mib = 0;
  uint32_t send_rate = 0;     // sum of the tasks' current send rates
  uint32_t receive_rate = 0;  // sum over the fetching tasks (kinds 1 and 2)
  uint32_t task_count = 0;    // as counted by the engine's last periodic pass
  uint16_t http_port = 0;
  uint16_t http_send_limit = 0;
  uint8_t default_upload = 0;
  uint8_t default_connections = 0;
  uint8_t default_sources = 0;
  bool logged_in = false;     // to the index server
  std::string password;       // at most 19 bytes
  bool operator==(const ServerInfo&) const = default;
};
std::vector<uint8_t> encode_server_info(const ServerInfo& info);
Result<ServerInfo> decode_server_info(std::span<const uint8_t> reply);

// --- records of list replies ---

// One task in the replies of 1034, 1038, 1041, 1043 and 1048: 86 fixed bytes, then the text
// "<name>|<advert>" and its terminating zero. Layout in docs/control-protocol.md.
inline constexpr size_t kTaskEntryFixedSize = 86;
struct TaskListEntry {
  TaskHandle handle = 0;
  uint64_t total_size = 0;
  uint64_t completed = 0;      // verified bytes
  uint32_t sent = 0;           // low 32 bits of the bytes sent since creation
  uint32_t received = 0;       // low 32 bits of the bytes received
  uint32_t send_rate = 0;
  uint32_t receive_rate = 0;
  uint8_t upload_limit = 0;    // units of 4096 bytes per second
  uint8_t connection_limit = 0;
  uint8_t source_limit = 0;
  uint8_t run_state = 0;       // low byte
  uint8_t sources = 0;         // byte 40: sources the task knows, at most 255
  uint8_t connections = 0;     // live peer connections, low 8 bits
  uint8_t kind = 0;            // 1 to 4
  uint8_t published = 0;       // byte 43: see published_flag()
  uint8_t flags = 0;           // kFlagKeycode, kFlagNoSave
  TaskHash hash{};             // written as 40 upper-case hexadecimal digits
  uint8_t known_sources = 0;   // byte 85: sources the task knows, low 8 bits
  std::string name;            // the file name; for 1043 the full path
  std::string advert;          // the task's advert address
  bool operator==(const TaskListEntry&) const = default;
};
// Byte 43: 1 for a published task (kind 3 or 4) and for a fetched task once complete.
constexpr uint8_t published_flag(uint8_t kind, bool complete) {
  return (kind == 3 || kind == 4 || complete) ? 1 : 0;
}
// Fills bytes 40 (saturated) and 85 (low 8 bits) from the task's number of sources.
void set_source_count(TaskListEntry* e, uint32_t count);

// 1035: one 46-byte record per connection of the task.
inline constexpr size_t kPeerRecordSize = 46;
struct PeerRecord {
  PeerId peer_id{};
  uint32_t addr_net = 0;  // IPv4 address in network byte order, as stored
  uint16_t port = 0;      // host value; travels in network order
  uint32_t sent = 0;
  uint32_t received = 0;
  uint32_t send_rate = 0;     // bytes per second
  uint32_t receive_rate = 0;
  uint8_t nat_type = 0;       // 0 = directly reachable
  bool operator==(const PeerRecord&) const = default;
};

// 1036: 48 fixed bytes, then the path and its terminating zero. The task hash travels as
// its link hash (scrambled with the link key), which is what exported links carry.
inline constexpr size_t kReportFixedSize = 48;
struct ReportRecord {
  uint32_t size = 0;           // low 32 bits (the first file's size for several files)
  uint32_t creation_date = 0;  // seconds since 1970
  TaskHash task_hash{};
  std::string path;            // the task's folder followed by its stored path
  bool operator==(const ReportRecord&) const = default;
};

// 1039: index, length (big-endian), four zero bytes, the name and its terminating zero.
inline constexpr size_t kFileRecordFixedSize = 9;
struct FileRecord {
  uint8_t index = 0;
  uint32_t length = 0;  // low 32 bits
  std::string name;     // the part of the path after its last separator
  bool operator==(const FileRecord&) const = default;
};

size_t record_size(const TaskListEntry& e);
size_t record_size(const PeerRecord& p);
size_t record_size(const ReportRecord& r);
size_t record_size(const FileRecord& f);
// Each writes exactly record_size() bytes at out. Strings are cut at a zero byte.
void write_record(const TaskListEntry& e, uint8_t* out);
void write_record(const PeerRecord& p, uint8_t* out);
void write_record(const ReportRecord& r, uint8_t* out);
void write_record(const FileRecord& f, uint8_t* out);

// A list reply in one buffer of `capacity` bytes (header included). Once a record would pass
// the end, it and every later one are left out, so the reply is always a whole prefix.
class ReplyBuilder {
 public:
  ReplyBuilder(uint32_t code, size_t capacity);

  template <class Record>
  bool add(const Record& r) {
    const size_t n = record_size(r);
    if (full_ || n > capacity_ - buf_.size()) {
      full_ = true;
      return false;
    }
    const size_t at = buf_.size();
    buf_.resize(at + n);
    write_record(r, buf_.data() + at);
    ++count_;
    return true;
  }

  size_t count() const { return count_; }
  bool full() const { return full_; }
  size_t size() const { return buf_.size(); }
  // Writes the length word and hands the reply over.
  std::vector<uint8_t> finish();

 private:
  std::vector<uint8_t> buf_;
  size_t capacity_;
  size_t count_ = 0;
  bool full_ = false;
};

// Client side, over a list reply's data (the bytes after its header) that may have been cut
// to the reader's buffer: the whole records from the start, decoding up to the first record
// that is cut short (kTruncated) or malformed (kBadField). `error` is kOk when every byte
// formed a record.
template <class Record>
struct RecordPrefix {
  std::vector<Record> records;
  WireError error = WireError::kOk;
  size_t used = 0;  // bytes of the data that the records cover
};
RecordPrefix<TaskListEntry> decode_task_records(std::span<const uint8_t> data);
RecordPrefix<PeerRecord> decode_peer_records(std::span<const uint8_t> data);
RecordPrefix<ReportRecord> decode_report_records(std::span<const uint8_t> data);

// Client side: the records of a whole list reply (header included). kBadLength when the
// length word is not the number of bytes given, kWrongCode for another code, kTruncated
// for a record cut short, kBadField for a hash that is not hexadecimal.
Result<std::vector<TaskListEntry>> decode_task_list(std::span<const uint8_t> reply);
Result<std::vector<PeerRecord>> decode_peer_list(std::span<const uint8_t> reply);
Result<std::vector<ReportRecord>> decode_report(std::span<const uint8_t> reply);
Result<std::vector<FileRecord>> decode_file_list(std::span<const uint8_t> reply);

// The answer to a request whose fields could not be read (a decode error other than an
// unknown command, which closes the connection): a count of 0 for 1025, handle 0 and
// status 1 for 1032, an empty list for the list commands, status 1 for the rest.
std::vector<uint8_t> failure_reply(uint32_t code);

}  // namespace wexa::control
