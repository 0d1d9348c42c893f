#pragma once
// The script the shell puts at the start of every top-level page: the page's
// side of the bridge (window.__OXEL__) and the link opener's click handler.

namespace oxel {

// A NUL-terminated script text.
const char* bridge_script();

}  // namespace oxel
