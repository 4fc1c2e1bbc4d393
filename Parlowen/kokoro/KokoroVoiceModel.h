#pragma once

// What the on-device read-aloud engine needs of the speech package's Kokoro
// voice, of the English phonemizer and of the clock, as small interfaces: the
// application wires them to `KokoroAneManager`, `KokoroPhonemizer` and the
// boot-time clock; tests to fakes that compute their output from their input.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Parlowen/readaloud/SpeechSynthesisEngine.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace parlowen {

// One started (or starting) English voice model.
class KokoroVoiceModel {
public:
    virtual ~KokoroVoiceModel() = default;
    // Downloads and loads what is missing; with voices, loads their packs too.
    virtual platform::Task<platform::Status> initialize(std::optional<std::set<std::string>> preloadVoices) = 0;
    // A 24 kHz mono 16-bit WAV of the phonemes; failures are the package's errors.
    virtual platform::Task<platform::Result<platform::Bytes>> synthesizeWav(std::string phonemes,
                                                                            std::optional<std::string> voice,
                                                                            float speed) = 0;
};

// The model's speed for a read-aloud rate: min(max(rate × 2, 0.5), 2).
inline float kokoroSpeed(float rate) { return onDeviceVoiceSpeed(rate); }

// Makes a new English voice model (default voice, default folder, default
// compute units). Called on the worker pool.
class KokoroVoiceModelFactory {
public:
    virtual ~KokoroVoiceModelFactory() = default;
    virtual std::shared_ptr<KokoroVoiceModel> makeEnglish() = 0;
    // The same, started with `voice`'s pack (none: the default voice's): a
    // voice the user chose must not wait on another voice's pack, which may
    // be the one that cannot be read.
    virtual std::shared_ptr<KokoroVoiceModel> makeEnglishStartingWith(const std::optional<std::string>& voice) {
        (void)voice;
        return makeEnglish();
    }
};

// English text to Kokoro phonemes, on the main executor.
class KokoroPhonemes {
public:
    virtual ~KokoroPhonemes() = default;
    virtual platform::Task<platform::Result<std::string>> phonemize(std::string text) = 0;
};

// A monotonic clock that keeps counting while the computer sleeps.
class ContinuousClock {
public:
    virtual ~ContinuousClock() = default;
    virtual platform::TimePoint now() const = 0;
};

// CLOCK_BOOTTIME.
class BootTimeClock final : public ContinuousClock {
public:
    platform::TimePoint now() const override;
};

// An executor's own clock (virtual time on the manual executor).
class ExecutorClock final : public ContinuousClock {
public:
    explicit ExecutorClock(platform::Executor& executor) : executor_(executor) {}
    platform::TimePoint now() const override { return executor_.now(); }

private:
    platform::Executor& executor_;
};

}  // namespace parlowen
