// Dictation's word error rate on real read speech: the five LibriVox
// recordings of Debian's pocketsphinx-testdata (71 words), each dictated
// through the system recogniser engine as a session does (start, the
// microphone's buffers, finish), with every recogniser that is installed:
// PocketSphinx with the project's settings, and the on-device Parakeet model
// when the user's model folder holds it. The counter "wer_percent" is the
// figure (substituted, deleted and inserted words over the reference's
// words); the time is the dictations' own. Audio is fed at twice the pace it
// was spoken. No target: the figure is reported.

#include <benchmark/benchmark.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/foundation/Language.h"
#include "Auralith/foundation/PublishedModelPins.h"
#include "Parlowen/dictation/AppleSpeechEngine.h"
#include "Parlowen/dictation/OnDeviceSpeechModel.h"
#include "Parlowen/dictation/ParakeetSpeechRecognizer.h"
#include "bench/BenchMain.h"
#include "bench/RunTask.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speech/PocketSphinxRecognizer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kRecordings = "/usr/share/pocketsphinx/test/data/librivox";

// Lower case, letters, digits and apostrophes; everything else separates words.
std::vector<std::string> words(const std::string& text) {
    std::string clean;
    for (char c : text)
        clean += std::isalnum(static_cast<unsigned char>(c)) || c == '\'' ? static_cast<char>(std::tolower(c)) : ' ';
    std::istringstream in(clean);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

struct Recording {
    std::string id;
    std::vector<float> samples;  // 16 kHz mono
    std::vector<std::string> reference;
};

// "<s> words </s> (id)" lines with their audio; empty when the package is missing.
std::vector<Recording> recordings() {
    std::vector<Recording> out;
    std::ifstream in(kRecordings / "transcription");
    for (std::string line; std::getline(in, line);) {
        const auto open = line.rfind('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        Recording r;
        r.id = line.substr(open + 1, close - open - 1);
        std::string text = line.substr(0, open);
        for (const char* marker : {"<s>", "</s>"})
            if (auto at = text.find(marker); at != std::string::npos) text.erase(at, std::string(marker).size());
        r.reference = words(text);
        auto samples = auralith::AudioConverter().resampleAudioFile(kRecordings / (r.id + ".wav"));
        if (!samples) continue;
        r.samples = std::move(*samples);
        out.push_back(std::move(r));
    }
    return out;
}

// One dictation of `samples`: what the engine gives at finish.
platform::Result<std::string> dictate(parlowen::AppleSpeechEngine& engine, platform::Executor& main,
                                      const std::vector<float>& samples) {
    if (auto started = bench::run(main, engine.start()); !started) return platform::fail(started.error());
    constexpr std::uint32_t kFrames = 1024;
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), kFrames);
    const auto began = Clock::now();
    for (std::size_t at = 0; at < samples.size(); at += kFrames) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kFrames, samples.size() - at));
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.floatChannel(0));
        buffer.setFrameLength(n);
        engine.append(buffer);
        // Twice the pace it was spoken at.
        std::this_thread::sleep_until(began + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>((at + n) / 32000.0)));
    }
    return bench::run(main, engine.finish());
}

void wordErrorRate(benchmark::State& state, std::shared_ptr<platform::SpeechRecognizer> recognizer) {
    static const auto all = recordings();
    if (all.empty()) return state.SkipWithError("pocketsphinx-testdata is not installed");
    platform::WorkerPool pool(2);
    parlowen::AppleSpeechEngine engine(std::move(recognizer), pool);
    std::size_t errors = 0, total = 0;
    for (auto _ : state) {
        errors = total = 0;
        double seconds = 0;
        for (const auto& r : all) {
            const auto start = Clock::now();
            auto text = dictate(engine, pool, r.samples);
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            if (!text) return state.SkipWithError(text.error().description.c_str());
            const auto heard = words(*text);
            errors += auralith::StringUtils::levenshteinDistance(std::span<const std::string>(heard),
                                                                 std::span<const std::string>(r.reference));
            total += r.reference.size();
        }
        state.SetIterationTime(seconds);
    }
    state.counters["words"] = static_cast<double>(total);
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["wer_percent"] = total ? 100.0 * static_cast<double>(errors) / static_cast<double>(total) : 0;
}

void BM_DictationWordErrorRatePocketSphinx(benchmark::State& state) {
    auto model = platform::PocketSphinxModel::forLocale("en-US");
    if (!model) return state.SkipWithError("pocketsphinx-en-us is not installed");
    // The project's settings; the request holds all a session says.
    platform::PocketSphinxRecognizer::Options options;
    options.requestBufferSeconds = 30;
    wordErrorRate(state, std::make_shared<platform::PocketSphinxRecognizer>(*model, options));
}
BENCHMARK(BM_DictationWordErrorRatePocketSphinx)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The English model in the user's model folder (the environment's), as
// dictation finds and loads it.
struct InstalledParakeet {
    platform::CurlHttpClient http;
    platform::WorkerPool workers{1};
    platform::Environment environment = platform::Environment::fromProcess();
    auralith::PublishedModelService service{http, workers, environment};
    parlowen::OnDeviceSpeechModel model{
        service,
        *auralith::publishedModelForDownload(environment, *parlowen::OnDeviceSpeechModel::modelIdFor("en-US")),
        workers, workers};
};

// The first dictation includes the model's loading.
void BM_DictationWordErrorRateParakeet(benchmark::State& state) {
    InstalledParakeet installed;
    parlowen::ParakeetSpeechRecognizer::Options options;
    options.releaseModelAfterIdle = std::nullopt;
    options.requestBufferSeconds = 30;
    wordErrorRate(state, std::make_shared<parlowen::ParakeetSpeechRecognizer>(
                             "en-US", [&installed] { return installed.model.load(); }, options));
}

// Only where the model is present: a machine without it (CI) has no figure to report.
const bool parakeetRegistered = [] {
    if (!InstalledParakeet().model.isReady()) return false;
    benchmark::RegisterBenchmark("BM_DictationWordErrorRateParakeet", BM_DictationWordErrorRateParakeet)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
