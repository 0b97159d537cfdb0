// The directory operations of the main window over the published-directory records: publish a
// new folder, re-publish, unpublish and delete one, each keeping the share list file in step
// with the records (the whole file rewritten after every change).
#pragma once

#include <string>
#include <vector>

#include "manager/client/control_client.h"
#include "manager/core/share_list.h"

namespace wexa::manager {

// A publish refused because the folder lies inside a published one (no message is shown).
inline constexpr int kPublishRefused = 5;
// Shown when an unpublish or delete could not reach the server.
inline constexpr char kOperationFailedMessage[] = "操作失败，稍后再试";

struct DirectoryPublish {
  int result = kOk;     // kOk, kPublishRefused, or the client's result of command 1026
  bool added = false;   // a new record (and tree item) is there
  size_t index = 0;     // the new or replaced record
};

// "确定发布" after the path checks: `path` ends in '/'. With all_files the folder is published
// with every file (command 1026 with its advert, reconnecting); folder-only sends nothing. A
// record the new folder covers is replaced at once; a new record is added only when the
// publish succeeded.
DirectoryPublish publish_directory(ControlClient& client, std::vector<DirectoryRecord>* records,
                                   const std::string& share_file, const std::string& path, const std::string& advert,
                                   bool all_files);

// "重新发布文件夹": on success the record is published with all files.
int republish_directory(ControlClient& client, std::vector<DirectoryRecord>* records, const std::string& share_file,
                        size_t index);
// "取消发布文件夹": the record becomes folder-only whatever the server answered.
int unpublish_directory(ControlClient& client, std::vector<DirectoryRecord>* records, const std::string& share_file,
                        size_t index);
// "删除发布目录": unpublished, then the record goes.
int delete_directory(ControlClient& client, std::vector<DirectoryRecord>* records, const std::string& share_file,
                     size_t index);

}  // namespace wexa::manager
