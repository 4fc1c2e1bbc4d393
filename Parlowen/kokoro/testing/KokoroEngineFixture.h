#pragma once

// Fakes of the on-device engine's voice model and phonemizer for tests. They
// compute their output from their input: the phonemizer's string has a
// chosen number of characters per word (or is the text itself), and the
// model's WAV carries the phoneme string's bytes as its samples, so a test
// can read back which sentence it heard.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/kokoro/KokoroWav.h"
#include "platform/audio/AudioFilePlayer.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/audio/testing/FakeAudioFilePlayer.h"

namespace parlowen::kokorotest {

struct SynthesisCall {
    std::string phonemes;
    std::optional<std::string> voice;
    float speed = 0;
};

// What every fake model of one factory shares.
struct ModelScript {
    platform::Duration startUpTime{};
    std::optional<platform::Error> startUpFailure;
    platform::Duration synthesisTime{};
    // Phoneme strings of more characters fail with acousticFramesExceedCap.
    std::size_t frameCap = 100000;
    // A phoneme string containing the key fails with the error.
    std::map<std::string, platform::Error> failures;
    // Voices whose pack cannot be read: a start with one of them (none:
    // "af_heart") fails with invalidVoicePack.
    std::set<std::string> unreadablePacks;

    int startUps = 0;
    int cancelledStartUps = 0;
    std::vector<std::optional<std::set<std::string>>> initializations;
    // The voice each model was made to start with.
    std::vector<std::optional<std::string>> startVoices;
    std::vector<SynthesisCall> calls;
};

// The phoneme string's bytes as 16-bit samples, one per byte.
inline platform::Bytes wavOf(const std::string& phonemes) {
    platform::Bytes pcm;
    for (unsigned char c : phonemes) pcm.insert(pcm.end(), {c, 0});
    return makeWav(pcm);
}

// The phoneme string a WAV of wavOf (or several joined) carries.
inline std::string phonemesOf(const platform::Bytes& wav) {
    std::string out;
    const auto pcm = pcmPayload(wav);
    if (!pcm) return out;
    for (std::size_t i = 0; i + 1 < pcm->size(); i += 2) out.push_back(static_cast<char>((*pcm)[i]));
    return out;
}

class FakeVoiceModel final : public KokoroVoiceModel {
public:
    explicit FakeVoiceModel(std::shared_ptr<ModelScript> script, std::optional<std::string> startVoice = std::nullopt)
        : script_(std::move(script)), startVoice_(std::move(startVoice).value_or("af_heart")) {}

    platform::Task<platform::Status> initialize(std::optional<std::set<std::string>> preloadVoices) override {
        return run(script_, std::move(preloadVoices), startVoice_);
    }
    platform::Task<platform::Result<platform::Bytes>> synthesizeWav(std::string phonemes,
                                                                    std::optional<std::string> voice,
                                                                    float speed) override {
        return synthesize(script_, std::move(phonemes), std::move(voice), speed);
    }

private:
    static platform::Task<platform::Status> run(std::shared_ptr<ModelScript> s,
                                                std::optional<std::set<std::string>> voices, std::string startVoice) {
        s->initializations.push_back(voices);
        if (voices) co_return platform::Status{};
        if (s->unreadablePacks.contains(startVoice))
            co_return platform::fail(
                auralith::toError(auralith::KokoroAneError::invalidVoicePack("file size 12 is not a whole pack")));
        if (s->startUpTime > platform::Duration::zero()) {
            platform::Status slept = co_await platform::sleepFor(s->startUpTime);
            if (!slept) {
                ++s->cancelledStartUps;
                co_return slept;
            }
        }
        if (s->startUpFailure) co_return platform::fail(*s->startUpFailure);
        co_return platform::Status{};
    }
    static platform::Task<platform::Result<platform::Bytes>> synthesize(std::shared_ptr<ModelScript> s,
                                                                        std::string phonemes,
                                                                        std::optional<std::string> voice, float speed) {
        s->calls.push_back({phonemes, voice, speed});
        if (s->synthesisTime > platform::Duration::zero()) {
            platform::Status slept = co_await platform::sleepFor(s->synthesisTime);
            if (!slept) co_return platform::fail(slept.error());
        }
        for (const auto& [key, error] : s->failures)
            if (phonemes.find(key) != std::string::npos) co_return platform::fail(error);
        const auto n = static_cast<std::int64_t>(phonemes.size());
        if (n > 510) co_return platform::fail(auralith::toError(auralith::KokoroAneError::phonemeSequenceTooLong(n)));
        if (phonemes.size() > s->frameCap)
            co_return platform::fail(auralith::toError(auralith::KokoroAneError::acousticFramesExceedCap(n * 10, 2000)));
        co_return wavOf(phonemes);
    }

    std::shared_ptr<ModelScript> script_;
    std::string startVoice_;
};

class FakeVoiceModelFactory final : public KokoroVoiceModelFactory {
public:
    std::shared_ptr<ModelScript> script = std::make_shared<ModelScript>();
    int made = 0;
    std::shared_ptr<KokoroVoiceModel> makeEnglish() override { return makeEnglishStartingWith(std::nullopt); }
    std::shared_ptr<KokoroVoiceModel> makeEnglishStartingWith(const std::optional<std::string>& voice) override {
        ++made;
        ++script->startUps;
        script->startVoices.push_back(voice);
        return std::make_shared<FakeVoiceModel>(script, voice);
    }
};

// Without a count table the phonemes are the text itself. With
// `phonemesPerText`, a text's phonemes are that many "a" characters when the
// text is a key, else its words' share of the parent sentence's count
// (`sentenceWords` words for `sentencePhonemes` phonemes).
class FakePhonemes final : public KokoroPhonemes {
public:
    std::vector<std::string> texts;
    std::optional<platform::Error> failure;
    std::size_t sentenceWords = 0;
    std::size_t sentencePhonemes = 0;

    platform::Task<platform::Result<std::string>> phonemize(std::string text) override {
        return answer(this, std::move(text));
    }

private:
    static std::size_t words(const std::string& text) {
        std::size_t n = 0;
        bool in = false;
        for (char c : text) {
            const bool space = c == ' ' || c == '\n' || c == '\t';
            if (!space && !in) ++n;
            in = !space;
        }
        return n;
    }
    static platform::Task<platform::Result<std::string>> answer(FakePhonemes* self, std::string text) {
        self->texts.push_back(text);
        if (self->failure) co_return platform::fail(*self->failure);
        if (self->sentenceWords == 0) co_return text;
        const std::size_t count = (words(text) * self->sentencePhonemes + self->sentenceWords / 2) / self->sentenceWords;
        co_return std::string(count, 'a');
    }
};

// Everything an engine needs, on one manual executor (main and workers),
// its clock and a fake player factory; the voice packs come from `packs`.
struct EngineRig {
    explicit EngineRig(std::filesystem::path stagingFolder = {}, KokoroVoicePackStaging::Locate locate = {})
        : staging(std::move(stagingFolder), std::move(locate)) {}

    platform::ManualExecutor ex;
    ExecutorClock clock{ex};
    FakeVoiceModelFactory models;
    FakePhonemes phonemes;
    platform::FakeAudioFilePlayerFactory players{ex};
    KokoroVoicePackStaging staging;

    KokoroEngineServices services() {
        return {.main = ex, .workers = ex, .models = models, .phonemizer = phonemes, .players = players,
                .clock = clock, .voicePacks = staging};
    }
};

}  // namespace parlowen::kokorotest
