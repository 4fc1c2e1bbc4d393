#pragma once

// A toy Mandarin CTC set for the recogniser's tests: test-runtime behaviours
// that compute from their inputs, so a truncation, padding or wiring mistake
// changes the text.
//
// The audio's first sample of each second k (k < 15) is a token id: the
// preprocessor puts it in mel frame k and reports mel_length =
// audio_length / 16000; the encoder keeps the frames below that length and
// zeroes the rest; the decoder makes logits [1, 15, 7001] with the frame's
// token (rounded, when it is 1..6999) ahead by 10, else the blank 7000.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

inline constexpr int kZhFrames = 15;
inline constexpr int kZhVocabularySize = 7001;
inline constexpr int kZhSamplesPerFrame = 16000;

platform::ml::ModelDescription zhPreprocessorDescription();
platform::ml::ModelDescription zhEncoderDescription();
platform::ml::ModelDescription zhDecoderDescription();

// Registers "zh_preprocessor", "zh_encoder" and "zh_decoder".
void registerZhModels(platform::ml::TestModelRuntime& runtime);
// The three bundles (both encoders) and "vocab.json" in `folder`.
void writeZhSet(const std::filesystem::path& folder, const std::string& vocabularyJson);

// Audio whose second k starts with token id tokens[k] (0 for none).
std::vector<float> zhAudio(const std::vector<int>& tokens, std::size_t sampleCount);

// A float WAV file of `channels` (each the same length) at `sampleRate`.
void writeFloatWav(const std::filesystem::path& path, double sampleRate, const std::vector<std::vector<float>>& channels);

// "▁你" for 1, "好" for 2, "世" for 3, "界" for 4, "▁再" for 5, "见" for 6,
// "\n" for 9, as a JSON object.
std::string zhVocabularyJson();

}  // namespace auralith::testing
