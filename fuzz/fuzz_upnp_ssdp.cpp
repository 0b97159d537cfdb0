// A gateway's answer to the multicast search: status, LOCATION lines and their URLs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nat/upnp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > wexa::upnp::kMaxAnswer) size = wexa::upnp::kMaxAnswer;  // never more is read
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  (void)wexa::upnp::status_ok(answer);
  for (const auto& location : wexa::upnp::search_locations(answer, 8)) {
    wexa::upnp::Url url;
    if (wexa::upnp::split_url(location, &url)) (void)wexa::upnp::description_request(url);
  }
  return 0;
}
