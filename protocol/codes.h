// Command codes of the control protocol, status values and the reply buffer sizes that
// both sides agree on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/task_values.h"

namespace wexa::control {

// A task as the control protocol names it: a 32-bit id valid while the server process
// lives. 0 names no task (the request's path or hash applies instead).
using TaskHandle = uint32_t;

namespace cmd {
inline constexpr uint32_t kCountFolder = 1025;       // tasks of a folder
inline constexpr uint32_t kPublish = 1026;           // publish a file or folder ("path|advert")
inline constexpr uint32_t kWithdraw = 1027;          // withdraw a folder
inline constexpr uint32_t kReloadIpRules = 1028;
inline constexpr uint32_t kSetDefaults = 1029;       // default limits, HTTP port, password
inline constexpr uint32_t kSetTaskLimits = 1030;
inline constexpr uint32_t kCreateFromLink = 1031;    // fetching task from a hash
inline constexpr uint32_t kCreateFromTorrent = 1032;
inline constexpr uint32_t kTaskControl = 1033;       // activate, pause, remove
inline constexpr uint32_t kListTasks = 1034;
inline constexpr uint32_t kListPeers = 1035;
inline constexpr uint32_t kReport = 1036;            // published-file report
inline constexpr uint32_t kServerInfo = 1037;
inline constexpr uint32_t kListOne = 1038;           // one task by handle
inline constexpr uint32_t kListFiles = 1039;         // data files of a task
inline constexpr uint32_t kSelectStream = 1040;
inline constexpr uint32_t kListByPath = 1041;
inline constexpr uint32_t kPublishFile = 1042;       // "content|stem|name|advert"
inline constexpr uint32_t kListPublished = 1043;     // as 1034, kind 4 without a folder
inline constexpr uint32_t kSetAdvert = 1044;
inline constexpr uint32_t kSetMediaFolder = 1045;
inline constexpr uint32_t kSetFlags = 1046;          // anti-leech / anti-download
inline constexpr uint32_t kUnhandled = 1047;         // closes the connection
inline constexpr uint32_t kListByHash = 1048;
inline constexpr uint32_t kFirst = 1025;
inline constexpr uint32_t kLast = 1048;
}  // namespace cmd

// Status byte of the 9-byte status reply (and of 1032's 13-byte reply).
inline constexpr uint8_t kStatusOk = 0;
inline constexpr uint8_t kStatusFailed = 1;  // failure, or busy: try again
inline constexpr uint8_t kStatusRemoveFailed = 255;  // 1033: job list not updated, or unknown operation

// 1033 operations.
inline constexpr uint32_t kOpActivate = 1;
inline constexpr uint32_t kOpPause = 2;
inline constexpr uint32_t kOpRemove = 3;

// 1046 mask and value bits, the task flags byte.
inline constexpr uint8_t kFlagKeycode = to_byte(TaskFlag::kKeycode);  // anti-leech
inline constexpr uint8_t kFlagNoSave = to_byte(TaskFlag::kNoSave);    // anti-download

// 1036 selector bits.
inline constexpr uint8_t kReportByFolder = 1;
inline constexpr uint8_t kReportByDate = 2;
inline constexpr uint8_t kReportByPath = 4;

// Reply buffers: a reply never grows past these (entries that would pass are left out).
inline constexpr size_t kTaskListBuffer = 1'024'000;    // 1034, 1041, 1043
inline constexpr size_t kOneTaskBuffer = 102'400;       // 1038, 1048
inline constexpr size_t kPeerListBuffer = 40'960;       // 1035
inline constexpr size_t kFileListBuffer = 10'240;       // 1039
inline constexpr size_t kReportBufferFiltered = 1'024'000;  // 1036 with a selector bit
inline constexpr size_t kReportBufferAll = 2'560'000;       // 1036 with selector 0
// The longest fixed reply (server information); status, count and create replies are shorter.
inline constexpr size_t kFixedReplyMax = 76;
// The largest reply any command can produce.
inline constexpr size_t kMaxReplySize = kReportBufferAll;

// The code a list reply carries: 1034 for every task-list reply, else the request's code.
uint32_t list_reply_code(uint32_t request_code);
// The buffer of a list reply to this request code (the report's depends on its selector).
size_t reply_buffer_size(uint32_t request_code, uint8_t report_selector = 0);

}  // namespace wexa::control
