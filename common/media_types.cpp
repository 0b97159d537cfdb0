/*
 * Maps a file name's extension to a media type by a linear, case-insensitive scan of a fixed
 * 24-entry table.
 */
#include "common/media_types.h"

#include <array>
#include <utility>

#include "platform/ascii.h"

namespace wexa {
namespace {

// Lower-case extensions without the dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kMediaTypes{{
    {"3g2", "video/3gpp2"},     {"3gp", "video/3gpp"},     {"aac", "audio/aac"},
    {"asf", "video/x-ms-asf"},  {"avi", "video/x-msvideo"}, {"flac", "audio/flac"},
    {"flv", "video/x-flv"},     {"m4a", "audio/mp4"},      {"m4v", "video/mp4"},
    {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},       {"mpeg", "video/mpeg"},    {"mpg", "video/mpeg"},
    {"oga", "audio/ogg"},       {"ogg", "audio/ogg"},      {"ogv", "video/ogg"},
    {"qt", "video/quicktime"},  {"ts", "video/mp2t"},      {"wav", "audio/wav"},
    {"webm", "video/webm"},     {"wma", "audio/x-ms-wma"}, {"wmv", "video/x-ms-wmv"},
}};

}  // namespace

std::string_view media_type_for_name(std::string_view name) {
  // Only the last dot counts: "clip.tar.mp4" looks up "mp4". A name ending in '.' yields an empty
  // extension, which matches no entry.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot + 1);
  // Each extension appears once, but several share a type, as mpg and mpeg do.
  for (const auto& [e, type] : kMediaTypes)
    if (equals_ignoring_case(ext, e)) return type;
  return {};
}

}  // namespace wexa
