// Requests of the control protocol as plain values, with their encoding (client side) and
// decoding (the server's parse of untrusted input). Decoding is bounded by the bytes
// actually received: a string without its terminating zero ends at the last byte, and a
// request too short for its fixed fields is refused with kTruncated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/codes.h"
#include "protocol/wire.h"

namespace wexa::control {

// 1025: tasks whose folder equals `folder` exactly.
struct CountFolderRequest {
  std::string folder;
  bool operator==(const CountFolderRequest&) const = default;
};
// 1026: "path" or "path|advert"; split at the first '|'.
struct PublishRequest {
  std::string path;
  std::string advert;
  bool operator==(const PublishRequest&) const = default;
};
// 1027
struct WithdrawRequest {
  std::string folder;
  bool operator==(const WithdrawRequest&) const = default;
};
// 1028
struct ReloadIpRulesRequest {
  bool operator==(const ReloadIpRulesRequest&) const = default;
};
// 1029: 36 bytes. The 20-byte password field carries at most 19 bytes (its last byte is
// always zero); the two 16-bit values travel big-endian.
struct SetDefaultsRequest {
  uint8_t upload_limit = 0;  // units of 4096 bytes per second
  uint8_t connection_limit = 0;
  uint8_t source_limit = 0;
  uint16_t http_port = 0;
  uint16_t http_send_limit = 0;
  std::string password;
  bool operator==(const SetDefaultsRequest&) const = default;
};
// 1030: the task with `handle`, or every task of `folder` when the handle is 0.
struct SetTaskLimitsRequest {
  TaskHandle handle = 0;
  uint8_t upload_limit = 0;
  uint8_t connection_limit = 0;
  uint8_t source_limit = 0;
  std::string folder;
  bool operator==(const SetTaskLimitsRequest&) const = default;
};
// 1031: 40 hexadecimal digits (no terminator), then the save folder followed by the file
// name as one string.
struct CreateFromLinkRequest {
  TaskHash hash{};
  std::string target;
  bool operator==(const CreateFromLinkRequest&) const = default;
};
// 1032: two strings back to back.
struct CreateFromTorrentRequest {
  std::string torrent_path;
  std::string content_path;
  bool operator==(const CreateFromTorrentRequest&) const = default;
};
// 1033: kOpActivate, kOpPause or kOpRemove (others are answered 255).
struct TaskControlRequest {
  TaskHandle handle = 0;
  uint32_t operation = 0;
  bool operator==(const TaskControlRequest&) const = default;
};
// 1034: 4 unused bytes, then the folder (empty: the busy and fetching tasks).
struct ListTasksRequest {
  std::string folder;
  bool operator==(const ListTasksRequest&) const = default;
};
// 1035: always 52 bytes; the hash applies when the handle is 0. A hash field that is not
// 40 hexadecimal digits (the manager sends zero bytes) decodes as no hash.
struct ListPeersRequest {
  TaskHandle handle = 0;
  std::optional<TaskHash> hash;
  bool operator==(const ListPeersRequest&) const = default;
};
// 1036: selector bits kReportBy*, the date range (with kReportByDate), the filter string.
struct ReportRequest {
  uint8_t selector = 0;
  uint32_t from = 0;
  uint32_t to = 0;
  std::string filter;
  bool operator==(const ReportRequest&) const = default;
};
// 1037
struct ServerInfoRequest {
  bool operator==(const ServerInfoRequest&) const = default;
};
// 1038
struct ListOneRequest {
  TaskHandle handle = 0;
  bool operator==(const ListOneRequest&) const = default;
};
// 1039
struct ListFilesRequest {
  TaskHandle handle = 0;
  bool operator==(const ListFilesRequest&) const = default;
};
// 1040
struct SelectStreamRequest {
  TaskHandle handle = 0;
  uint8_t file_index = 0;
  bool operator==(const SelectStreamRequest&) const = default;
};
// 1041: 4 unused bytes, then the full path of the file.
struct ListByPathRequest {
  std::string path;
  bool operator==(const ListByPathRequest&) const = default;
};
// 1042: one string of four '|'-separated fields: the content path, the torrent stem (the
// torrent is written to "<stem>.torrent"), the torrent name, the advert address. The
// advert is everything after the third '|'.
struct PublishFileRequest {
  std::string content_path;
  std::string torrent_stem;
  std::string name;
  std::string advert;
  bool operator==(const PublishFileRequest&) const = default;
};
// 1043: as 1034.
struct ListPublishedRequest {
  std::string folder;
  bool operator==(const ListPublishedRequest&) const = default;
};
// 1044: the handle, the folder (empty when a handle is given), the advert address.
struct SetAdvertRequest {
  TaskHandle handle = 0;
  std::string folder;
  std::string advert;
  bool operator==(const SetAdvertRequest&) const = default;
};
// 1045
struct SetMediaFolderRequest {
  uint8_t connect_attempt_limit = 0;
  std::string media_folder;
  bool operator==(const SetMediaFolderRequest&) const = default;
};
// 1046: for each of kFlagKeycode and kFlagNoSave set in `mask`, that bit of `values`.
struct SetFlagsRequest {
  uint8_t mask = 0;
  uint8_t values = 0;
  TaskHandle handle = 0;
  std::string folder;
  bool operator==(const SetFlagsRequest&) const = default;
};
// 1048: 40 hexadecimal digits of a task hash.
struct ListByHashRequest {
  TaskHash hash{};
  bool operator==(const ListByHashRequest&) const = default;
};

using Request =
    std::variant<CountFolderRequest, PublishRequest, WithdrawRequest, ReloadIpRulesRequest,
                 SetDefaultsRequest, SetTaskLimitsRequest, CreateFromLinkRequest,
                 CreateFromTorrentRequest, TaskControlRequest, ListTasksRequest, ListPeersRequest,
                 ReportRequest, ServerInfoRequest, ListOneRequest, ListFilesRequest,
                 SelectStreamRequest, ListByPathRequest, PublishFileRequest, ListPublishedRequest,
                 SetAdvertRequest, SetMediaFolderRequest, SetFlagsRequest, ListByHashRequest>;

// The command code of a request value.
uint32_t request_code(const Request& r);

// The bytes of a request, header included. kBadField when a string holds a zero byte (or a
// '|' where '|' separates fields) or the password is longer than 19 bytes; kTooLong when
// the request would pass 1024 bytes (the server would read it cut short).
Result<std::vector<uint8_t>> encode_request(const Request& r);

struct DecodedRequest {
  WireError error = WireError::kOk;
  uint32_t code = 0;  // the header's code whenever 8 bytes arrived, also on error
  Request request;
  bool ok() const { return error == WireError::kOk; }
};

// Parses the bytes of one read. The length word is not consulted (the server never
// trusted it); the bytes received are the request. kTooLong above 1024 bytes,
// kTruncated below 8 bytes or below the command's fixed fields, kUnknownCommand for codes
// the server does not handle, kBadField for a hash that is not 40 hexadecimal digits
// (1031, 1048) or a 1042 string with fewer than four fields.
DecodedRequest decode_request(std::span<const uint8_t> bytes);

}  // namespace wexa::control
