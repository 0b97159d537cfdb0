// A gateway's HTTP answers: the device description (URL base, service, control URL) and the
// status of a control answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nat/upnp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string target =
      wexa::upnp::search_target(data[0] & 1 ? wexa::upnp::kIpService : wexa::upnp::kPppService, 1);
  ++data;
  --size;
  if (size > wexa::upnp::kMaxAnswer) size = wexa::upnp::kMaxAnswer;  // never more is read
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  (void)wexa::upnp::status_ok(answer);
  (void)wexa::upnp::answer_complete(answer);
  wexa::upnp::Description d;
  if (wexa::upnp::parse_description(wexa::upnp::answer_body(answer), "10.0.0.1:5000", target, &d)) {
    wexa::upnp::Url url;
    if (wexa::upnp::split_url(d.control_url, &url))
      (void)wexa::upnp::soap_request(url, target, "DeletePortMapping", wexa::upnp::delete_mapping_arguments(1, "TCP"));
  }
  return 0;
}
