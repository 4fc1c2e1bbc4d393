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
//
// And what keeping the decoder between dictations buys and costs. A
// dictation after a pause: the time from the end of its audio to its final
// words for one 5 s and one 60 s after the last dictation, and for the
// first after a start (after the start-up's warm-up); the recogniser's idle
// time runs on a clock the benchmark moves, so the pauses cost no wall time,
// while the recognition is real PocketSphinx on real speech. A pause of a
// minute must cost nothing: /60 within 5 times /5 (a reload and the second
// pass a fresh decoder asks for cost a hundred times more). And the resident
// memory ("*_mib" counters) with no decoder, after the warm-up, after ten
// dictations, and after the half hour without a task that lets the decoder
// go; no target.

#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "bench/BenchMain.h"
#include "bench/ProcessMemory.h"
#include "platform/runtime/ManualExecutor.h"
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

// All of `samples` into `request` at once, in blocks of 1024 frames.
void appendAtOnce(platform::SpeechAudioRequest& request, const std::vector<std::int16_t>& samples, int rate) {
    platform::PcmBuffer buffer(platform::PcmFormat::float32(rate, 1), 1024);
    for (std::size_t at = 0; at < samples.size(); at += 1024) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1024, samples.size() - at));
        for (std::uint32_t i = 0; i < n; ++i) buffer.setSample(0, i, samples[at + i] / 32768.0f);
        buffer.setFrameLength(n);
        request.append(buffer);
    }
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
        appendAtOnce(*request, samples, rate);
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

// The desktop's English model and a sentence said without a pause (about
// three seconds) by the system voice; none, the benchmark skipped, without the model.
struct SpokenSentence {
    platform::PocketSphinxModel model;
    std::vector<std::int16_t> samples;
    int rate = 0;
};
std::optional<SpokenSentence> modelAndSentence(benchmark::State& state) {
    auto model = platform::PocketSphinxModel::forLocale("en_US.UTF-8");
    if (!model) {
        state.SkipWithError("pocketsphinx-en-us is not installed");
        return std::nullopt;
    }
    SpokenSentence out{*model, {}, 0};
    out.samples = synthesize("this is a test of the dictation system", out.rate);
    return out;
}

void BM_FinalWordsAfterTheSpeakerStops(benchmark::State& state) {
    auto spoken = modelAndSentence(state);
    if (!spoken) return;
    const auto& [model, sentence, rate] = *spoken;
    platform::PocketSphinxRecognizer recognizer(model, {.endpointSilence = 0});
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

bool briefRun() { return std::getenv("PARLOWEN_BENCH_BRIEF") != nullptr; }

// One task on `samples`, fed at once or at the pace they are spoken, then the
// end of its audio: the seconds from there to the final words; none when it
// failed or did not end.
std::optional<double> dictateInto(platform::PocketSphinxRecognizer& recognizer, const std::vector<std::int16_t>& samples,
                                  int rate, bool realTime) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false, failed = false;
    auto request = recognizer.makeRequest({.shouldReportPartialResults = true});
    recognizer.recognitionTask(request, [&](const auto& result, const auto& error) {
        if ((result && result->isFinal) || error) {
            std::lock_guard lock(mutex);
            finished = true;
            failed = error.has_value();
            done.notify_all();
        }
    });
    if (realTime) {
        speakInRealTime(*request, samples, rate);
    } else {
        appendAtOnce(*request, samples, rate);
    }
    const auto ended = std::chrono::steady_clock::now();
    request->endAudio();
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, 120s, [&] { return finished; }) || failed) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
}

// The start-up's warm-up: a task cancelled before any audio, which loads the decoder.
bool warmUp(platform::PocketSphinxRecognizer& recognizer) {
    std::promise<void> ended;
    recognizer.recognitionTask(recognizer.makeRequest({}), [&](const auto& result, const auto& error) {
        if ((result && result->isFinal) || error) ended.set_value();
    })->cancel();
    return ended.get_future().wait_for(120s) == std::future_status::ready && recognizer.holdsModel();
}

double residentMiB() { return static_cast<double>(bench::statusKilobytes("VmRSS:")) / 1024.0; }

void BM_DictationAfterAPause(benchmark::State& state) {
    auto spoken = modelAndSentence(state);
    if (!spoken) return;
    const auto& [model, sentence, rate] = *spoken;
    const auto pause = std::chrono::seconds(state.range(0));
    platform::ManualExecutor clock;
    // As the application makes it: the default options, idle time on its clock.
    std::optional<platform::PocketSphinxRecognizer> recognizer;
    for (auto _ : state) {
        // 0: the first dictation after a start; else one `pause` after the last.
        if (pause.count() == 0 || !recognizer) {
            recognizer.reset();
            recognizer.emplace(model, platform::PocketSphinxRecognizer::Options{}, clock);
            if (!warmUp(*recognizer)) {
                state.SkipWithError("the warm-up did not load the decoder");
                return;
            }
        }
        if (pause.count() > 0) {
            if (!dictateInto(*recognizer, sentence, rate, false)) {
                state.SkipWithError("no final result");
                return;
            }
            clock.advance(pause);
        }
        const auto waited = dictateInto(*recognizer, sentence, rate, true);
        if (!waited) {
            state.SkipWithError("no final result");
            return;
        }
        state.SetIterationTime(*waited);
    }
}
BENCHMARK(BM_DictationAfterAPause)
    ->Arg(0)
    ->Arg(5)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(briefRun() ? 1 : 3);

void BM_RecogniserMemoryAtRest(benchmark::State& state) {
    auto spoken = modelAndSentence(state);
    if (!spoken) return;
    const auto& [model, sentence, rate] = *spoken;
    platform::ManualExecutor clock;
    for (auto _ : state) {
        platform::PocketSphinxRecognizer recognizer(model, platform::PocketSphinxRecognizer::Options{}, clock);
        state.counters["no_decoder_mib"] = residentMiB();
        if (!warmUp(recognizer)) {
            state.SkipWithError("the warm-up did not load the decoder");
            return;
        }
        state.counters["after_start_mib"] = residentMiB();
        for (int i = 0; i < 10; ++i) {
            if (!dictateInto(recognizer, sentence, rate, false)) {
                state.SkipWithError("no final result");
                return;
            }
            clock.advance(60s);
        }
        state.counters["after_ten_dictations_mib"] = residentMiB();
        state.counters["decoder_kept"] = recognizer.holdsModel() ? 1 : 0;
        clock.advance(30min);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (recognizer.holdsModel() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        if (recognizer.holdsModel()) {
            state.SkipWithError("the decoder was kept after half an hour without a task");
            return;
        }
        state.counters["after_half_an_hour_idle_mib"] = residentMiB();
    }
}
BENCHMARK(BM_RecogniserMemoryAtRest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DecodeWithAGrammar(benchmark::State& state) { decode(state, true); }
BENCHMARK(BM_DecodeWithAGrammar)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_DecodeWithTheGeneralModel(benchmark::State& state) { decode(state, false); }
BENCHMARK(BM_DecodeWithTheGeneralModel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

// A dictation a minute after the last is as quick as one five seconds after it.
PARLOWEN_RATIO_TARGET("BM_DictationAfterAPause/60/iterations:3/manual_time",
                      "BM_DictationAfterAPause/5/iterations:3/manual_time", 5.0);
// A second of speech decoded in under a second: dictation keeps up.
PARLOWEN_BUDGET("BM_DecodeWithTheGeneralModel/iterations:1/manual_time", 1.0);
