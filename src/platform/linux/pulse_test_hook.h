#pragma once
// Moments in the life of a PulseAudio record stream where a test may act, for
// instance break the server, to land a failure exactly there. Unset, it costs
// one atomic load per moment.
#include <functional>

namespace oxel::audio {

enum class StreamPoint {
  BeforeConnect,  // capture thread, loop locked, before the record stream is requested
  AfterConnect,   // capture thread, loop still locked, right after the request
  Ready,          // loop thread, as the stream becomes ready (corked)
  BeforeUncork,   // capture thread, loop locked, before the uncork is sent
  Uncorked,       // loop thread, as the server confirms the uncork
};

// Process-wide; an empty function removes the hook. It runs with the main-loop
// lock held, on the thread named above, and must not call into the stream.
void set_stream_test_hook(std::function<void(StreamPoint)> hook);

}  // namespace oxel::audio
