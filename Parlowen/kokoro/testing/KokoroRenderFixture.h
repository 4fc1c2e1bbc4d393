#pragma once

// What the Kokoro renderer tests share: the fake voice model (its WAV carries
// the phoneme string, here the sentence itself, one byte per sample) and
// phonemizer, a main and a worker executor, the render cache in a temporary
// folder, the progress values each item went through, and the file's samples
// read back with libsndfile.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "Parlowen/kokoro/testing/KokoroEngineFixture.h"
#include "Parlowen/kokoro/KokoroListenLaterRenderer.h"
#include "platform/audio/AudioFile.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace parlowen::kokorotest {

// What a read-back file holds.
struct ReadBack {
    platform::PcmFormat format;
    std::vector<std::int16_t> samples;
};

inline ReadBack readBack(const std::filesystem::path& path) {
    ReadBack out;
    auto opened = platform::openAudioFileForReading(path);
    EXPECT_TRUE(opened) << path;
    if (!opened) return out;
    auto& reader = **opened;
    out.format = reader.fileFormat();
    platform::PcmBuffer buffer(reader.processingFormat(), 4096);
    while (reader.read(buffer, 4096) && buffer.frameLength() > 0)
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i)
            out.samples.push_back(static_cast<std::int16_t>(std::lround(buffer.sample(0, i) * 32768.0)));
    return out;
}

// The samples a fake WAV of `text` decodes to.
inline std::vector<std::int16_t> samplesOf(const std::string& text) {
    std::vector<std::int16_t> out;
    for (unsigned char c : text) out.push_back(c);
    return out;
}

inline void appendSamples(std::vector<std::int16_t>& to, const std::vector<std::int16_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

class KokoroRenderFixture : public ::testing::Test {
protected:
    KokoroRenderFixture() {
        subscription = store.progressStream().subscribe([this](const RenderProgressStore::Progress& p) {
            for (const auto& [id, value] : p) {
                auto& seen = progress[id];
                if (seen.empty() || seen.back() != value) seen.push_back(value);
            }
        });
    }

    KokoroRenderServices services() {
        return {.main = main, .workers = pool, .progress = store, .cache = cache, .models = models,
                .phonemizer = phonemes};
    }

    // Runs both executors, and the worker's timers, until nothing is left.
    void drain() {
        for (;;) {
            std::size_t ran = main.runUntilIdle() + pool.runUntilIdle();
            if (ran > 0) continue;
            if (pool.pendingTimers() == 0) return;
            pool.advance(std::chrono::milliseconds(10));
        }
    }

    template <class T>
    platform::Result<T> run(platform::Task<platform::Result<T>> task) {
        auto h = platform::spawn(pool, std::move(task));
        drain();
        EXPECT_TRUE(h.done());
        if (!h.done()) return platform::fail(platform::Error::cancelled());
        return h.value();
    }

    static std::string describe(const platform::Result<ListenLaterRenderResult>& r) {
        return r ? std::string("success") : r.error().description;
    }

    std::vector<std::string> linesOf(std::string_view category) const {
        std::vector<std::string> out;
        for (const auto& l : log.sink().linesOfCategory(category)) out.push_back(l.message);
        return out;
    }

    testsupport::TempDir caches;
    ListenLaterCache cache{caches.path()};
    platform::ManualExecutor main;
    platform::ManualExecutor pool;
    RenderProgressStore store{main};
    std::map<platform::Uuid, std::vector<double>> progress;
    platform::Subscription subscription;
    FakeVoiceModelFactory models;
    FakePhonemes phonemes;
    mutable platform::ScopedLogCapture log;
};

// A model whose every WAV is the one given: for payloads the fake cannot make.
class FixedWavModels final : public KokoroVoiceModelFactory {
public:
    explicit FixedWavModels(platform::Bytes wav) : wav_(std::move(wav)) {}
    std::shared_ptr<KokoroVoiceModel> makeEnglish() override { return std::make_shared<Model>(wav_); }

private:
    struct Model final : KokoroVoiceModel {
        explicit Model(platform::Bytes w) : wav(std::move(w)) {}
        platform::Task<platform::Status> initialize(std::optional<std::set<std::string>>) override { return ok(); }
        platform::Task<platform::Result<platform::Bytes>> synthesizeWav(std::string, std::optional<std::string>,
                                                                        float) override {
            return answer(wav);
        }
        static platform::Task<platform::Status> ok() { co_return platform::Status{}; }
        static platform::Task<platform::Result<platform::Bytes>> answer(platform::Bytes w) { co_return w; }
        platform::Bytes wav;
    };
    platform::Bytes wav_;
};

}  // namespace parlowen::kokorotest
