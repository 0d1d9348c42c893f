#pragma once
// The copilot wired to the real parts.
#include "core/runtime.h"
#include "pipeline/copilot.h"

namespace oxel {

// The platform's capture, whisper.cpp, the trade-data service, the copilot
// backend and its telemetry on `runtime`, the platform key injector.
CopilotServices default_copilot_services(Runtime& runtime);

}  // namespace oxel
