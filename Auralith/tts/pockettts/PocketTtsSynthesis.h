#pragma once

// The ways into PocketTTS synthesis: whole text and streaming, with a voice by
// name or given as data, and sessions. Each reads the loaded models, keys and
// constants from the model store given as `modelStoreContext` (checked before
// anything else), in a fixed order whose first missing item names the error,
// and then works only with what it read. Each call has its own chunks, Mimi
// state and seeded generator.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/tts/pockettts/PocketTtsModelStore.h"
#include "Auralith/tts/pockettts/PocketTtsSession.h"
#include "Auralith/tts/pockettts/PocketTtsStreaming.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace auralith::PocketTtsSynthesizer {

struct SynthesisResult {
    platform::Bytes audio;       // 16-bit mono WAV at 24 kHz
    std::vector<float> samples;  // after the optional post-filter
    int frameCount = 0;
    std::optional<int> eosStep;  // not reported by whole-text synthesis
};

platform::Task<platform::Result<SynthesisResult>> synthesize(PocketTtsModelLookup* modelStoreContext, std::string text,
                                                             std::string voice, float temperature,
                                                             std::optional<std::uint64_t> seed, bool postFilter);
platform::Task<platform::Result<SynthesisResult>> synthesize(PocketTtsModelLookup* modelStoreContext, std::string text,
                                                             PocketTtsVoiceData voiceData, float temperature,
                                                             std::optional<std::uint64_t> seed, bool postFilter);
// The stream is returned before any audio is made; generation errors end it.
platform::Task<platform::Result<AudioFrameStream>> synthesizeStreaming(PocketTtsModelLookup* modelStoreContext,
                                                                       std::string text, PocketTtsVoiceData voiceData,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed);
platform::Task<platform::Result<AudioFrameStream>> synthesizeStreaming(PocketTtsModelLookup* modelStoreContext,
                                                                       std::string text, std::string voice,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed);
// A started session for the voice; it runs on the calling task's executor.
platform::Task<platform::Result<std::shared_ptr<PocketTtsSession>>> makeSession(
    PocketTtsModelLookup* modelStoreContext, PocketTtsVoiceData voiceData, float temperature,
    std::optional<std::uint64_t> seed);

}  // namespace auralith::PocketTtsSynthesizer
