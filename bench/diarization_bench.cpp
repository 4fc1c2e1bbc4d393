// Speaker look-up: nearestSpeaker over 200 speakers of 256 values against a
// bare loop of the same dot products over the same vectors, in the same run.
// The unit-length embeddings take the distance's fast path, so what remains
// on top of the dot products is the two sums of squares in the same pass.
//
// Speaker assignment: SpeakerManager.assignSpeaker against a database of the
// same 200 speakers (the query matches one of them closely, so every call also
// refines that speaker and its history of up to 50 samples, and hands back a
// copy), against nearestSpeaker over the same speakers alone. The database
// runs on a manual executor, so the strand hop is part of the measured cost.
// It keeps its speakers' sums of squares (the one it refines made afresh on
// every call), so its own search computes only the dot products.

#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <vector>

#include "Auralith/diarization/EmbeddingMath.h"
#include "Auralith/diarization/SpeakerManager.h"
#include "Auralith/diarization/SpeakerUtilities.h"
#include "bench/BenchMain.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

using auralith::Speaker;

std::vector<float> randomEmbedding(std::mt19937& rng) {
    std::normal_distribution<float> d;
    std::vector<float> v(256);
    for (auto& x : v) x = d(rng);
    return v;
}

struct Database {
    std::vector<Speaker> speakers;
    std::vector<float> query;

    Database() {
        std::mt19937 rng(7);
        for (int i = 0; i < 200; ++i) speakers.emplace_back(std::to_string(i), std::nullopt, randomEmbedding(rng), 5.0f);
        query = Speaker("q", std::nullopt, randomEmbedding(rng)).currentEmbedding;
    }
};

const Database& database() {
    static const Database db;
    return db;
}

void BM_NearestSpeaker(benchmark::State& state) {
    const auto& db = database();
    for (auto _ : state) {
        const auto best = auralith::SpeakerUtilities::nearestSpeaker(db.query, db.speakers);
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_NearestSpeaker)->UseRealTime();

void BM_BareDotProducts(benchmark::State& state) {
    const auto& db = database();
    for (auto _ : state) {
        float best = std::numeric_limits<float>::infinity();
        const Speaker* chosen = nullptr;
        for (const auto& speaker : db.speakers) {
            const float* a = db.query.data();
            const float* b = speaker.currentEmbedding.data();
            float dot = 0;
            for (std::size_t i = 0; i < 256; ++i) dot += a[i] * b[i];
            const float distance = 1 - dot;
            if (distance < best) {
                best = distance;
                chosen = &speaker;
            }
        }
        benchmark::DoNotOptimize(chosen);
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_BareDotProducts)->UseRealTime();

// Close to speaker 17, well inside the embedding threshold.
std::vector<float> closeToOneSpeaker(const Database& db) {
    std::vector<float> q = db.speakers[17].currentEmbedding;
    for (std::size_t i = 0; i < q.size(); i += 16) q[i] += 0.01f;
    return q;
}

void BM_AssignSpeaker(benchmark::State& state) {
    const auto& db = database();
    platform::ManualExecutor executor;
    auralith::SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f, executor);
    platform::spawn(executor, manager.initializeKnownSpeakers(db.speakers, auralith::SpeakerInitializationMode::skip,
                                                              true));
    executor.runUntilIdle();
    const auto query = closeToOneSpeaker(db);
    for (auto _ : state) {
        auto handle = platform::spawn(executor, manager.assignSpeaker(query, 2.0f));
        executor.runUntilIdle();
        if (!handle.done() || !handle.value() || handle.value()->id() != "17") {
            state.SkipWithError("the query was not assigned to its speaker");
            break;
        }
        benchmark::DoNotOptimize(handle.value());
    }
}
BENCHMARK(BM_AssignSpeaker)->UseRealTime();

void BM_NearestSpeakerOfTheDatabase(benchmark::State& state) {
    const auto& db = database();
    const auto query = auralith::l2Normalize(closeToOneSpeaker(db));
    for (auto _ : state) {
        const auto best = auralith::SpeakerUtilities::nearestSpeaker(query, db.speakers);
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_NearestSpeakerOfTheDatabase)->UseRealTime();

PARLOWEN_RATIO_TARGET("BM_NearestSpeaker/real_time", "BM_BareDotProducts/real_time", 1.3);
PARLOWEN_RATIO_TARGET("BM_AssignSpeaker/real_time", "BM_NearestSpeakerOfTheDatabase/real_time", 1.5);

}  // namespace
