// The file pages' contents: the rows of the file-list page for one folder (its subfolders,
// then its media files with their publishing and task state from the server's list), and the
// search of the unpublished-files page through every published directory.
//
// Names beginning with '.' are left out, as the server's folder scan leaves them out: such a
// file is never published, so it must not show as waiting to be.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manager/client/control_client.h"
#include "manager/core/share_list.h"
#include "protocol/replies.h"

namespace wexa::manager {

struct FileRow {
  bool folder = false;         // hidden column "属性": "文件夹" or "文件"
  std::string name;            // "名称"
  std::string advert;          // "广告地址"
  std::string size;            // "大小": the file on disk, "%d BYTE" form
  std::string published;       // "发布状态": "已发布" or two spaces
  std::string task_state;      // "任务状态": "停止", "运行" or "暂停"
  std::string sent;            // "发送量": "%d 字节" form
  std::string send_speed;      // "发送速度": "%d KB/s"
  std::string connections;     // "连接数"
  std::optional<control::TaskListEntry> record;  // the server's record, for the properties panel
};

// The rows for `folder` (ending in '/') given the server's records of that folder.
std::vector<FileRow> folder_rows(const std::string& folder, const std::vector<control::TaskListEntry>& records);

struct UnpublishedFile {
  std::string name;
  std::string size;    // "%d B" form
  std::string folder;  // ending in '/'
};

// Every media file under the published directories (subfolders included, symbolic links to
// folders not followed) that the server does not list for its folder (command 1034, with
// the reconnecting wrapper, into `buffer`). A folder whose query fails is skipped.
std::vector<UnpublishedFile> find_unpublished(ControlClient& client, const std::vector<DirectoryRecord>& directories,
                                              std::span<uint8_t> buffer);

}  // namespace wexa::manager
