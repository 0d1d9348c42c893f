// The login answer's body, as received from the network: decoding never fails
// otherwise than with its text, and a decoded record survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/token_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = oxel::decode_token_response(body);
  if (!r) {
    if (r.message() != "error decoding response body") std::abort();
    return 0;
  }
  auto again = oxel::decode_token_response(oxel::encode_token_response(*r));
  if (!again || !(*again == *r)) std::abort();
  return 0;
}
