// The cloud voices' streamed playback. Ten sentences of one second of audio
// each come from a loopback server at ten times real time: the OpenAI voice
// playing them into the output double against a plain HttpClient::stream
// read of the same answers, and cutting a body into 100 ms buffers against a
// bare int16 copy of the same bytes. The voice must never hold more than
// three sentences of audio.

#include <benchmark/benchmark.h>

#include <cstring>
#include <numbers>

#include "Parlowen/readaloud/OpenAITTSEngine.h"
#include "bench/BenchMain.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/keychain/SecretStore.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/audio/testing/FakeAudioHardware.h"
#include "platform/audio/testing/FakeAudioOutput.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSentences = 10;
constexpr std::size_t kSentenceBytes = 48000;  // one second at 24 kHz
constexpr std::size_t kChunkBytes = 4800;      // 100 ms ...
constexpr auto kChunkDelay = 10ms;             // ... every 10 ms: ten times real time

// Builds one sentence of 16-bit PCM: 24,000 samples of a 440 Hz sine with peak 8000. Each sample
// is copied in as two bytes in host byte order, so kSentenceBytes / 2 samples fill exactly
// kSentenceBytes.
std::string sentenceAudio() {
    std::string out(kSentenceBytes, '\0');
    for (std::size_t i = 0; i < kSentenceBytes / 2; ++i) {
        auto v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 24000));
        std::memcpy(&out[2 * i], &v, 2);
    }
    return out;
}

// Every POST to the speech path gets the same answer: one sentence cut into ten 4,800-byte chunks
// (48000 / 4800), with kChunkDelay between them, so one second of audio streams in about 100 ms.
struct Server {
    testsupport::LoopbackServer http;
    Server() {
        testsupport::LoopbackReply reply;
        const std::string audio = sentenceAudio();
        for (std::size_t at = 0; at < audio.size(); at += kChunkBytes) reply.chunks.push_back(audio.substr(at, kChunkBytes));
        reply.chunkDelay = kChunkDelay;
        http.route("POST", "/v1/audio/speech", reply);
    }
};

// The function-local static starts the loopback server on first use and shares it between both
// streamed benchmarks, so they read identical answers.
Server& server() {
    static Server s;
    return s;
}

// Ten sentences, each ending in ". ", to match the ten reads that readTen makes.
std::string tenSentences() {
    std::string text;
    for (int i = 0; i < kSentences; ++i) text += "Sentence number " + std::to_string(i + 1) + ". ";
    return text;
}

// Streams one answer and counts its body bytes. It returns 0 if the stream cannot be opened, and
// the loop ends when next() fails or yields no further chunk.
platform::Task<std::size_t> readOne(platform::HttpClient* http, std::string url) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = platform::toBytes(R"({"input":"x"})");
    auto stream = co_await http->stream(std::move(request));
    std::size_t bytes = 0;
    if (!stream) co_return 0;
    for (;;) {
        auto chunk = co_await stream->body.next();
        if (!chunk || !*chunk) break;
        bytes += (*chunk)->size();
    }
    co_return bytes;
}

// Each read is awaited before the next starts, so requests never overlap. The expected total is 10
// × 48000 = 480000 bytes.
platform::Task<std::size_t> readTen(platform::HttpClient* http, std::string url) {
    std::size_t bytes = 0;
    for (int i = 0; i < kSentences; ++i) bytes += co_await readOne(http, url);
    co_return bytes;
}

