// Where the HTTP gateway sends clients it does not serve itself. Every target is on the
// client's own machine (the network's player listens there), so no redirect ever points a
// client at an outside host.
#pragma once

#include <string_view>

namespace wexa {

// The network's player on the client's machine; redirects append the request path.
inline constexpr std::string_view kLocalPlayerUrl = "http://localhost:8031";

// The four error pages. Each is a host name with port and path, written into
// "Location: http://<host>/" of a 302 answer.
// 1: a browser asked for a link meant for the player.
inline constexpr std::string_view kErrorHostBrowser = "localhost:8031/error/browser";
// 2: direct streaming is off (HTTP send limit 0) or the task refuses saving.
inline constexpr std::string_view kErrorHostNoDirect = "localhost:8031/error/direct";
// 3: a RealMedia client asked while direct streaming is off.
inline constexpr std::string_view kErrorHostNoRealMedia = "localhost:8031/error/realmedia";
// 4: the keycode of an anti-leech task is missing or wrong.
inline constexpr std::string_view kErrorHostKeycode = "localhost:8031/error/keycode";

// Error host n (1 to 4); an empty view for any other n.
constexpr std::string_view error_host(int n) {
  switch (n) {
    case 1: return kErrorHostBrowser;
    case 2: return kErrorHostNoDirect;
    case 3: return kErrorHostNoRealMedia;
    case 4: return kErrorHostKeycode;
    default: return {};
  }
}

}  // namespace wexa
