/*
 * Maps a view and a picked date to the ranking file the server wrote, reads that file's
 * tab-separated rows, and turns the rows into chart bars and export text. Dates pass through a
 * count of days since 1970-01-01, which add_days and weekday convert to and from. parse_stats
 * yields the rows in file order, and stats_bars and stats_export take them as they are.
 */
#include "manager/core/statistics_view.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "manager/core/text_file.h"

namespace wexa::manager {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long days_from_civil(int y, int m, int d) {
  // Years start in March, so a leap day ends one. For 1970-01-01, y becomes 1969, era 4, yoe 369,
  // doy 306 and doe 135080, and 4 × 146097 + 135080 − 719468 is 0.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date civil_from_days(long z) {
  // The inverse: mp counts months from March (0) to February (11), so January and February take
  // the following year.
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  Date out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = static_cast<int>(yoe + era * 400 + (out.month <= 2));
  return out;
}

std::string day_name(const Date& d, const char* suffix) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%s", d.year, d.month, d.day, suffix);
  return buf;
}

}  // namespace

Date add_days(const Date& d, int days) { return civil_from_days(days_from_civil(d.year, d.month, d.day) + days); }

int weekday(const Date& d) {
  const long z = days_from_civil(d.year, d.month, d.day);
  // Day 0 is a Thursday, hence the +4 with Sunday as 0. The second % 7 keeps earlier dates in
  // 0..6, so z = −1 gives 3.
  return static_cast<int>(((z + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

std::string stats_file_name(StatsView view, const Date& d) {
  switch (view) {
    case StatsView::kDaily:
      return day_name(add_days(d, 1), ".txt");
    case StatsView::kWeekly: {
      // The Sunday after D (a week later when D is a Sunday).
      const int w = weekday(d);
      // A Wednesday (w = 3) moves 4 days; a Sunday moves 7 rather than naming itself.
      return day_name(add_days(d, w == 0 ? 7 : 7 - w), "monday.txt");
    }
    case StatsView::kMonthly:
    case StatsView::kRare: {
      // December rolls over: month 12 of year Y names (Y+1)-01.txt, and rare(Y+1)-01.txt for the
      // rare view.
      const int year = d.month == 12 ? d.year + 1 : d.year;
      const int month = d.month == 12 ? 1 : d.month + 1;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d-%02d.txt", year, month);
      return view == StatsView::kRare ? std::string("rare") + buf : std::string(buf);
    }
  }
  return {};
}

std::string stats_folder(const std::string& server_folder) { return server_folder + "FlexLog/"; }

std::vector<StatsRow> parse_stats(std::string_view text) {
  std::vector<StatsRow> rows;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimmed(line).empty() || line.find("序号") != std::string_view::npos ||
        line.find("用时") != std::string_view::npos) {
      continue;
    }
    StatsRow r;
    std::string* columns[5] = {&r.position, &r.sent_mb, &r.size_mb, &r.sources, &r.hits};
    size_t at = 0;
    for (std::string* c : columns) {
      // A column ends at the next tab and is trimmed. When no tab is left, it takes the rest of
      // the line, and every later column and the path stay empty.
      size_t tab = line.find('\t', at);
      *c = trimmed(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
      at = tab == std::string_view::npos ? line.size() : tab + 1;
    }
    // The path is the untrimmed rest after the fifth tab, tabs included.
    r.path = std::string(line.substr(at));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<StatsBar> stats_bars(const std::vector<StatsRow>& rows, size_t max) {
  std::vector<StatsBar> bars;
  for (const StatsRow& r : rows) {
    // Only the first max rows become bars; max 0 gives none.
    if (bars.size() == max) break;
    const size_t slash = r.path.find_last_of("/\\");
    // Text that is no number reads as 0, and negative values are shown as 0.
    const double mb = std::strtod(r.sent_mb.c_str(), nullptr);
    bars.push_back({slash == std::string::npos ? r.path : r.path.substr(slash + 1), mb > 0 ? mb : 0});
  }
  return bars;
}

std::string stats_export(const std::vector<StatsRow>& rows) {
  std::string out = "序号\t发送量(M)\t大小(M)\t来源数\t人气值\t文件路径\r\n";
  for (const StatsRow& r : rows) {
    // Leading digits as the columns hold them, kept within an int.
    auto num = [](const std::string& s) {
      const long long v = std::strtoll(s.c_str(), nullptr, 10);
      // Clamped to the int range so that %d never receives an out-of-range long long; hits is read
      // as a double and keeps two decimals.
      return static_cast<int>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    };
    char buf[128];
    std::snprintf(buf, sizeof buf, "%-4d\t%-9d\t%-7d\t%-4d\t%6.2f\t", num(r.position), num(r.sent_mb), num(r.size_mb),
                  num(r.sources), std::atof(r.hits.c_str()));
    out += buf + r.path + "\r\n";
  }
  return out;
}

}  // namespace wexa::manager
