/*
 * Answers two questions about a control request code with plain switches: which code its list
 * reply carries, and how large a buffer that reply needs.
 */
#include "protocol/codes.h"

namespace wexa::control {

uint32_t list_reply_code(uint32_t request_code) {
  switch (request_code) {
    case cmd::kListTasks:
    case cmd::kListOne:
    case cmd::kListByPath:
    case cmd::kListPublished:
    case cmd::kListByHash:
      return cmd::kListTasks;
    default:
      return request_code;
  }
}

size_t reply_buffer_size(uint32_t request_code, uint8_t report_selector) {
  switch (request_code) {
    case cmd::kListTasks:
    case cmd::kListByPath:
    case cmd::kListPublished:
      return kTaskListBuffer;
    case cmd::kListOne:
    case cmd::kListByHash:
      return kOneTaskBuffer;
    case cmd::kListPeers:
      return kPeerListBuffer;
    case cmd::kListFiles:
      return kFileListBuffer;
    case cmd::kReport:
      // Any of the three filter bits picks the smaller buffer: selector 2 (by date) gives
      // 1'024'000, while 0, or 8 with no known bit, gives 2'560'000.
      return (report_selector & (kReportByFolder | kReportByDate | kReportByPath)) ? kReportBufferFiltered
                                                                                   : kReportBufferAll;
    default:
      return kFixedReplyMax;
  }
}

}  // namespace wexa::control
