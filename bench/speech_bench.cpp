// The system recogniser's decode time per second of audio, on espeak-ng
// speech fed faster than real time: with a small grammar (as the tests use)
// and with the general language model, which dictation uses. Reported as the
// benchmarks' manual time (seconds of decoding per second of audio) and as
// the counter "decode_over_audio"; the general model's must stay below 1, or
// the recogniser falls behind a speaker.
//
// And what a dictation waits for once the speaker stops: a sentence fed at
// the pace it is spoken into the general model, then the end of the audio;
// the counter "final_ms" is the time from there to the final words, for the
// first words into a new decoder (whose running normalisation does not yet
// fit the voice, so the utterance gets a second pass) and for the same voice
// again. No target.

#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "bench/BenchMain.h"
#include "platform/speech/PocketSphinxRecognizer.h"

namespace {

using namespace std::chrono_literals;

int collect(short* wav, int count, espeak_EVENT* events) {
    if (wav && count > 0) {
        auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
        out->insert(out->end(), wav, wav + count);
    }
    return 0;
}

// `text` spoken by espeak-ng at its own rate (returned in `rate`).
std::vector<std::int16_t> synthesize(const std::string& text, int& rate) {
    static const int r = [] {
        const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        espeak_SetSynthCallback(collect);
        espeak_SetVoiceByName("en-us");
        return r;
    }();
    std::vector<std::int16_t> out;
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &out);
    espeak_Synchronize();
    rate = r;
    return out;
}

// About eleven seconds of speech at espeak-ng's rate.
const std::vector<std::int16_t>& speech(int& rate) {
    static int r = 0;
    static const std::vector<std::int16_t> samples =
        synthesize("hello world. good morning. open door. second sentence. hello world. good morning. open door.", r);
    rate = r;
    return samples;
}

void decode(benchmark::State& state, bool grammar) {
    auto model = platform::PocketSphinxModel::forLocale("en_US.UTF-8");
    if (!model) {
        state.SkipWithError("pocketsphinx-en-us is not installed");
        return;
    }
    const auto gram = std::filesystem::temp_directory_path() / "parlowen-speech-bench.gram";
    if (grammar) {
        std::ofstream(gram) << "#JSGF V1.0;\ngrammar words;\npublic <utterance> = <word>+;\n"
                               "<word> = hello | world | second | sentence | open | door | good | morning;\n";
        model->grammar = gram;
    }
    int rate = 0;
    const auto& samples = speech(rate);
    const double audioSeconds = static_cast<double>(samples.size()) / rate;
    // One decoder for every iteration, as in the application.
    platform::PocketSphinxRecognizer recognizer(*model, {.endpointSilence = 0, .requestBufferSeconds = 30});
    double decodeSeconds = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        auto request = recognizer.makeRequest({.shouldReportPartialResults = false});
        const auto start = std::chrono::steady_clock::now();
        recognizer.recognitionTask(request, [&](const auto& result, const auto& error) {
            if ((result && result->isFinal) || error) {
                std::lock_guard lock(mutex);
                finished = true;
                done.notify_all();
            }
        });
        platform::PcmBuffer buffer(platform::PcmFormat::float32(rate, 1), 1024);
        for (std::size_t at = 0; at < samples.size(); at += 1024) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1024, samples.size() - at));
            for (std::uint32_t i = 0; i < n; ++i) buffer.setSample(0, i, samples[at + i] / 32768.0f);
            buffer.setFrameLength(n);
            request->append(buffer);
        }
        request->endAudio();
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, 120s, [&] { return finished; })) {
            state.SkipWithError("no final result");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds / audioSeconds);
        decodeSeconds += seconds;
    }
    if (state.iterations() > 0)
        state.counters["decode_over_audio"] = decodeSeconds / static_cast<double>(state.iterations()) / audioSeconds;
    std::filesystem::remove(gram);
}

// One sentence at the pace it is spoken, in buffers of 1024 frames.
void speakInRealTime(platform::SpeechAudioRequest& request, const std::vector<std::int16_t>& samples, int rate) {
    platform::PcmBuffer buffer(platform::PcmFormat::float32(rate, 1), 1024);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < samples.size(); at += 1024) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1024, samples.size() - at));
        for (std::uint32_t i = 0; i < n; ++i) buffer.setSample(0, i, samples[at + i] / 32768.0f);
        buffer.setFrameLength(n);
        request.append(buffer);
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
            static_cast<double>(n) / rate));
        std::this_thread::sleep_until(next);
    }
}

void BM_FinalWordsAfterTheSpeakerStops(benchmark::State& state) {
    auto model = platform::PocketSphinxModel::forLocale("en_US.UTF-8");
    if (!model) {
        state.SkipWithError("pocketsphinx-en-us is not installed");
        return;
    }
    int rate = 0;
    // One sentence without a pause, about three seconds.
    const std::vector<std::int16_t> sentence = synthesize("this is a test of the dictation system", rate);
    platform::PocketSphinxRecognizer recognizer(*model, {.endpointSilence = 0});
    const bool first = state.range(0) == 0;
    // The decoder loads with the first task: a silent one, which leaves its normalisation alone.
    {
        std::promise<void> loaded;
        auto request = recognizer.makeRequest({});
        recognizer.recognitionTask(request, [&](const auto& result, const auto& error) {
            if ((result && result->isFinal) || error) loaded.set_value();
        });
        platform::PcmBuffer silence(platform::PcmFormat::float32(rate, 1), 1024);
        silence.setFrameLength(1024);
        request->append(silence);
        request->endAudio();
        loaded.get_future().wait();
    }
    double finalSeconds = 0;
    for (auto _ : state) {
        const int utterances = first ? 1 : 2;
        for (int u = 0; u < utterances; ++u) {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            auto request = recognizer.makeRequest({.shouldReportPartialResults = true});
            recognizer.recognitionTask(request, [&](const auto& result, const auto& error) {
                if ((result && result->isFinal) || error) {
                    std::lock_guard lock(mutex);
                    finished = true;
                    done.notify_all();
                }
            });
            speakInRealTime(*request, sentence, rate);
            const auto ended = std::chrono::steady_clock::now();
            request->endAudio();
            std::unique_lock lock(mutex);
            if (!done.wait_for(lock, 120s, [&] { return finished; })) {
                state.SkipWithError("no final result");
                return;
            }
            if (u == utterances - 1)
                finalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
        }
    }
    if (state.iterations() > 0) state.counters["final_ms"] = finalSeconds * 1000 / static_cast<double>(state.iterations());
}
// 0: the first words into a new decoder; 1: the same voice again.
BENCHMARK(BM_FinalWordsAfterTheSpeakerStops)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DecodeWithAGrammar(benchmark::State& state) { decode(state, true); }
BENCHMARK(BM_DecodeWithAGrammar)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_DecodeWithTheGeneralModel(benchmark::State& state) { decode(state, false); }
BENCHMARK(BM_DecodeWithTheGeneralModel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

// A second of speech decoded in under a second: dictation keeps up.
PARLOWEN_BUDGET("BM_DecodeWithTheGeneralModel/iterations:1/manual_time", 1.0);
