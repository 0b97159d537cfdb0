/*
 * Builds the text of an announce: one GET with the task hash and peer id percent-encoded, and a
 * Host header taken from the tracker URL. It also supplies the fixed peer id that tracker
 * connections carry.
 */
#include "peers/tracker_request.h"

#include <cstring>

#include "common/percent_encoding.h"

namespace wexa {

PeerId tracker_peer_id() {
  PeerId id{};
  // Copies exactly id.size() bytes of the constant.
  std::memcpy(id.data(), kTrackerPeerId, id.size());
  return id;
}

std::string url_escape(const uint8_t* p, size_t n) {
  return percent_encode(std::string_view(reinterpret_cast<const char*>(p), n), PercentKeep::kAlnum);
}

std::string announce_request(const AnnounceParams& a) {
  std::string r;
  r.reserve(320);
  r += "GET /announce?info_hash=";
  r += url_escape(a.task_hash.data(), a.task_hash.size());
  r += "&peer_id=";
  r += url_escape(a.peer_id.data(), a.peer_id.size());
  r += "&port=";
  r += std::to_string(a.port);
  // The uploaded and downloaded counts are always 0; only left varies.
  r += "&uploaded=0&downloaded=0&left=";
  r += std::to_string(a.left);
  // The blank ends the request target.
  r += "&compact=1&no_peer_id=1&numwant=200&event=started ";
  // With HTTP/1.0 and Connection: close the tracker may end an answer without a length by closing,
  // which the reader accepts.
  r += "HTTP/1.0\r\nUser-Agent: Mozilla/4.0\r\nConnection: close\r\n";
  r += "Host: ";
  r += a.host;
  r += "\r\n\r\n";
  return r;
}

std::string tracker_url_authority(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  // The scheme must be lower-case here; redirect_target rewrites the scheme of redirect targets to
  // lower case, so those still match.
  if (url.substr(0, kScheme.size()) != kScheme) return {};
  std::string_view rest = url.substr(kScheme.size());
  // With no '/' find gives npos, and substr keeps the whole rest.
  rest = rest.substr(0, rest.find('/'));
  // An authority such as ":80" names no host.
  if (rest.empty() || rest.front() == ':') return {};
  // It becomes a header line: blanks and control bytes would break or add lines.
  for (char c : rest)
    if (static_cast<uint8_t>(c) <= 0x20 || static_cast<uint8_t>(c) == 0x7F) return {};
  return std::string(rest);
}

}  // namespace wexa
