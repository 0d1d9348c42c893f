/*
 * Speaks the text into a WAV file, reads it back, downmixes it to mono and resamples it from the
 * file's rate to 16 kHz.
 */
#include "support/speech_audio.h"

#include "pipeline/capture.h"
#include "support/pulse_daemon.h"

namespace oxel::test {

std::vector<float> french_speech_16k(const std::string& text, const std::filesystem::path& wav) {
  speak_to_wav(text, wav);
  const WavData data = read_wav(wav);
  return resample_to_16k(downmix_to_mono(data.samples, data.channels), data.rate);
}

}  // namespace oxel::test
