#pragma once

// The cache-aware streaming engines a user of the package can pick by name:
// three chunk lengths of the end-of-utterance model and two of the Nemotron
// model, each building its engine behind the streaming contract.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "Auralith/asr/streaming/NemotronStreamingConfig.h"
#include "Auralith/asr/streaming/StreamingAsrUtils.h"
#include "Auralith/asr/streaming/StreamingChunkSize.h"
#include "Auralith/asr/streaming/StreamingEouAsrManager.h"
#include "Auralith/foundation/Repo.h"
#include "platform/ml/Model.h"

namespace auralith {

class StreamingEngineFamily {
public:
    enum Value : std::uint8_t { parakeetEou, nemotron };

    constexpr StreamingEngineFamily(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::span<const StreamingEngineFamily> allCases();
    // Exactly "parakeet-eou" or "nemotron".
    static std::optional<StreamingEngineFamily> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;

private:
    Value value_;
};

class StreamingModelVariant {
public:
    using EngineFamily = StreamingEngineFamily;
    enum Value : std::uint8_t { parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron560ms, nemotron1120ms };

    constexpr StreamingModelVariant(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::span<const StreamingModelVariant> allCases();
    // Exact, case-sensitive match of one of the five text values.
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;
    std::string_view displayName() const;
    EngineFamily engineFamily() const;
    Repo repo() const;
    // The engine's own chunk size; absent for the other family.
    std::optional<StreamingChunkSize> eouChunkSize() const;
    std::optional<NemotronChunkSize> nemotronChunkSize() const;

    // A new engine without models (the caller loads them); every call makes
    // an independent one. No configuration: the default one.
    std::shared_ptr<StreamingAsrManager> createManager(
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        StreamingEouDependencies dependencies = {}) const;

private:
    Value value_;
};

}  // namespace auralith

template <>
struct std::hash<auralith::StreamingModelVariant> {
    std::size_t operator()(auralith::StreamingModelVariant v) const noexcept {
        return std::hash<int>()(static_cast<int>(static_cast<auralith::StreamingModelVariant::Value>(v)));
    }
};
template <>
struct std::hash<auralith::StreamingEngineFamily> {
    std::size_t operator()(auralith::StreamingEngineFamily f) const noexcept {
        return std::hash<int>()(static_cast<int>(static_cast<auralith::StreamingEngineFamily::Value>(f)));
    }
};
