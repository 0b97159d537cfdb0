/*
 * Keeps the configuration file's image in memory and turns it into bytes and back. load() reads
 * the file under the global lock and parses it; on a missing or damaged file it resets to defaults
 * and writes them. save() rewrites the whole image through a temporary file, and
 * record_task/record_job append jobs that only a later save stores. Changes that meet a busy
 * global lock are queued by defer_save() with optional edits, and save_deferred() applies them in
 * order and saves once the lock is free. save_failing_ remembers a failed write, so that the error
 * is logged once until a save works.
 */
#include "server/config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/bytes.h"
#include "common/log.h"
#include "platform/files.h"
#include "server/peer_id.h"

namespace wexa {

void Job::encode_tail(uint8_t out[kJobTailSize]) const {
  std::memcpy(out, hash.data(), 20);
  store_le32(out + 20, created);
  out[24] = upload_limit;
  out[25] = connection_limit;
  out[26] = source_limit;
  out[27] = run_state;
  out[28] = kind;
  out[29] = flags;
}

void Job::decode_tail(const uint8_t in[kJobTailSize]) {
  std::memcpy(hash.data(), in, 20);
  created = load_le32(in + 20);
  upload_limit = in[24];
  connection_limit = in[25];
  source_limit = in[26];
  run_state = in[27];
  kind = in[28];
  flags = in[29];
}

void Config::reset_to_defaults() {
  ps_.settings.reset_defaults(ps_.index_addr);
  ps_.settings.set_peer_id(generate_peer_id());
  ps_.set_media_folder(default_media_folder());
  jobs_.clear();
}

void Config::parse(const uint8_t* p, size_t n) {
  // An image shorter than the settings block leaves everything as it was, the jobs included.
  if (n < Settings::kSize) return;
  ps_.settings.decode(p);
  // The stored peer id passes through clear_peer_id_digits before it is kept.
  PeerId id = ps_.settings.peer_id();
  clear_peer_id_digits(&id);
  ps_.settings.set_peer_id(id);

  std::string_view media = bounded_cstr(p + Settings::kSize, n - Settings::kSize);
  ps_.set_media_folder(std::string(media));
  // When the media folder has no NUL, pos ends past n and no job is read.
  size_t pos = Settings::kSize + media.size() + 1;

  // No validation beyond the bounds: a truncated last record just ends the walk.
  jobs_.clear();
  while (pos < n) {
    std::string_view content = bounded_cstr(p + pos, n - pos);
    // A content path reaching the end means no NUL was found. For example, n=100, pos=90 and ten
    // bytes with no zero give 90+10>=100, so the unfinished record is dropped.
    if (pos + content.size() >= n) break;
    pos += content.size() + 1;
    std::string_view second = bounded_cstr(p + pos, n - pos);
    if (pos + second.size() >= n) break;
    pos += second.size() + 1;
    // A record needs its full 30-byte tail after the second NUL; fewer bytes end the walk.
    if (n - pos < kJobTailSize) break;
    Job job;
    job.content_path = std::string(content);
    job.second_path = std::string(second);
    job.decode_tail(p + pos);
    pos += kJobTailSize;
    jobs_.push_back(std::move(job));
  }
}

ConfigLoad Config::load() {
  Lock lock(ps_.global_lock);
  const std::string file = path();
  const std::string temp = file + ".tmp";
  std::vector<uint8_t> data;
  std::string why;
  ReadStatus st = read_file_prefix(file, kConfigSizeLimit, &data, &why);

  // read_file_prefix reads at most the limit, so a size equal to the limit stands for a file that
  // large or larger, which counts as damaged.
  if (st == ReadStatus::ok && data.size() >= Settings::kSize && data.size() < kConfigSizeLimit) {
    parse(data.data(), data.size());
    // The file was read, but the temporary file cannot be made, so every later save would fail:
    // the server runs on the loaded values without writing.
    if (!can_create_file(temp, &why)) {
      log_warn("%s; running with the settings read from %s, nothing will be saved", why.c_str(),
               file.c_str());
      save_failing_ = true;
      return ConfigLoad::in_memory;
    }
    return ConfigLoad::loaded;
  }

  reset_to_defaults();
  ConfigLoad result = ConfigLoad::created;
  // On a read error or a bad size, the old file is moved aside before the defaults take its place,
  // so its contents are not lost.
  if (st != ReadStatus::missing) {
    std::string damage = st == ReadStatus::error ? why
                         : data.size() < Settings::kSize
                             ? "only " + std::to_string(data.size()) + " bytes"
                             : std::to_string(kConfigSizeLimit) + " bytes or more";
    const std::string kept = file + ".damaged";
    std::string rename_why;
    if (rename_file(file, kept, &rename_why))
      log_warn("%s is damaged (%s): kept as %s, starting with default settings", file.c_str(), damage.c_str(),
               kept.c_str());
    else
      log_warn("%s is damaged (%s) and could not be kept (%s): starting with default settings", file.c_str(),
               damage.c_str(), rename_why.c_str());
    result = ConfigLoad::damaged;
  }

  // The defaults are written at once, so the next start finds a file.
  std::vector<uint8_t> img = image();
  if (!replace_file(file, temp, img.data(), img.size(), &why)) {
    log_warn("%s; running with default settings in memory, nothing will be saved", why.c_str());
    save_failing_ = true;
    return ConfigLoad::in_memory;
  }
  save_failing_ = false;
  return result;
}

size_t Config::image_size() const {
  size_t n = Settings::kSize + ps_.media_folder().size() + 1;
  for (const Job& j : jobs_) n += j.encoded_size();
  return n;
}

std::vector<uint8_t> Config::image() const {
  std::vector<uint8_t> out(Settings::kSize);
  ps_.settings.encode(out.data());
  const std::string media = ps_.media_folder();
  out.insert(out.end(), media.begin(), media.end());
  out.push_back(0);
  for (const Job& j : jobs_) {
    out.insert(out.end(), j.content_path.begin(), j.content_path.end());
    out.push_back(0);
    out.insert(out.end(), j.second_path.begin(), j.second_path.end());
    out.push_back(0);
    uint8_t tail[kJobTailSize];
    j.encode_tail(tail);
    out.insert(out.end(), tail, tail + kJobTailSize);
  }
  return out;
}

bool Config::save() {
  Lock lock(ps_.global_lock);  // re-entrant: the caller already holds it
  const std::string file = path();
  const size_t size = image_size();
  if (size >= kConfigSizeLimit) {
    // A file that large would be thrown away as damaged at the next start.
    log_error("not saving %s: it would be %zu bytes, the limit is %zu", file.c_str(), size, kConfigSizeLimit);
    return false;
  }
  std::vector<uint8_t> img = image();
  std::string why;
  if (!replace_file(file, file + ".tmp", img.data(), img.size(), &why)) {
    // Only the first failure of a run of failures is logged.
    if (!save_failing_)
      log_error("%s; the configuration is kept in memory only until a save works", why.c_str());
    save_failing_ = true;
    return false;
  }
  save_failing_ = false;
  return true;
}

std::string published_second_path(const std::string& data_folder, const std::string& file_name,
                                  const std::string& stem) {
  // For example, with data folder "/d/" and file "a.mkv": stem "a.mkv" or "" gives "", and stem
  // "a2" gives "/d/a2".
  return stem.empty() || stem == file_name ? std::string() : data_folder + stem;
}

std::string stem_of_second_path(const std::string& data_folder, const std::string& second_path) {
  // For example, with data folder "/d/": "/d/x/a2" gives "x/a2" and "/old/a2" gives "a2". A path
  // with no '/' is returned whole, since rfind's npos plus one is 0.
  if (!data_folder.empty() && second_path.starts_with(data_folder)) return second_path.substr(data_folder.size());
  return second_path.substr(second_path.rfind('/') + 1);
}

bool Config::record_task(const TaskDescription& t) {
  Job job;
  job.content_path = t.folder;
  if (!job.content_path.empty() && job.content_path.back() != '/') job.content_path += '/';
  job.content_path += t.file_name;
  job.second_path = t.store_path;
  job.hash = t.hash;
  job.created = static_cast<uint32_t>(std::time(nullptr));
  job.upload_limit = t.upload_limit;
  job.connection_limit = t.connection_limit;
  job.source_limit = t.source_limit;
  job.run_state = t.run_state;
  job.kind = t.kind;
  job.flags = t.flags;
  return record_job(std::move(job));
}

bool Config::record_job(Job job) {
  Lock lock(ps_.global_lock);
  // The check counts the new job too. An image of 4095900 bytes and a 200-byte job make 4096100,
  // which is past the limit, so the job is refused.
  const size_t size = image_size() + job.encoded_size();
  if (size >= kConfigSizeLimit) {
    log_error("cannot record %s: %s would grow to %zu bytes, the limit is %zu", job.content_path.c_str(),
              path().c_str(), size, kConfigSizeLimit);
    return false;
  }
  jobs_.push_back(std::move(job));
  return true;
}

bool Config::remove_by_prefix(std::string_view prefix) {
  // When the lock is busy, this returns false at once without waiting.
  TryLock lock(ps_.global_lock);
  if (!lock.owns()) return false;
  std::erase_if(jobs_, [&](const Job& j) { return j.content_path.starts_with(prefix); });
  return true;
}

void Config::defer_save(std::function<void(std::vector<Job>&)> edit) {
  std::lock_guard<std::mutex> g(pending_m_);
  pending_save_ = true;
  if (edit) pending_edits_.push_back(std::move(edit));
}

bool Config::save_pending() const {
  std::lock_guard<std::mutex> g(pending_m_);
  return pending_save_;
}

bool Config::save_deferred() {
  // Checked without the global lock, so an idle call costs only the small mutex.
  if (!save_pending()) return true;
  TryLock lock(ps_.global_lock);
  if (!lock.owns()) return false;
  std::vector<std::function<void(std::vector<Job>&)>> edits;
  {
    std::lock_guard<std::mutex> g(pending_m_);
    // The edits are taken and the flag cleared under pending_m_, so a defer_save arriving during
    // the save below lands in the next round.
    edits.swap(pending_edits_);
    pending_save_ = false;
  }
  for (auto& e : edits) e(jobs_);
  save();
  return true;
}

Config& config() {
  static Config* c = new Config(process());  // never destroyed: threads may outlive main
  return *c;
}

}  // namespace wexa
