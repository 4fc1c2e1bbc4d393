#pragma once

// The English grapheme-to-phoneme model: one word that no lexicon knows in,
// its phoneme tokens out, by greedy decoding of an encoder-decoder pair loaded
// from the Kokoro model folder ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"
// and "g2p_vocab.json"). One instance per process, owned by the composition
// root. Its operations run on its own strand and give way while a prediction
// runs; a decoding works on the vocabulary and models it found when it began.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct G2PModelError {
    enum class Case { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    Case kind = Case::vocabLoadFailed;
    std::string detail;

    static G2PModelError vocabLoadFailed(std::string d) { return {Case::vocabLoadFailed, std::move(d)}; }
    static G2PModelError modelLoadFailed(std::string d) { return {Case::modelLoadFailed, std::move(d)}; }
    static G2PModelError encoderPredictionFailed() { return {Case::encoderPredictionFailed, {}}; }
    static G2PModelError decoderPredictionFailed() { return {Case::decoderPredictionFailed, {}}; }

    std::string description() const;
};

inline constexpr const char* kG2PModelErrorDomain = "G2PModelError";
platform::Error toError(const G2PModelError& error);
bool isG2PModelError(const platform::Error& error, G2PModelError::Case kind);

class G2PModel {
public:
    static constexpr int maxDecodeSteps = 64;

    // Loads nothing. `environment` gives HOME (the model folder) and "CI".
    G2PModel(platform::Executor& executor, platform::Environment environment);
    virtual ~G2PModel() = default;

    // Loads the vocabulary and both models unless all three are loaded.
    // Virtual so that a stand-in can skip the files.
    virtual platform::Task<platform::Status> ensureModelsLoaded();
    // The word's phoneme tokens, loading on demand; nothing when decoding gave
    // no usable token (and, with "CI" set, when the models cannot be loaded).
    // Virtual so that a stand-in can answer for the model.
    virtual platform::Task<platform::Result<std::optional<std::vector<std::string>>>> phonemize(std::string word);

    // The special ids as the vocabulary left them (1, 2, 3 until it sets them).
    std::int32_t bosTokenId() const { return bosTokenId_; }
    std::int32_t eosTokenId() const { return eosTokenId_; }
    std::int32_t unkTokenId() const { return unkTokenId_; }

private:
    platform::Status loadOnStrand();
    platform::Status loadVocabulary(const std::filesystem::path& file);
    bool isLoaded() const { return graphemeToId_ && encoder_ && decoder_; }

    AppLogger logger_{"com.auralith.tts", "G2PModel"};
    std::optional<std::map<std::string, std::int32_t, std::less<>>> graphemeToId_;
    std::optional<std::map<std::int32_t, std::string>> idToPhoneme_;
    std::int32_t bosTokenId_ = 1;
    std::int32_t eosTokenId_ = 2;
    std::int32_t unkTokenId_ = 3;
    std::optional<platform::ml::Model> encoder_;
    std::optional<platform::ml::Model> decoder_;
    platform::Environment environment_;
    platform::Strand strand_;
};

}  // namespace auralith
