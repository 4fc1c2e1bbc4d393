// The Mandarin front end's own costs.
//
// g2pW glue per classified character (the three id sequences built once per
// text, the target position array, the feature provider, the prediction call
// and the logits read) on a zero-compute model, against one prediction of a
// generated stand-in on ONNX Runtime with the same inputs and a fixed 10^9
// multiply-adds: at most 0.05.
//
// `MandarinG2P.phonemize` of 10,000 characters against a synthetic
// 300,000-phrase dictionary, against a baseline that probes the phrase map
// once per position and window length with views into the text: at most 8
// times, and the pipeline allocates less than once per probe.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Auralith/tts/kokoro-ane/mandarin/MandarinG2P.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/audio/AllocationProbe.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/text/Unicode.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using namespace auralith;

// kLength is the fixed length of each of the three id sequences in both model descriptions and is
// also passed to every MandarinG2pwModel. kLabels is the width of the logits both engines return.
// kTargets is how many characters one glue prediction classifies.
constexpr std::int64_t kLength = 512;
constexpr std::int64_t kLabels = 8;
constexpr int kTargets = 64;
// A is [kRows, kInner] and B is [kInner, kInner], so the MatMul gives a [954, 1024] result whose
// every entry is a 1024-term dot product: 954 · 1024 · 1024 = 1,000,341,504 multiply-adds.
constexpr std::int64_t kRows = 954;  // 954 · 1024 · 1024 ≈ 10^9 multiply-adds
constexpr std::int64_t kInner = 1024;

// Both model bundles are written under this folder. The fixture that writes them is a
// function-local static, so the writing happens once per process.
const fs::path& benchFolder() { return bench::tempFolder("parlowen-kokoro-ane-mandarin-g2p-bench"); }

// Appends the UTF-8 encoding of U+4E00 + i, the first code point of the CJK Unified Ideographs
// block. For the indices used here (0 to 5999) each character is three bytes; for example, han(0)
// is U+4E00.
std::string han(int i) {
    std::string s;
    platform::text::appendUtf8(s, 0x4E00 + static_cast<char32_t>(i));
    return s;
}

// Every input gets the same data type. The zero bundle passes int32 and the ONNX bundle passes
// int64, which matches the int64 inputs declared by standIn. target_position is [1] and the other
// three inputs are [1, kLength]. The logits output carries an unconstrained multi-array.
ModelDescription g2pwDescription(DataType ids) {
    ModelDescription d;
    for (const auto& [name, shape] : {std::pair<const char*, Shape>{"input_ids", {1, kLength}},
                                      {"attention_mask", {1, kLength}},
                                      {"token_type_ids", {1, kLength}},
                                      {"target_position", {1}}}) {
        FeatureDescription f;
        f.name = name;
        MultiArrayConstraint c;
        c.dataType = ids;
        c.shape = shape;
        f.multiArrayConstraint = c;
        d.inputs.push_back(f);
    }
    FeatureDescription logits;
    logits.name = "logits";
    logits.multiArrayConstraint = MultiArrayConstraint{};
    d.outputs.push_back(logits);
    return d;
}

// ---- A zero-compute g2pW: the same logits array every time -------------------------

class ZeroEngine final : public ModelEngine {
public:
    // The [1, kLabels] float32 array is made once here and returned by every predict call
    // regardless of the request. The measured time is therefore only the work around the
    // prediction. Dereferencing assumes make succeeds.
    ZeroEngine() : logits_(*MultiArray::make({1, kLabels}, DataType::float32)) {}
    platform::Result<FeatureMap> predict(const PredictionRequest&) override { return FeatureMap{{"logits", logits_}}; }

private:
    MultiArray logits_;
};

class ZeroRuntime final : public ModelRuntime {
public:
    // writeModelBundle records this name in the zero bundle, and zeroRegistry resolves that name
    // to this runtime when the bundle is loaded.
    static constexpr const char* kName = "parlowen-bench-g2pw-zero";
    std::string name() const override { return kName; }
    platform::Result<std::unique_ptr<ModelEngine>> load(const ModelBundle&, const ModelConfiguration&) override {
        return std::unique_ptr<ModelEngine>(new ZeroEngine());
    }
};

