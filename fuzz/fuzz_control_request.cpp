// The control server's parse of one received request (at most 1024 bytes), plus the
// client's decoders of list replies over the same bytes. No crash, no read past the input;
// a request that decodes encodes again (when it still fits) to bytes that decode the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "protocol/replies.h"
#include "protocol/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexa::control;
  if (size > kMaxRequestSize) size = kMaxRequestSize;
  // An exact-size copy, so any read past the received bytes is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::span<const uint8_t> bytes(copy.get(), size);

  DecodedRequest d = decode_request(bytes);
  if (d.ok()) {
    Result<std::vector<uint8_t>> again = encode_request(d.request);
    if (again.ok()) {
      DecodedRequest d2 = decode_request(again.value);
      if (!d2.ok() || !(d2.request == d.request) || d2.code != d.code) __builtin_trap();
    } else if (again.error != WireError::kTooLong) {
      __builtin_trap();  // every decoded value can be written back
    }
  } else if (d.error != WireError::kUnknownCommand) {
    failure_reply(d.code);
  }

  decode_task_list(bytes);
  decode_peer_list(bytes);
  decode_report(bytes);
  decode_file_list(bytes);
  decode_server_info(bytes);
  return 0;
}
