// Diagnostic lines for the operator: one line per event on standard output, with a level.
//
// Rules:
// - A line is written whole (one write of prefix, text and newline under stdout's lock), so
//   lines from different threads never interleave, also with other stdio output.
// - Outside journald a line starts with a UTC timestamp and the level:
//     "2026-12-13T10:55:52.123Z info: WexaServer started: ..."
//   Under journald (JOURNAL_STREAM set) the journal stamps the time itself and reads the
//   priority from a "<N>" prefix (syslog numbering: 3 error, 4 warning, 6 info, 7 debug), so the
//   line is "<6>WexaServer started: ...".
// - WEXA_LOG_LEVEL (error, warn, info, debug; default info) chooses the most detailed level
//   printed. It and JOURNAL_STREAM are read once, at the first line.
// - The text is the caller's; fixed texts stay exact inside the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// MinGW's own printf attribute means the system's; ours is the C99 one that its stdio gives C++.
#if defined(__MINGW32__)
#define WEXA_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define WEXA_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace wexa {

enum class LogLevel : uint8_t { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

// How lines are prefixed.
enum class LogStyle : uint8_t { kTimestamp, kJournal };

// "error", "warn" (or "warning"), "info", "debug", in any letter case; nothing for other text.
std::optional<LogLevel> parse_log_level(std::string_view text);

// The whole line for `text`, newline included, as printed at `unix_ms` (milliseconds since
// 1970, UTC). A newline inside `text` becomes a space: one event stays one line.
std::string format_log_line(LogLevel level, LogStyle style, int64_t unix_ms, std::string_view text);

// True when a line of this level is printed.
bool log_enabled(LogLevel level);

// Writes one line of `text` when the level is enabled.
void log_line(LogLevel level, std::string_view text);

// printf-style forms of log_line.
void log_error(const char* fmt, ...) WEXA_PRINTF_FORMAT(1, 2);
void log_warn(const char* fmt, ...) WEXA_PRINTF_FORMAT(1, 2);
void log_info(const char* fmt, ...) WEXA_PRINTF_FORMAT(1, 2);
void log_debug(const char* fmt, ...) WEXA_PRINTF_FORMAT(1, 2);

}  // namespace wexa
