// A stand-in for a running desktop instance, for the single-instance and stop-tool tests: it
// takes the named lock, serves the window socket and notes each step as a line in the file
// named by PROBE_OUT. "destroy" ends it; it also ends by itself after PROBE_LIFE_MS (default
// 60000), so a test that fails never leaves it behind.
//   instance_probe <lock name> <window class>
//   PROBE_WINDOW=none  takes the lock but serves no window
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/instance.h"
#include "platform/sync.h"

namespace {

void note(const std::string& line) {
  const char* out = std::getenv("PROBE_OUT");
  if (!out) return;
  int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  wexa::InstanceLock lock;
  if (!lock.acquire(argv[1])) {
    note("busy");
    return 1;
  }
  const char* window = std::getenv("PROBE_WINDOW");
  const char* life = std::getenv("PROBE_LIFE_MS");
  wexa::Event destroyed(true);
  wexa::WindowListener listener;
  if (!(window && std::string(window) == "none")) {
    std::string why;
    bool ok = listener.start(argv[2], [&](wexa::WindowMessage m) {
      if (m == wexa::WindowMessage::kActivate) {
        note("activate");
      } else {
        note("destroy");
        destroyed.set();  // handed over: the main thread stops the listener
      }
    }, &why);
    if (!ok) {
      note("listen failed: " + why);
      return 1;
    }
  }
  note("ready");
  destroyed.wait(life ? static_cast<uint32_t>(std::atoi(life)) : 60000);
  listener.stop();
  note("exit");
  return 0;
}