// The stand-in: logits from the id at the target position, plus a product of
// two fixed matrices that depends on the ids (so it is never folded away).
OnnxGraph standIn() {
    const auto i64 = DataType::int64, f32 = DataType::float32;
    const std::vector<std::optional<std::int64_t>> ids{1, kLength};
    OnnxGraph g;
    g.inputs = {{"input_ids", i64, ids}, {"attention_mask", i64, ids}, {"token_type_ids", i64, ids},
                {"target_position", i64, {1}}};
    g.outputs = {{"logits", f32, {1, kLabels}}};
    std::vector<float> labels;
    for (std::int64_t j = 0; j < kLabels; ++j) labels.push_back(static_cast<float>(j));
    // "tiny" (1e-30) scales both the target id and the product's sum before they are added. Values
    // stay essentially unchanged, but the graph still depends on its inputs. A and B are constant
    // matrices.
    g.initializers = {floatInitializer("labels", {kLabels}, labels), floatInitializer("tiny", {1}, {1e-30f}),
                      floatInitializer("A", {kRows, kInner}, std::vector<float>(kRows * kInner, 0.001f)),
                      floatInitializer("B", {kInner, kInner}, std::vector<float>(kInner * kInner, 0.002f))};
    const auto node = [](std::string op, std::vector<std::string> in, std::string out, std::vector<OnnxAttribute> a = {}) {
        return OnnxNode{std::move(op), std::move(in), {std::move(out)}, std::move(a)};
    };
    // Traced shapes: Gather along axis 1 picks input_ids[0, target_position] as [1, 1], and Cast
    // with to = 1 (ONNX FLOAT) turns it into a float. Sub broadcasts labels[8] minus the id to [1,
    // 8], so logits[j] = j − id + sum(P)·1e-30. A2 = A + id·1e-30 feeds the [954, 1024] MatMul.
    // ReduceSum with keepdims 0 and no axes gives a scalar.
    g.nodes = {node("Gather", {"input_ids", "target_position"}, "id", {{"axis", 1, {}, nullptr}}),
               node("Cast", {"id"}, "idf", {{"to", 1, {}, nullptr}}),
               node("Sub", {"labels", "idf"}, "distance"),
               node("Mul", {"idf", "tiny"}, "z"),
               node("Add", {"A", "z"}, "A2"),
               node("MatMul", {"A2", "B"}, "P"),
               node("ReduceSum", {"P"}, "ps", {{"keepdims", 0, {}, nullptr}}),
               node("Mul", {"ps", "tiny"}, "pz"),
               node("Add", {"distance", "pz"}, "logits")};
    return g;
}

// ex drives every asynchronous prediction here and is also borrowed by BM_MandarinPhonemize. onnx
// stays null when its bundle fails to load, and onnxError then holds the load error.
struct G2pwFixture {
    platform::ManualExecutor ex;
    RuntimeRegistry zeroRegistry;
    std::shared_ptr<MandarinG2pwModel> zero, onnx;
    std::string onnxError;

    // The vocabulary holds four special tokens at ids 0–3 plus the 500 characters at ids 4–503.
    // The catalog lists each of those characters twice with two different readings. The same
    // tokenizer and catalog shape is used for both the zero model and the ONNX model.
    static std::shared_ptr<MandarinG2pwModel> make(platform::Executor& ex, Model model) {
        MandarinBertTokenizer::Vocab vocab{{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}};
        for (int i = 0; i < 500; ++i) vocab.emplace(han(i), 4 + i);
        std::string catalog;
        for (int i = 0; i < 500; ++i) catalog += han(i) + " ㄓㄨㄥ\n" + han(i) + " ㄓㄨㄥˋ\n";
        return std::make_shared<MandarinG2pwModel>(ex, std::move(model), *MandarinBertTokenizer::fromVocab(vocab),
                                                   *MandarinPolyphoneCatalog::fromText(catalog), kLength);
    }

