#pragma once

// The on-device voice's production wiring: English voice models on the
// speech package's `KokoroAneManager` (its downloads from the model hub, its
// grapheme-to-phoneme model), and the application's phonemizer behind the
// engine's small interfaces.

#include <memory>

#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "Parlowen/kokoro/KokoroVoiceModel.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Environment.h"

namespace parlowen {

class KokoroAneVoiceModels final : public KokoroVoiceModelFactory {
public:
    // `workers` runs the managers and their predictions; `environment` gives
    // HOME (the model cache) and the model hub's address.
    KokoroAneVoiceModels(platform::Executor& workers, platform::HttpClient& http, platform::Environment environment);
    ~KokoroAneVoiceModels() override;

    std::shared_ptr<KokoroVoiceModel> makeEnglish() override { return makeEnglishStartingWith(std::nullopt); }
    std::shared_ptr<KokoroVoiceModel> makeEnglishStartingWith(const std::optional<std::string>& voice) override;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

class KokoroPhonemizerPhonemes final : public KokoroPhonemes {
public:
    explicit KokoroPhonemizerPhonemes(KokoroPhonemizer& phonemizer) : phonemizer_(phonemizer) {}
    platform::Task<platform::Result<std::string>> phonemize(std::string text) override {
        return phonemizer_.phonemize(std::move(text));
    }

private:
    KokoroPhonemizer& phonemizer_;
};

}  // namespace parlowen
