/*
 * Carries out the main window's directory operations. Each one calls the client's reconnecting
 * publish or unpublish wrapper, then changes the record vector and rewrites the share list file
 * from it. publish_directory consults plan_publish before anything is sent: a refusal sends
 * nothing, a replacement is applied before the server is asked, and an addition waits for the
 * server's kOk.
 */
#include "manager/core/directories.h"

namespace wexa::manager {

DirectoryPublish publish_directory(ControlClient& client, std::vector<DirectoryRecord>* records,
                                   const std::string& share_file, const std::string& path, const std::string& advert,
                                   bool all_files) {
  DirectoryPublish out;
  // The state comes from all_files alone. Folder-only sends nothing, so out.result stays kOk and a
  // new record is still added below.
  const DirectoryRecord record{folder_name(path), path,
                               static_cast<int>(all_files ? DirectoryState::kPublished : DirectoryState::kFolderOnly)};
  const PublishPlan plan = plan_publish(*records, path);
  if (plan.kind == PublishPlan::kRefuse) {
    out.result = kPublishRefused;
    return out;
  }
  // A replacement is applied and saved whatever the later 1026 returns, so a failed publish still
  // leaves the new record in the file.
  if (plan.kind == PublishPlan::kReplace) {
    out.index = apply_publish(records, plan, record);
    save_share_list(share_file, *records);
  }
  if (all_files) out.result = client.publish_retry(path, advert);
  if (plan.kind == PublishPlan::kAdd && out.result == kOk) {
    out.index = apply_publish(records, plan, record);
    out.added = true;
    save_share_list(share_file, *records);
  }
  return out;
}

int republish_directory(ControlClient& client, std::vector<DirectoryRecord>* records, const std::string& share_file,
                        size_t index) {
  DirectoryRecord& r = records->at(index);
  const int result = client.publish_retry(r.path);
  if (result != kOk) return result;
  r.state = static_cast<int>(DirectoryState::kPublished);
  save_share_list(share_file, *records);
  return result;
}

int unpublish_directory(ControlClient& client, std::vector<DirectoryRecord>* records, const std::string& share_file,
                        size_t index) {
  DirectoryRecord& r = records->at(index);
  const int result = client.unpublish_retry(r.path);
  // Set even when the unpublish failed; republish_directory, by contrast, leaves the record
  // untouched on failure.
  r.state = static_cast<int>(DirectoryState::kFolderOnly);
  save_share_list(share_file, *records);
  return result;
}

int delete_directory(ControlClient& client, std::vector<DirectoryRecord>* records, const std::string& share_file,
                     size_t index) {
  const int result = client.unpublish_retry(records->at(index).path);
  records->erase(records->begin() + static_cast<std::ptrdiff_t>(index));
  save_share_list(share_file, *records);
  return result;
}

}  // namespace wexa::manager