    G2pwFixture() {
        zeroRegistry.add(std::make_shared<ZeroRuntime>());
        const auto zeroBundle = benchFolder() / "zero.mlmodelc";
        (void)writeModelBundle(zeroBundle, g2pwDescription(DataType::int32), ZeroRuntime::kName);
        // Loaded through zeroRegistry, so ZeroRuntime::kName resolves to the engine defined above.
        // The dereference assumes this load succeeds.
        zero = make(ex, *Model::load(zeroBundle, {}, zeroRegistry));
        const auto onnxBundle = benchFolder() / "onnx.mlmodelc";
        fs::create_directories(onnxBundle);
        (void)writeOnnxModel(onnxBundle / "model.onnx", standIn());
        (void)writeModelBundle(onnxBundle, g2pwDescription(DataType::int64), kOnnxRuntimeName,
                               R"({"model": "model.onnx", "intraOpThreads": 1})");
        // Loaded without a registry argument. On failure the fixture records the error instead of
        // aborting, and the ONNX benchmark reports that error.
        auto loaded = Model::load(onnxBundle);
        if (loaded) onnx = make(ex, std::move(*loaded));
        else onnxError = loaded.error().description;
    }
};

// Built on first use and shared by all benchmarks in this file, so the bundles are written and
// loaded only once.
G2pwFixture& g2pwFixture() {
    static G2pwFixture f;
    return f;
}

// One predict call over a 500-character text for `targets` characters; the
// time per target.
void predictTargets(benchmark::State& state, const std::shared_ptr<MandarinG2pwModel>& model, int targets) {
    auto& f = g2pwFixture();
    std::vector<std::string> chars;
    for (int i = 0; i < 500; ++i) chars.push_back(han(i));
    std::vector<std::int64_t> positions;
    // The positions are i·7 mod 500. For 64 targets they run 0, 7, …, 441, all below 500 and
    // distinct. For one target the position is 0.
    for (int i = 0; i < targets; ++i) positions.push_back(i * 7 % 500);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The timed span covers spawning the prediction and driving the executor until it
        // finishes. It therefore includes building the sequences and reading the logits, not just
        // the engine call.
        auto h = platform::spawn(f.ex, model->predict(chars, positions));
        f.ex.runUntil([&] { return h.done(); }, std::chrono::seconds(120));
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!h.value()) {
            state.SkipWithError(h.value().error().description.c_str());
            return;
        }
        benchmark::DoNotOptimize(h.value()->size());
        // Dividing by targets gives the cost per classified character. For the ONNX run targets is
        // 1, so each iteration reports one whole prediction.
        state.SetIterationTime(seconds / targets);
    }
}

void BM_G2pwGluePerTarget(benchmark::State& state) { predictTargets(state, g2pwFixture().zero, kTargets); }
BENCHMARK(BM_G2pwGluePerTarget)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_G2pwOnnxStandInPrediction(benchmark::State& state) {
    auto& f = g2pwFixture();
    if (!f.onnx) {
        state.SkipWithError(("ONNX Runtime stand-in unavailable: " + f.onnxError).c_str());
        return;
    }
    predictTargets(state, f.onnx, 1);
}
BENCHMARK(BM_G2pwOnnxStandInPrediction)->Unit(benchmark::kMicrosecond)->UseManualTime();

// ---- The pipeline over a large dictionary -------------------------------------------

constexpr int kHan = 6000;
constexpr std::size_t kPhrases = 300'000;
constexpr std::size_t kTextCharacters = 10'000;

