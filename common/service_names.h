// The server's service as the system knows it: the server installs it under this name, the
// manager and the stop tool control it by the same name.
#pragma once

namespace wexa {

inline constexpr char kServiceName[] = "Wexa Server";
inline constexpr char kServiceDescription[] = "WEXA媒体播放服务";  // WEXA media playback service

}  // namespace wexa
