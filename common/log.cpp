/*
 * Formats and writes the operator log. A lazily built settings value reads JOURNAL_STREAM and
 * WEXA_LOG_LEVEL on the first call that needs it. Every entry point checks log_enabled against
 * that threshold, then format_log_line builds the prefixed line and write_whole emits it in one
 * stdout write. The printf forms format into a 512-byte stack buffer and use a heap string only
 * for longer text.
 */
#include "common/log.h"

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/files.h"
#include "platform/ticks.h"

namespace wexa {

namespace {

struct LogSettings {
  LogLevel threshold = LogLevel::kInfo;
  LogStyle style = LogStyle::kTimestamp;
};

// Declared ahead because the settings initialiser uses both to report a bad level.
void write_whole(const std::string& line);
int64_t now_ms();

const LogSettings& settings() {
  // A local static, built exactly once even when threads race to the first log call.
  static const LogSettings s = [] {
    LogSettings r;
    // Any non-empty JOURNAL_STREAM selects the journal prefix; its value is not examined.
    if (const char* j = std::getenv("JOURNAL_STREAM"); j && *j) r.style = LogStyle::kJournal;
    if (const char* v = std::getenv("WEXA_LOG_LEVEL"); v && *v) {
      if (auto l = parse_log_level(v)) {
        r.threshold = *l;
      } else {
        // Written here, not through log_warn: the settings are still being made.
        write_whole(format_log_line(LogLevel::kWarn, r.style, now_ms(),
                                    std::string("ignoring WEXA_LOG_LEVEL=") + v +
                                        ": give error, warn, info or debug; using info"));
      }
    }
    return r;
  }();
  return s;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::kError: return "error";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
  }
  return "info";
}

int syslog_priority(LogLevel l) {
  switch (l) {
    case LogLevel::kError: return 3;
    case LogLevel::kWarn: return 4;
    case LogLevel::kInfo: return 6;
    case LogLevel::kDebug: return 7;
  }
  return 6;
}

void write_whole(const std::string& line) {
  // stdout's own lock: other stdio output of the process cannot come between the bytes.
  write_stdout_whole(line);
}

void vlog(LogLevel level, const char* fmt, va_list ap) {
  if (!log_enabled(level)) return;
  char small[512];
  va_list again;
  // The first vsnprintf consumes ap, so a copy is kept for a second pass when the text does not
  // fit.
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string text;
  // A formatting error logs the raw format string rather than losing the event.
  if (n < 0) {
    text = fmt;
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // One extra byte holds the NUL that vsnprintf writes, trimmed off afterwards. For example, n =
    // 600 resizes to 601, then back to 600.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  log_line(level, text);
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  std::string t;
  // Lower-cases byte by byte so any letter case matches; the unsigned char cast keeps tolower
  // defined for bytes above 127.
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "error") return LogLevel::kError;
  if (t == "warn" || t == "warning") return LogLevel::kWarn;
  if (t == "info") return LogLevel::kInfo;
  if (t == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

std::string format_log_line(LogLevel level, LogStyle style, int64_t unix_ms, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 40);
  if (style == LogStyle::kJournal) {
    line += '<';
    line += static_cast<char>('0' + syslog_priority(level));
    line += '>';
  } else {
    // For example, unix_ms 1500 gives secs 1 and 500 milliseconds, printed as ".500Z".
    const std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    utc_time(secs, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s: ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(unix_ms % 1000), level_name(level));
    line += stamp;
  }
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  return line;
}

bool log_enabled(LogLevel level) {
  // Lower enumerators are more severe, so a level prints when its value is at most the threshold.
  // A threshold of info (2) admits error, warn and info, but not debug (3).
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(settings().threshold);
}

void log_line(LogLevel level, std::string_view text) {
  if (!log_enabled(level)) return;
  write_whole(format_log_line(level, settings().style, now_ms(), text));
}

#define WEXA_LOG_FORM(name, level) \
  void name(const char* fmt, ...) { \
    va_list ap;                     \
    va_start(ap, fmt);              \
    vlog(level, fmt, ap);           \
    va_end(ap);                     \
  }
WEXA_LOG_FORM(log_error, LogLevel::kError)
WEXA_LOG_FORM(log_warn, LogLevel::kWarn)
WEXA_LOG_FORM(log_info, LogLevel::kInfo)
WEXA_LOG_FORM(log_debug, LogLevel::kDebug)
#undef WEXA_LOG_FORM

}  // namespace wexa