// The dictionary is built once from a generator seeded with 5, so every run sees the same data. It
// holds 300,000 phrases of 2–4 characters drawn from kHan code points starting at U+4E00, with
// readings cycling through eight syllables. It also holds one single-character reading for each of
// those characters.
const std::shared_ptr<const MandarinPinyinDict>& bigDictionary() {
    static const auto dict = [] {
        std::mt19937 random(5);
        std::uniform_int_distribution<int> length(2, 4), character(0, kHan - 1);
        const char* readings[] = {"zhōng", "guó", "rén", "mín", "yī", "xīn", "yì", "hǎo"};
        MandarinPhraseTable phrases;
        // The two size arguments match the means of the generated data. Two to four characters
        // average three, which at three UTF-8 bytes each gives 9 key bytes and 3 readings per
        // phrase.
        phrases.reserve(kPhrases, kPhrases * 9, kPhrases * 3);
        // r holds views of the string literals in readings. They have static storage, so the views
        // stay valid after insert. r is cleared and reused for each phrase.
        std::vector<std::string_view> r;
        for (std::size_t k = 0; k < kPhrases; ++k) {
            const int n = length(random);
            std::string key;
            r.clear();
            for (int i = 0; i < n; ++i) {
                key += han(character(random));
                r.push_back(readings[(k + static_cast<std::size_t>(i)) % 8]);
            }
            phrases.insert(key, r);
        }
        MandarinPinyinDict::Singles singles;
        for (int i = 0; i < kHan; ++i)
            singles[0x4E00 + static_cast<std::uint32_t>(i)] = {readings[i % 8]};
        return std::make_shared<const MandarinPinyinDict>(std::move(phrases), std::move(singles));
    }();
    return dict;
}

const std::string& longText() {
    static const std::string text = [] {
        std::mt19937 random(9);
        std::uniform_int_distribution<int> character(0, kHan - 1), punctuation(0, 40);
        std::string out;
        // Roughly one character in 41 is a full-width comma (punctuation draws 0 out of 0–40);
        // every other character is a random one from the dictionary's range.
        for (std::size_t i = 0; i < kTextCharacters; ++i) out += punctuation(random) == 0 ? "，" : han(character(random));
        return out;
    }();
    return text;
}

void BM_MandarinPhonemize(benchmark::State& state) {
    auto& ex = g2pwFixture().ex;
    // Only the large dictionary is supplied; the other two collaborators are null.
    const MandarinG2P g2p(bigDictionary(), nullptr, nullptr);
    const auto& text = longText();
    std::size_t allocations = 0;
    for (auto _ : state) {
        platform::AllocationProbe probe;
        auto h = platform::spawn(ex, g2p.phonemize(text));
        ex.runUntil([&] { return h.done(); }, std::chrono::seconds(120));
        // The probe counts allocations made between its construction and count(). Only the final
        // iteration's count survives the loop to feed the counter.
        allocations = probe.count();
        if (!h.value()) {
            state.SkipWithError(h.value().error().description.c_str());
            return;
        }
        benchmark::DoNotOptimize(h.value()->size());
    }
    // Window probes of the baseline's scan: one per position and length 2 … L.
    const std::size_t limit = std::max<std::size_t>(bigDictionary()->maxPhraseCharCount(), 2);
    // With 2–4-character phrases the limit is 4 once any 4-character phrase exists, giving 10,000
    // · 3 = 30,000 probes. The pipeline must allocate fewer times than that in one phonemize call.
    const double probes = static_cast<double>(kTextCharacters * (limit - 1));
    state.counters["allocations_per_probe"] = static_cast<double>(allocations) / probes;
    if (static_cast<double>(allocations) >= probes) state.SkipWithError("the pipeline allocates once per probe or more");
}
BENCHMARK(BM_MandarinPhonemize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MandarinPhonemizeBaseline(benchmark::State& state) {
    const auto& phrases = bigDictionary()->phrases();
    const std::size_t limit = std::max<std::size_t>(bigDictionary()->maxPhraseCharCount(), 2);
    const auto& text = longText();
    for (auto _ : state) {
        // Segmentation is done inside the timed loop. bounds holds both ends of the text, so n is
        // the grapheme count.
        const auto bounds = platform::text::graphemeBoundaries(text);
        const std::size_t n = bounds.size() - 1;
        std::size_t hits = 0;
        // For each start, window lengths run from min(n − i, limit) down to 2, so the last
        // position probes nothing. Each probe is a string_view into text, so the baseline itself
        // does not allocate per probe.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t m = std::min(n - i, limit); m >= 2; --m)
                hits += phrases.contains(std::string_view(text).substr(bounds[i], bounds[i + m] - bounds[i]));
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_MandarinPhonemizeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_G2pwGluePerTarget/manual_time", "BM_G2pwOnnxStandInPrediction/manual_time", 0.05);
PARLOWEN_RATIO_TARGET("BM_MandarinPhonemize/real_time", "BM_MandarinPhonemizeBaseline/real_time", 8.0);
