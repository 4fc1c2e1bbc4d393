// The Qwen3 recogniser's hot paths:
//  - the Whisper-style log-mel of 30 s (3,000 frames) within a budget, and
//    within 1e-4 of a real FFT per frame with the same filterbank product
//    (the largest difference reported as a manual time against 1e-4 s);
//  - the decode loop per generated token on a zero-cost decoder (row
//    widening, two rotary rows, arg-max over 151,936 scores, mask growth)
//    against the bare stateful prediction: at most 1.5x;
//  - the resident growth after the embedding table opens its (sparse)
//    311 MB file and reads 1,000 rows: at most 1.2x the bytes of the pages
//    those rows lie on (both reported as manual times, seconds per GB).

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "Auralith/asr/qwen3/Qwen3AsrManager.h"
#include "Auralith/asr/qwen3/testing/Qwen3Models.h"
#include "Auralith/asr/whispermel/WhisperMelSpectrogram.h"
#include "Auralith/foundation/SystemInfo.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/accel/Blas.h"
#include "platform/accel/Fft.h"
#include "platform/ml/Model.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using auralith::WhisperMelSpectrogram;
using Clock = std::chrono::steady_clock;

// When this variable is set in the environment, the decode benchmark runs one iteration instead of
// 20.
const bool kBrief = std::getenv("PARLOWEN_BENCH_BRIEF") != nullptr;

// ---- Mel

// Voice-like: a gliding pitch with decaying harmonics over a little noise.
std::vector<float> thirtySeconds() {
    // A fixed seed makes the noise, and so the samples, the same in every run.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    // Thirty seconds at 16 kHz is 480,000 samples.
    std::vector<float> samples(30 * 16000);
    double phase = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        // The pitch glides between 100 and 180 Hz. Accumulating phase, rather than computing
        // sin(f·t), keeps the waveform continuous while the frequency changes.
        phase += 2 * 3.14159265358979 * (140 + 40 * std::sin(t * 1.3)) / 16000;
        double v = 0;
        // Twenty harmonics, each with amplitude 0.3/h, so the tenth is a tenth as loud as the
        // first.
        for (int h = 1; h <= 20; ++h) v += std::sin(h * phase) * 0.3 / h;
        // An envelope between 0.2 and 1.0 varies the loudness before the noise is added.
        samples[i] = static_cast<float>(v * (0.6 + 0.4 * std::sin(t * 4.0))) + noise(rng);
    }
    return samples;
}

// A real FFT per frame, then the filterbank as one product over all frames.
class FftMel {
public:
    // Frames are 400 samples with a hop of 160, giving 400/2+1 = 201 frequency bins. The FFT is
    // made once and reused for every compute call.
    FftMel()
        : fft_(*platform::accel::RealFft::make(400)),
          window_(WhisperMelSpectrogram::hannWindow(400)) {
        // The 128 filter rows of 201 weights each are flattened row-major into one 128×201 matrix
        // for the product in compute.
        for (const auto& row : WhisperMelSpectrogram::melFilterbank(400, 128, 16000, 0, 8000))
            bank_.insert(bank_.end(), row.begin(), row.end());
    }

    std::vector<std::vector<float>> compute(std::span<const float> samples) {
        // 480,000 samples give 3,000 frames. Any remainder shorter than a hop starts no frame of
        // its own.
        const std::size_t frames = samples.size() / 160;
        power_.resize(frames * 201);
        std::vector<float> frame(400);
        std::vector<std::complex<float>> spectrum(201);
        for (std::size_t t = 0; t < frames; ++t) {
            for (std::size_t n = 0; n < 400; ++n) {
                const std::size_t i = t * 160 + n;
                // Late frames reach up to 240 samples past the end. Those positions are
                // zero-filled instead of read.
                frame[n] = i < samples.size() ? samples[i] * window_[n] : 0.0f;
            }
            fft_.forward(frame, spectrum);
            // The power spectrum is |X|², stored as one frames×201 row-major matrix.
            for (std::size_t k = 0; k < 201; ++k) power_[t * 201 + k] = std::norm(spectrum[k]);
        }
        mel_.resize(frames * 128);
        // One product computes mel(frames×128) = power(frames×201) · bankᵀ, in place of a
        // filterbank sum per frame.
        platform::accel::gemm(platform::accel::Transpose::no, platform::accel::Transpose::yes, frames, 128, 201, 1.0f,
                              power_.data(), 201, bank_.data(), 201, 0.0f, mel_.data(), 128);
        std::vector<std::vector<float>> out(128, std::vector<float>(frames));
        float loudest = -1e30f;
        for (std::size_t t = 0; t < frames; ++t)
            for (std::size_t m = 0; m < 128; ++m) {
                // Flooring at 1e-10 keeps log10 finite, at −10 or more, for silent bins.
                const float v = std::log10(std::max(mel_[t * 128 + m], 1e-10f));
                out[m][t] = v;
                loudest = std::max(loudest, v);
            }
        for (auto& row : out)
            for (float& v : row) v = (std::max(v, loudest - 8) + 4) / 4;
        return out;
    }

private:
    platform::accel::RealFft fft_;
    std::vector<float> window_;
    std::vector<float> bank_;
    std::vector<float> power_;
    std::vector<float> mel_;
};

