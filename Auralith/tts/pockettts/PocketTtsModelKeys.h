#pragma once

// The PocketTTS models' state features are not named in code: after loading,
// each model's description is read once and the names are derived from the
// declared shapes of its outputs (and, for the Mimi decoder, its inputs),
// ordered by rules on the names. Pure functions of a description.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelDescription.h"
#include "platform/runtime/Error.h"

namespace auralith {

struct PocketTtsLayerKeysDiscoveryError {
    enum class Case { shapeMismatch, positionMismatch, missingFlowLMOutputs };
    Case kind = Case::shapeMismatch;
    std::string modelName;
    std::int64_t expectedLayers = 0;  // shapeMismatch; the cache count for positionMismatch
    std::int64_t actualCount = 0;     // caches (shapeMismatch) or positions (positionMismatch)
    bool hasTransformer = false;      // missingFlowLMOutputs
    bool hasEos = false;

    static PocketTtsLayerKeysDiscoveryError shapeMismatch(std::string modelName, std::int64_t expectedLayers,
                                                          std::int64_t actualCaches) {
        return {Case::shapeMismatch, std::move(modelName), expectedLayers, actualCaches, false, false};
    }
    static PocketTtsLayerKeysDiscoveryError positionMismatch(std::string modelName, std::int64_t cacheCount,
                                                             std::int64_t positionCount) {
        return {Case::positionMismatch, std::move(modelName), cacheCount, positionCount, false, false};
    }
    static PocketTtsLayerKeysDiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer,
                                                                 bool hasEos) {
        return {Case::missingFlowLMOutputs, std::move(modelName), 0, 0, hasTransformer, hasEos};
    }

    std::string description() const;
    friend bool operator==(const PocketTtsLayerKeysDiscoveryError&, const PocketTtsLayerKeysDiscoveryError&) = default;
};

inline constexpr const char* kPocketTtsLayerKeysErrorDomain = "PocketTtsLayerKeys.DiscoveryError";
platform::Error toError(const PocketTtsLayerKeysDiscoveryError& error);

// The state keys of a language-model step model (`cond_step` or the LM step).
struct PocketTtsLayerKeys {
    using DiscoveryError = PocketTtsLayerKeysDiscoveryError;

    std::vector<std::string> cacheKeys;     // element i = layer i
    std::vector<std::string> positionKeys;  // element i = layer i
    std::optional<std::string> transformerOut;  // LM step only
    std::optional<std::string> eosLogit;        // LM step only

    // `isFlowLM` is false for `cond_step`; `modelName` only appears in errors.
    static std::expected<PocketTtsLayerKeys, DiscoveryError> discover(const platform::ml::ModelDescription& description,
                                                                      bool isFlowLM, int expectedLayers,
                                                                      std::string_view modelName);
    static std::expected<PocketTtsLayerKeys, DiscoveryError> discover(const platform::ml::Model& model, bool isFlowLM,
                                                                      int expectedLayers, std::string_view modelName);

    // The layer of a "new_cache_<N>_..." name: (N - 1) / 2; nothing for other names.
    static std::optional<std::int64_t> cacheIndex(std::string_view name);
    // The decimal number the name ends with, if any.
    static std::optional<std::int64_t> trailingNumber(std::string_view name);

    friend bool operator==(const PocketTtsLayerKeys&, const PocketTtsLayerKeys&) = default;
};

struct PocketTtsMimiKeysDiscoveryError {
    enum class Case { unmatchedStateInput, missingAudioOutput };
    Case kind = Case::missingAudioOutput;
    std::string name;                 // unmatchedStateInput
    std::vector<std::int64_t> shape;  // unmatchedStateInput

    static PocketTtsMimiKeysDiscoveryError unmatchedStateInput(std::string name, std::vector<std::int64_t> shape) {
        return {Case::unmatchedStateInput, std::move(name), std::move(shape)};
    }
    static PocketTtsMimiKeysDiscoveryError missingAudioOutput() { return {}; }

    std::string description() const;
    friend bool operator==(const PocketTtsMimiKeysDiscoveryError&, const PocketTtsMimiKeysDiscoveryError&) = default;
};

inline constexpr const char* kPocketTtsMimiKeysErrorDomain = "PocketTtsMimiKeys.DiscoveryError";
platform::Error toError(const PocketTtsMimiKeysDiscoveryError& error);

// The Mimi decoder's audio output and how its outputs feed its state inputs.
struct PocketTtsMimiKeys {
    using DiscoveryError = PocketTtsMimiKeysDiscoveryError;
    struct StatePair {
        std::string input;
        std::string output;
        friend bool operator==(const StatePair&, const StatePair&) = default;
    };

    std::string audioOutput;
    std::vector<StatePair> stateMapping;  // in the order of stateInputNames()
    std::map<std::string, std::vector<std::int64_t>> stateShapes;  // every array input but "latent"

    static std::expected<PocketTtsMimiKeys, DiscoveryError> discover(const platform::ml::ModelDescription& description);
    static std::expected<PocketTtsMimiKeys, DiscoveryError> discover(const platform::ml::Model& model);

    // The decoder's 24 state inputs, in pairing order.
    static const std::vector<std::string>& stateInputNames();

    friend bool operator==(const PocketTtsMimiKeys&, const PocketTtsMimiKeys&) = default;
};

}  // namespace auralith
