// Saves the configuration of a folder in a tight loop until killed; the crash-safety test
// kills it at random moments. Each image is self-describing: the media folder names the
// number of jobs and every job's hash is the SHA-1 of its path, so a reader can tell a
// whole file from a torn one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/config.h"

int main(int argc, char** argv) {
  using namespace wexa;
  if (argc < 3) {
    std::fprintf(stderr, "usage: config_saver FOLDER/ BASE_JOBS\n");
    return 2;
  }
  ProcessState ps;
  ps.program_folder = argv[1];
  const int base = std::atoi(argv[2]);
  Config c(ps);
  c.load();
  for (int i = 0; i < 1000000; ++i) {
    const int n = base + i % 37;
    Lock l(ps.global_lock);
    c.jobs().clear();
    for (int k = 0; k < n; ++k) {
      Job j;
      j.content_path = "/srv/media/some-folder/file-number-" + std::to_string(k) + ".mp4";
      j.hash = sha1(j.content_path.data(), j.content_path.size());
      j.kind = to_byte(TaskCategory::kPublished);
      c.record_job(std::move(j));
    }
    ps.set_media_folder("/media/n=" + std::to_string(n) + "/");
    if (!c.save()) return 1;
  }
  return 0;
}
