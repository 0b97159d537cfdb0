/*
 * Tests of log line formatting and level parsing, and of a probe process's real output. run_probe
 * clears JOURNAL_STREAM and WEXA_LOG_LEVEL, then sets only what the test gives, so that the output
 * does not depend on the runner's environment. Setting JOURNAL_STREAM switches the output to the
 * "<N>" prefixes without a stamp. The thread test checks that long lines written concurrently
 * arrive whole.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/shell_posix.h"

namespace wexa {
namespace {

TEST(LogLine, Format) {
  // 2026-12-13 10:55:52.123 UTC
  const int64_t t = 1797159352123;
  struct Case {
    LogLevel level;
    LogStyle style;
    const char* text;
    const char* line;
  } cases[] = {
      {LogLevel::kInfo, LogStyle::kTimestamp, "NAT type: open",
       "2026-12-13T10:55:52.123Z info: NAT type: open\n"},
      {LogLevel::kError, LogStyle::kTimestamp, "x", "2026-12-13T10:55:52.123Z error: x\n"},
      {LogLevel::kWarn, LogStyle::kJournal, "w", "<4>w\n"},
      {LogLevel::kError, LogStyle::kJournal, "e", "<3>e\n"},
      {LogLevel::kInfo, LogStyle::kJournal, "i", "<6>i\n"},
      {LogLevel::kDebug, LogStyle::kJournal, "d", "<7>d\n"},
      // One event stays one line, whatever the text holds.
      {LogLevel::kInfo, LogStyle::kJournal, "two\nlines\r", "<6>two lines \n"},
      {LogLevel::kInfo, LogStyle::kJournal, "", "<6>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_log_line(c.level, c.style, t, c.text), c.line);
  }
  // Milliseconds keep their leading zeros.
  EXPECT_EQ(format_log_line(LogLevel::kDebug, LogStyle::kTimestamp, 1000 * 1797159352LL + 7, "z"),
            "2026-12-13T10:55:52.007Z debug: z\n");
}

TEST(LogLine, ParseLevel) {
  EXPECT_EQ(parse_log_level("error"), LogLevel::kError);
  EXPECT_EQ(parse_log_level("WARN"), LogLevel::kWarn);
  EXPECT_EQ(parse_log_level("Warning"), LogLevel::kWarn);
  EXPECT_EQ(parse_log_level("info"), LogLevel::kInfo);
  EXPECT_EQ(parse_log_level("debug"), LogLevel::kDebug);
  // Only whole names are accepted, in any case: digits, trailing blanks and prefixes are refused.
  for (const char* bad : {"", "3", "verbose", "info ", "inf"}) EXPECT_FALSE(parse_log_level(bad)) << bad;
}

// Runs the probe with the environment given (VAR=value words) and returns its standard output.
std::string run_probe(const std::string& env, const std::string& args = "") {
  // WEXA_LOG_PROBE is a macro holding the probe's path; env -u drops variables inherited from the
  // test runner.
  const std::string cmd = "env -u JOURNAL_STREAM -u WEXA_LOG_LEVEL " + env + " " WEXA_LOG_PROBE " " + args;
  return test::run_shell(cmd);
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

TEST(LogProcess, LevelsAndPrefixes) {
  // Default: info and above, each line stamped and named by level.
  std::vector<std::string> l = lines_of(run_probe(""));
  // The default threshold is info, so the debug line is left out.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(l[0].ends_with("Z error: probe error 1")) << l[0];
  EXPECT_TRUE(l[1].ends_with("Z warn: probe warn")) << l[1];
  EXPECT_TRUE(l[2].ends_with("Z info: probe info")) << l[2];
  // A sample line of the same shape has the same length, so the stamp has a fixed width.
  EXPECT_EQ(l[0].size(), std::string("2026-12-13T10:55:52.123Z error: probe error 1").size());

  // Under journald: the priority prefix and no stamp.
  EXPECT_EQ(run_probe("JOURNAL_STREAM=8:1234 WEXA_LOG_LEVEL=debug"),
            "<3>probe error 1\n<4>probe warn\n<6>probe info\n<7>probe debug\n");
  EXPECT_EQ(run_probe("JOURNAL_STREAM=8:1234 WEXA_LOG_LEVEL=error"), "<3>probe error 1\n");
  EXPECT_EQ(run_probe("JOURNAL_STREAM=8:1234 WEXA_LOG_LEVEL=Warn"), "<3>probe error 1\n<4>probe warn\n");
  // A value not understood is said once and leaves the default.
  EXPECT_EQ(run_probe("JOURNAL_STREAM=8:1234 WEXA_LOG_LEVEL=loud"),
            "<4>ignoring WEXA_LOG_LEVEL=loud: give error, warn, info or debug; using info\n"
            "<3>probe error 1\n<4>probe warn\n<6>probe info\n");
}

TEST(LogProcess, LinesFromThreadsStayWhole) {
  const int threads = 4, lines = 200;
  std::vector<std::string> l =
      lines_of(run_probe("JOURNAL_STREAM=8:1 WEXA_LOG_LEVEL=error", std::to_string(threads) + " " +
                                                                       std::to_string(lines)));
  // At the error threshold only the probe's error line is printed.
  ASSERT_EQ(l.size(), 1u);  // the threads' info lines are below the threshold
  l = lines_of(run_probe("JOURNAL_STREAM=8:1", std::to_string(threads) + " " + std::to_string(lines)));
  std::map<char, int> per_thread;
  // The first three lines are error, warn and info; debug is below the default threshold.
  for (size_t i = 3; i < l.size(); ++i) {
    const std::string& s = l[i];
    // "<6>" is 3, "tN " is 3, then the 3000-character body and " end" of 4.
    ASSERT_EQ(s.size(), 3 + 3 + 3000 + 4) << "line " << i << " is torn";
    // The first body character tells which thread wrote the line.
    const char c = s[6];
    ASSERT_EQ(s, "<6>t" + std::to_string(c - 'a') + " " + std::string(3000, c) + " end");
    ++per_thread[c];
  }
  ASSERT_EQ(per_thread.size(), static_cast<size_t>(threads));
  // Every thread's lines must all arrive.
  for (auto& [c, n] : per_thread) EXPECT_EQ(n, lines) << c;
}

}  // namespace
}  // namespace wexa
