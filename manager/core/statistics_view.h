// The statistics viewer: which file of the server's log folder holds the ranking of a day,
// week or month, the reading of its lines, and the export of the rows shown.
//
// The server writes each ranking when its period has ended and names the file after the
// first day of the new period: the day D's ranking is in the file named D+1, the week's in
// the file of the Sunday that follows it, the month's in the file of the next month, and the
// month's rare files in "rare" followed by that monthly name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wexa::manager {

struct Date {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
};

enum class StatsView { kDaily, kWeekly, kMonthly, kRare };

// The file name (inside the log folder "FlexLog/") for the view and the picked date.
std::string stats_file_name(StatsView view, const Date& d);
// The log folder inside the server's program folder (ending in '/').
std::string stats_folder(const std::string& server_folder);

// One ranking line: five columns, then the path (which may itself hold tabs).
struct StatsRow {
  std::string position;
  std::string sent_mb;
  std::string size_mb;
  std::string sources;
  std::string hits;
  std::string path;
};
// The rows of a file's text, in file order; header lines (holding "序号" or "用时") and empty
// lines are skipped.
std::vector<StatsRow> parse_stats(std::string_view text);
// The export file "exfile.txt": its header and one line per row.
std::string stats_export(const std::vector<StatsRow>& rows);

// The chart beside the table: the first `max` rows of the ranking (the file's order is the
// server's, by bytes sent), each with its sent megabytes and the file name without its folder.
struct StatsBar {
  std::string label;
  double sent_mb = 0;
};
std::vector<StatsBar> stats_bars(const std::vector<StatsRow>& rows, size_t max);

// The date `days` days after d (days may be negative), and its weekday (0 = Sunday).
Date add_days(const Date& d, int days);
int weekday(const Date& d);

}  // namespace wexa::manager
