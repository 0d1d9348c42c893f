// The copilot backend's answer body, as received from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline/command_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = oxel::decode_command_response(body);
  if (r && r->tool_call) {
    // What later steps do with a tool call: read its name, print its parameters.
    (void)r->tool_call->tool_name.size();
    (void)r->tool_call->parameters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