// The largest difference between the two, measured once.
float melDifference() {
    // A static lambda computes the comparison on the first call only, so several benchmarks can
    // share it.
    static const float worst = [] {
        const auto samples = thirtySeconds();
        WhisperMelSpectrogram mel;
        FftMel reference;
        const auto a = mel.compute(samples);
        const auto b = reference.compute(samples);
        float w = 0;
        for (std::size_t m = 0; m < a.size(); ++m)
            for (std::size_t t = 0; t < a[m].size(); ++t) w = std::max(w, std::abs(a[m][t] - b[m][t]));
        return w;
    }();
    return worst;
}

void BM_WhisperMelThirtySeconds(benchmark::State& state) {
    const auto samples = thirtySeconds();
    WhisperMelSpectrogram mel;
    for (auto _ : state) benchmark::DoNotOptimize(mel.compute(samples));
}
BENCHMARK(BM_WhisperMelThirtySeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FftMelThirtySeconds(benchmark::State& state) {
    const auto samples = thirtySeconds();
    FftMel reference;
    for (auto _ : state) benchmark::DoNotOptimize(reference.compute(samples));
}
BENCHMARK(BM_FftMelThirtySeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

// The agreement as a ratio: the largest difference (as seconds) against 1e-4.
void BM_MelDifference(benchmark::State& state) {
    const float worst = melDifference();
    state.counters["max_difference"] = worst;
    // The difference is reported as seconds for the ratio target. A perfect match is raised to
    // 1e-9 so the reported time is never zero.
    for (auto _ : state) state.SetIterationTime(std::max(worst, 1e-9f));
}
BENCHMARK(BM_MelDifference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_MelTolerance(benchmark::State& state) {
    // The tolerance, 1e-4, is reported the same way, so the ratio target below compares difference
    // to tolerance.
    for (auto _ : state) state.SetIterationTime(1e-4);
}
BENCHMARK(BM_MelTolerance)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// ---- Decode loop

constexpr std::int32_t kWord = 1000;

// Outputs made once: every call says the same word, so decoding runs to the maximum.
class ZeroCostEngine final : public ModelEngine {
public:
    // The outputs are built once and returned as they are on every predict, so the engine does no
    // work per call.
    explicit ZeroCostEngine(FeatureMap outputs) : outputs_(std::move(outputs)) {}
    platform::Result<FeatureMap> predict(const PredictionRequest&) override { return outputs_; }

private:
    FeatureMap outputs_;
};

class ZeroCostRuntime final : public ModelRuntime {
public:
    static constexpr const char* kName = "parlowen-qwen3-bench-fake";
    std::string name() const override { return kName; }
    platform::Result<std::unique_ptr<ModelEngine>> load(const ModelBundle& bundle, const ModelConfiguration&) override {
        // The encoder bundle is recognised by file name and answers with a 13×1024 audio_features
        // array. Every other bundle answers with the logits for kWord.
        if (bundle.path.filename() == "qwen3_asr_audio_encoder_v2.mlmodelc")
            return std::unique_ptr<ModelEngine>(
                new ZeroCostEngine({{"audio_features", *MultiArray::make({13, 1024}, DataType::float32)}}));
        return std::unique_ptr<ModelEngine>(new ZeroCostEngine({{"logits", auralith::testing::qwen3LogitsFor(kWord)}}));
    }
};

// All fake files for this program go under one temporary folder.
const fs::path& folder() { return bench::tempFolder("parlowen-qwen3-bench"); }

struct Fakes {
    std::string error;
    std::shared_ptr<auralith::Qwen3AsrManager> manager;
    std::optional<Model> decoder;
    platform::ManualExecutor executor;
};

// The fake set is built once: the runtime is registered, the bundles, embeddings and vocabulary
// are written, the manager loads them, and the decoder is loaded on its own. On any failure, only
// error is set, so every user must check error before touching manager or decoder.
Fakes& fakes() {
    static const std::unique_ptr<Fakes> made = [] {
        auto f = std::make_unique<Fakes>();
        // The runtime must be registered before the bundles that name it are written and loaded.
        RuntimeRegistry::shared().add(std::make_shared<ZeroCostRuntime>());
        const fs::path set = folder() / "set";
        fs::create_directories(set);
        auto decoderDescription = auralith::testing::qwen3DecoderDescription();
        if (!writeModelBundle(set / "qwen3_asr_audio_encoder_v2.mlmodelc", auralith::testing::qwen3EncoderDescription(),
                              ZeroCostRuntime::kName) ||
            !writeModelBundle(set / "qwen3_asr_decoder_stateful.mlmodelc", decoderDescription, ZeroCostRuntime::kName) ||
            !auralith::testing::writeQwen3EmbeddingFile(set / "qwen3_asr_embeddings.bin",
                                                        auralith::testing::qwen3StandardRows()) ||
            !auralith::testing::writeQwen3Vocabulary(set / "vocab.json")) {
            f->error = "cannot write the fake set";
            return f;
        }
        f->manager = auralith::Qwen3AsrManager::create(f->executor);
        // Spawning only queues the load. runUntilIdle on the manual executor runs it to completion
        // on this thread.
        auto loading = platform::spawn(f->executor, f->manager->loadModels(set, ComputeUnits::cpuOnly));
        f->executor.runUntilIdle();
        auto decoder = Model::load(set / "qwen3_asr_decoder_stateful.mlmodelc");
        // Unless the task finished, succeeded, and the separate decoder also loaded, the fakes
        // count as failed.
        if (!loading.done() || !loading.value() || !decoder) {
            f->error = "the fake set did not load";
            return f;
        }
        f->decoder = *decoder;
        return f;
    }();
    return *made;
}

// This measures one second of silence (16,000 zero samples) capped at maxNewTokens, as wall time
// around spawn and runUntilIdle. It returns −1 if the task did not finish or returned no value.
double transcriptionSeconds(Fakes& f, int maxNewTokens) {
    const std::vector<float> second(16000, 0.0f);
    const auto start = Clock::now();
    auto handle = platform::spawn(f.executor, f.manager->transcribe(second, std::optional<std::string>(), maxNewTokens));
    f.executor.runUntilIdle();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!handle.done() || !handle.value()) return -1;
    return seconds;
}

// The manager's time per token: a run to the cache's end less a run of the prefill alone.
void BM_DecodePerToken(benchmark::State& state) {
    auto& f = fakes();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    // 512 − 28 = 484 tokens in the full run.
    const int tokens = 512 - 28;
    for (auto _ : state) {
        const double full = transcriptionSeconds(f, tokens);
        // A run capped at one token costs the same encoder and prefill as the full run, so
        // subtracting it leaves only the 483 extra tokens.
        const double prefill = transcriptionSeconds(f, 1);
        if (full < 0 || prefill < 0) return state.SkipWithError("a transcription failed");
        // For example, if the full run takes 0.50 s and the prefill run 0.02 s, each token costs
        // 0.48/483 ≈ 0.99 ms. The clamp at 0 keeps timing noise from giving a negative time.
        state.SetIterationTime(std::max(0.0, full - prefill) / (tokens - 1));
    }
}
BENCHMARK(BM_DecodePerToken)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kBrief ? 1 : 20);

void BM_BareStatefulPrediction(benchmark::State& state) {
    auto& f = fakes();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    // The state arrays are made once and passed to every prediction, as the decode loop does.
    auto stateArrays = *f.decoder->makeState();
    const DictionaryFeatureProvider inputs(
        {{"hidden_states", *MultiArray::make({1, 1, 1024}, DataType::float32)},
         {"position_cos", *MultiArray::make({1, 1, 128}, DataType::float32)},
         {"position_sin", *MultiArray::make({1, 1, 128}, DataType::float32)},
         {"attention_mask", *MultiArray::make({1, 1, 1, 300}, DataType::float32)}});
    // One untimed prediction first turns a load or shape error into a skip, rather than a timed
    // failure.
    if (auto first = f.decoder->prediction(inputs, stateArrays); !first)
        return state.SkipWithError(first.error().description.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(f.decoder->prediction(inputs, stateArrays));
}
BENCHMARK(BM_BareStatefulPrediction)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Embedding table residency

struct Residency {
    // A growth of −1 means the measurement did not happen or failed.
    long long growth = -1;
    long long pageBytes = 0;
};

// Measured in a child process, so nothing else this program did is in the figures.
Residency embeddingResidency() {
    // Computed once and shared by both residency benchmarks.
    static const Residency measured = [] {
        Residency r;
        const fs::path file = folder() / "residency" / "qwen3_asr_embeddings.bin";
        const fs::path warmUpFile = folder() / "residency" / "warm-up.bin";
        fs::create_directories(file.parent_path());
        // Two embedding files are written: the child reads the warm-up one first and measures only
        // the other. If either write fails, growth stays −1.
        if (!auralith::testing::writeQwen3EmbeddingFile(file, {}) ||
            !auralith::testing::writeQwen3EmbeddingFile(warmUpFile, {}))
            return r;
        std::vector<std::int32_t> ids;
        std::mt19937 rng(11);
        // Row ids cover 0 to 151,935, one row per score of the 151,936.
        std::uniform_int_distribution<std::int32_t> pick(0, 151935);
        std::set<long long> pages;
        const long long page = sysconf(_SC_PAGESIZE);
        for (int i = 0; i < 1000; ++i) {
            ids.push_back(pick(rng));
            // Each row spans bytes first to first+2047, and every page it touches goes into the
            // set. With 4,096-byte pages, row 1 spans 2,056 to 4,103, so it adds pages 0 and 1.
            const long long first = 8 + static_cast<long long>(ids.back()) * 2048;
            for (long long p = first / page; p <= (first + 2047) / page; ++p) pages.insert(p);
        }
        // The set counts a page shared by several rows only once.
        r.pageBytes = static_cast<long long>(pages.size()) * page;
        int fds[2];
        // The child reports its figure through this pipe, since its memory is separate from the
        // parent's.
        if (pipe(fds) != 0) return r;
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            std::vector<float> row(1024);
            // A forked child maps the program's code afresh as it runs it: the
            // same reads on another file and one reading of the figure first,
            // so that the growth is the table's alone.
            if (auto warm = auralith::EmbeddingWeights::open(warmUpFile))
                for (const auto id : ids) (*warm)->embeddingInto(id, row);
            // One reading of residentMemory is thrown away, so any first-call cost lands before
            // the before figure.
            benchmark::DoNotOptimize(auralith::SystemInfo::residentMemory());
            const auto before = auralith::SystemInfo::residentMemory().value_or(0);
            auto table = auralith::EmbeddingWeights::open(file);
            if (table)
                for (const auto id : ids) (*table)->embeddingInto(id, row);
            const auto after = auralith::SystemInfo::residentMemory().value_or(0);
            benchmark::DoNotOptimize(row);
            // A table that failed to open gives −1, which the parent treats as no measurement.
            const long long growth = table ? static_cast<long long>(after) - static_cast<long long>(before) : -1;
            (void)!write(fds[1], &growth, sizeof growth);
            // _exit ends the child without running exit handlers or static destructors inherited
            // from the parent.
            _exit(0);
        }
        close(fds[1]);
        // A short or failed read, for example if the child died before writing, marks growth as
        // unmeasured.
        if (read(fds[0], &r.growth, sizeof r.growth) != sizeof r.growth) r.growth = -1;
        close(fds[0]);
        int status = 0;
        // waitpid reaps the child so it does not remain as a zombie.
        waitpid(child, &status, 0);
        return r;
    }();
    return measured;
}

void BM_EmbeddingResidentGrowth(benchmark::State& state) {
    const auto r = embeddingResidency();
    if (r.growth < 0) return state.SkipWithError("the embedding table could not be measured");
    state.counters["growth_MB"] = static_cast<double>(r.growth) / (1 << 20);
    // Bytes divided by 1e9 serve as seconds, so the ratio compares bytes with bytes. A growth of
    // zero is raised to one byte so the time is never zero.
    for (auto _ : state) state.SetIterationTime(static_cast<double>(std::max(r.growth, 1LL)) / 1e9);
}
BENCHMARK(BM_EmbeddingResidentGrowth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EmbeddingRowPages(benchmark::State& state) {
    const auto r = embeddingResidency();
    state.counters["pages_MB"] = static_cast<double>(r.pageBytes) / (1 << 20);
    // The page bytes are reported as seconds in the same way, forming the denominator of the
    // residency ratio.
    for (auto _ : state) state.SetIterationTime(static_cast<double>(r.pageBytes) / 1e9);
}
BENCHMARK(BM_EmbeddingRowPages)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Thirty seconds of audio, the longest a transcription waits for at once.
PARLOWEN_BUDGET("BM_WhisperMelThirtySeconds/real_time", 0.5);
// The ratio must be at most 1.0, so the largest mel difference may not exceed the 1e-4 tolerance.
PARLOWEN_RATIO_TARGET("BM_MelDifference/iterations:1/manual_time", "BM_MelTolerance/iterations:1/manual_time", 1.0);
// Each token in the manager's loop may cost at most 1.5 times one bare stateful prediction.
PARLOWEN_RATIO_TARGET("BM_DecodePerToken/iterations:20/manual_time", "BM_BareStatefulPrediction/real_time", 1.5);
// Resident growth may be at most 1.2 times the bytes of the pages the 1,000 rows lie on.
PARLOWEN_RATIO_TARGET("BM_EmbeddingResidentGrowth/iterations:1/manual_time",
                      "BM_EmbeddingRowPages/iterations:1/manual_time", 1.2);