void BM_PlainStreamRead(benchmark::State& state) {
    platform::ManualExecutor main;
    platform::CurlHttpClient http;
    const std::string url = server().http.url("/v1/audio/speech");
    for (auto _ : state) {
        auto h = platform::spawn(main, readTen(&http, url));
        // Fails on a 30 s timeout or on any missing byte, so a truncated read can never look fast.
        if (!main.runUntil([&] { return h.done(); }, 30000ms) || h.value() != kSentences * kSentenceBytes) {
            state.SkipWithError("the plain read did not get every answer");
            return;
        }
    }
    // Counts the same 480000 bytes per iteration as the voice benchmark, so the ratio target
    // compares equal work.
    state.SetBytesProcessed(state.iterations() * kSentences * std::int64_t(kSentenceBytes));
}
BENCHMARK(BM_PlainStreamRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenAIVoiceStream(benchmark::State& state) {
    platform::ManualExecutor main;
    platform::CurlHttpClient http;
    platform::FakeSecretStore secrets;
    parlowen::KeychainStore keychain(secrets, main);
    (void)keychain.write(parlowen::KeychainStore::Key::openAI, "sk-bench");
    platform::FakeAudioOutput output;
    platform::FakeAudioHardware hardware;
    platform::FakeUserDefaults defaults;
    parlowen::OpenAITTSEngine engine({main, http, keychain, output, hardware, defaults}, server().http.baseUrl());
    const std::string text = tenSentences();
    // Peak of heldAudioBytes over every poll of every iteration. It is checked against three
    // sentences (144000 bytes) only after timing ends.
    std::size_t mostHeld = 0;
    for (auto _ : state) {
        engine.speak(text, "nova", 0.5f);
        // The output double plays every buffer as soon as it is scheduled.
        const bool done = main.runUntil(
            [&] {
                // Sampled once per poll of runUntil, so the peak is only as fine-grained as the
                // polling.
                mostHeld = std::max(mostHeld, engine.heldAudioBytes());
                // Marks every scheduled buffer as played on each poll, so playback by the double
                // never holds the reading back.
                if (engine.audioEngineRunning()) output.lastStream()->finishAll();
                return engine.state() == parlowen::SpeechSynthesisState::finished();
            },
            30000ms);
        if (!done) {
            state.SkipWithError("the reading did not finish");
            return;
        }
    }
    state.counters["most_held_bytes"] = double(mostHeld);
    // Failing here, after the loop, still leaves most_held_bytes in the report.
    if (mostHeld > 3 * kSentenceBytes) state.SkipWithError("more than three sentences of audio were held");
    state.SetBytesProcessed(state.iterations() * kSentences * std::int64_t(kSentenceBytes));
}
BENCHMARK(BM_OpenAIVoiceStream)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// At least 80 % of the plain read's throughput.
PARLOWEN_RATIO_TARGET("BM_OpenAIVoiceStream/iterations:3/real_time", "BM_PlainStreamRead/iterations:3/real_time",
                      1.0 / 0.8);

// One second of audio in chunks of the size libcurl hands over (16 KiB),
// which do not line up with the 4,800-byte blocks: some blocks span two.
constexpr std::size_t kNetworkChunk = 16384;

void BM_BareInt16Copy(benchmark::State& state) {
    const std::string audio = sentenceAudio();
    // The lower bound for cutting: the same 48000 bytes copied into int16 samples in ten
    // 4,800-byte blocks, block at byte `at` landing at sample at / 2.
    std::vector<std::int16_t> out(kSentenceBytes / 2);
    for (auto _ : state) {
        for (std::size_t at = 0; at < kSentenceBytes; at += kChunkBytes)
            std::memcpy(out.data() + at / 2, audio.data() + at, kChunkBytes);
        // Both calls keep the copies from being removed as dead stores.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Items are blocks, ten per sentence, counted the same way as in BM_CutIntoBuffers, so the 2.0
    // target compares cost per block.
    state.SetItemsProcessed(state.iterations() * std::int64_t(kSentenceBytes / kChunkBytes));
}
BENCHMARK(BM_BareInt16Copy);

// Each iteration appends 48000 bytes in 16 KiB pieces (16384, 16384, 15232), then finish() flushes
// whatever partial block is left. The callback adds up the frames it receives.
void BM_CutIntoBuffers(benchmark::State& state) {
    const std::string audio = sentenceAudio();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(audio.data());
    std::size_t frames = 0;
    parlowen::PcmBlockCutter cutter(parlowen::CloudVoiceEngine::kBlockBytes,
                                    [&frames](platform::PcmBuffer&& b) {
                                        frames += b.frameLength();
                                        benchmark::DoNotOptimize(b.data());
                                    });
    for (auto _ : state) {
        for (std::size_t at = 0; at < kSentenceBytes; at += kNetworkChunk)
            cutter.append(bytes + at, std::min(kNetworkChunk, kSentenceBytes - at));
        cutter.finish();
    }
    // Each iteration must deliver 24000 frames. Samples lost at a piece boundary or at finish()
    // would show up here.
    if (frames != state.iterations() * kSentenceBytes / 2) state.SkipWithError("frames went missing");
    state.SetItemsProcessed(state.iterations() * std::int64_t(kSentenceBytes / kChunkBytes));
}
BENCHMARK(BM_CutIntoBuffers);

// Cutting may take at most twice the time of the bare copy.
PARLOWEN_RATIO_TARGET("BM_CutIntoBuffers", "BM_BareInt16Copy", 2.0);

}  // namespace
