// Command-line entry: captures one utterance from the microphone and reports it.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/debug_log.h"
#include "build_settings.h"
#include "pipeline/capture.h"

int main(int argc, char** argv) {
  std::optional<std::string> device;
  if (argc > 1) device = argv[1];
  oxel::debug_log("=== OXEL run() called ===");
  auto state = oxel::make_app_state();
  float threshold, silence;
  {
    auto s = oxel::lock_state(state);
    threshold = s->vad_threshold;
    silence = s->silence_secs;
  }
  std::printf("OXEL %s: parlez dans le micro%s%s...\n", oxel::build::kVersion, device ? " " : "",
              device ? device->c_str() : "");
  std::fflush(stdout);
  auto utterance = oxel::capture_utterance(device, threshold, silence);
  if (!utterance) {
    std::fprintf(stderr, "%s\n", utterance.message().c_str());
    return EXIT_FAILURE;
  }
  std::printf("%zu échantillons, %.2f s à %u Hz\n", utterance->size(),
              static_cast<double>(utterance->size()) / oxel::TARGET_SAMPLE_RATE, oxel::TARGET_SAMPLE_RATE);
  return EXIT_SUCCESS;
}
