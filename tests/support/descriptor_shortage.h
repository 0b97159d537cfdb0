// Tests of what the server does out of descriptors: takes every descriptor the process may
// still open (under a lowered soft limit) and gives them back on release or destruction.
// POSIX only (resource limits).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace wexa::test {

// Our address-sanitizer build also checks virtual calls, and that check tests whether memory is
// readable through a pipe of its own: with no descriptor left it fails and reports a sound call
// as undefined behaviour. Tests that run the server short of descriptors skip under it; the
// Release and thread-sanitizer runs cover them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerNeedsDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerNeedsDescriptors = true;
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
#endif
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
#endif

class DescriptorShortage {
 public:
  // Lowers the soft limit to `limit` (never raises it) and opens /dev/null until it fails.
  explicit DescriptorShortage(rlim_t limit = 512) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min(saved_.rlim_cur, limit);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; ok_ && taken_.size() < limit && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      taken_.push_back(fd);
  }
  ~DescriptorShortage() { release(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  bool ok() const { return ok_ && !taken_.empty(); }
  // One descriptor back, for a client socket the test opens itself.
  void give_one() {
    if (taken_.empty()) return;
    ::close(taken_.back());
    taken_.pop_back();
  }
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> taken_;
};

}  // namespace wexa::test
