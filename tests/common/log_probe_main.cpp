// Prints one line at each level, then `threads` x `lines` long info lines from parallel threads,
// for the log tests to read as a real process's output.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 0;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 0;
  wexa::log_error("probe error %d", 1);
  wexa::log_warn("probe warn");
  wexa::log_info("probe info");
  wexa::log_debug("probe debug");
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([t, lines] {
      // Longer than the formatter's stack buffer and than a pipe's atomic write would need to
      // be split into by a careless writer.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < lines; ++i) wexa::log_info("t%d %s end", t, body.c_str());
    });
  }
  for (auto& t : ts) t.join();
  return 0;
}
