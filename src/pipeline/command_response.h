#pragma once
// The copilot backend's answer to a command, and its strict decoder.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace oxel {

struct ToolCall {
  std::string tool_name;
  nlohmann::json parameters;  // any JSON value, null included

  bool operator==(const ToolCall&) const = default;
};

struct CommandResponse {
  std::optional<ToolCall> tool_call;
  std::optional<std::string> copilot_message;
  std::optional<std::string> audio_b64;  // passed on undecoded

  bool operator==(const CommandResponse&) const = default;
};

inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

// Decodes a 2xx body: an object (or a 3-element array) whose `tool_call` is an
// object (or a 2-element array). Any fault fails the whole answer with
// "error decoding response body".
Result<CommandResponse> decode_command_response(std::string_view body);

}  // namespace oxel
