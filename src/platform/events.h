#pragma once
// The shell's event bus, as the native side sees it: named events with a JSON
// payload, sent to every listener of the page.
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/result.h"

namespace oxel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Result<void> emit(std::string_view event, nlohmann::json payload) = 0;
};

}  // namespace oxel
