// Kokoro chunking and grapheme-to-phoneme decoding.
//
// Chunking a 5,000-word article (a lexicon of its words, a few words only the
// model knows, a zero-cost model that counts its calls) against a baseline
// that cuts the article into atoms once and looks every word up once: the
// chunker counts words again for merging and refinement, within 15 times the
// baseline. The model calls per distinct unknown word are reported.
//
// Decoding glue: the host time of one English decoder step (inputs, checks,
// reading the logits) with a decoder that computes nothing, against one step
// of a generated decoder of fixed cost on ONNX Runtime (four [32, 256] ×
// [256, 256] products) at m = 32: at most a tenth of it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "Auralith/tts/testing/FakeG2PModels.h"
#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/testing/G2PModels.h"
#include "Auralith/tts/KokoroChunker.h"
#include "Auralith/tts/testing/FakeKokoroLanguageServices.h"
#include "Auralith/tts/Seq2SeqSupport.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

namespace fs = std::filesystem;
using namespace auralith;
using namespace platform::ml;

// ---- Chunking ----------------------------------------------------------------

const char* const kWords[] = {
    "the",    "of",      "and",     "to",     "in",      "is",     "that",   "for",    "it",      "as",
    "was",    "with",    "be",      "by",     "on",      "not",    "he",     "this",   "are",     "or",
    "his",    "from",    "at",      "which",  "but",     "have",   "an",     "had",    "they",    "you",
    "were",   "their",   "one",     "all",    "we",      "can",    "her",    "has",    "there",   "been",
    "if",     "more",    "when",    "will",   "would",   "who",    "so",     "no",     "river",   "market",
    "city",   "council", "report",  "water",  "people",  "years",  "first",  "new",    "time",    "work",
    "school", "between", "public",  "system", "general", "during", "number", "region", "summer",  "winter",
    "bridge", "station", "history", "early",  "later",   "around", "under",  "while",  "because", "through",
    "should", "found",   "change",  "study",  "garden",  "island", "coast",  "forest", "valley",  "harbor",
    "engine", "signal",  "planet",  "letter", "reader",  "writer", "story",  "budget", "plan",    "road",
};
// None of these words are in the lexicon, so the chunker has to send each of them to the G2P
// model.
const char* const kUnknown[] = {"zorblax", "quaffle", "snickle", "brontle", "vexmoor",
                                "thrumble", "kwizzle", "plomber", "grindel", "oxtavi"};

// unknownWords counts distinct unknown words. It is the divisor for the
// model-calls-per-unknown-word counter.
struct Article {
    std::string text;
    LexiconWordMap lexicon;
    KokoroChunker::VocabularyTokens vocabulary;
    std::size_t unknownWords = 0;
};

// Built once. The lexicon maps each common word to one token per letter, so "the" becomes "t",
// "h", "e". The vocabulary holds both letter cases plus seven punctuation and space marks.
const Article& article() {
    static const Article a = [] {
        Article made;
        for (const char* w : kWords) {
            KokoroChunker::Tokens tokens;
            for (const char* c = w; *c; ++c) tokens.emplace_back(1, *c);
            made.lexicon[w] = tokens;
        }
        for (char c = 'a'; c <= 'z'; ++c) {
            made.vocabulary.insert(std::string(1, c));
            made.vocabulary.insert(std::string(1, static_cast<char>(c - 'a' + 'A')));
        }
        for (const char* mark : {" ", ",", ".", ";", ":", "!", "?"}) made.vocabulary.insert(mark);
        // A fixed-seed linear congruential generator keeps the article identical on every run.
        // next drops the low 8 bits of the state before reducing it modulo n.
        std::uint32_t seed = 12345;
        const auto next = [&seed](std::uint32_t n) {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % n;
        };
        std::set<std::string> unknown;
        int sentenceLength = 0, target = 8;
        for (int word = 0; word < 5000; ++word) {
            // About one word in 40 is unknown. Picking one costs two draws, one for the choice and
            // one for the word.
            std::string w = next(40) == 0 ? kUnknown[next(std::size(kUnknown))] : kWords[next(std::size(kWords))];
            // The check runs before capitalisation, so a sentence-initial unknown word is still
            // counted in its lowercase form. With ten unknown words the count is at most 10.
            if (w.front() >= 'a' && w.front() <= 'z' && !made.lexicon.contains(w)) unknown.insert(w);
            if (sentenceLength == 0) w.front() = static_cast<char>(w.front() - 'a' + 'A');
            made.text += w;
            ++sentenceLength;
            // The first sentence ends after 8 words and later sentences after 6–19 words. A
            // sentence ends with "! " one time in three and otherwise with ". ".
            if (sentenceLength == target) {
                made.text += next(3) == 0 ? "! " : ". ";
                sentenceLength = 0;
                target = 6 + static_cast<int>(next(14));
            } else {
                // Inside a sentence, every 7th word is followed by a comma.
                made.text += sentenceLength % 7 == 0 ? ", " : " ";
            }
        }
        made.unknownWords = unknown.size();
        return made;
    }();
    return a;
}

void BM_ChunkArticle(benchmark::State& state) {
    const auto& a = article();
    platform::ManualExecutor ex;
    testmodels::FakeEnglishG2P english(ex);
    testmodels::FakeMultilingualG2P multilingual(ex);
    FakeKokoroLanguageServices language;
    const LexiconWordMap caseSensitive;  // outlives every chunking task
    std::size_t chunks = 0;
    for (auto _ : state) {
        // The request records are cleared before each run, so the counters after the loop describe
        // only the last chunking.
        english.asked.clear();
        language.sentenceRequests.clear();
        language.punctuationRequests.clear();
        auto h = platform::spawn(ex, KokoroChunker::chunk(a.text, a.lexicon, caseSensitive, nullptr, 256, false, a.vocabulary, {},
                                                         std::nullopt, {english, multilingual, language}));
        ex.runUntilIdle();
        // A run that has not finished once the executor is idle counts as a failure, the same as
        // an error result.
        if (!h.done() || !h.value()) return state.SkipWithError("the chunking failed");
        chunks = h.value()->size();
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["g2p_calls_per_unknown_word"] =
        a.unknownWords ? static_cast<double>(english.asked.size()) / static_cast<double>(a.unknownWords) : 0.0;
}
BENCHMARK(BM_ChunkArticle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline does one atomize pass and one lookup per word atom, summing token counts so the
// work cannot be discarded.
void BM_ChunkArticleBaseline(benchmark::State& state) {
    const auto& a = article();
    for (auto _ : state) {
        std::size_t tokens = 0;
        for (const auto& atom : KokoroChunker::atomize(a.text)) {
            if (atom.kind != KokoroChunker::AtomKind::word) continue;
            const auto key = KokoroChunker::lookupKey(atom.text);
            if (const auto it = a.lexicon.find(key); it != a.lexicon.end()) tokens += it->second.size();
        }
        benchmark::DoNotOptimize(tokens);
    }
}
BENCHMARK(BM_ChunkArticleBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Decoding glue -----------------------------------------------------------

constexpr std::int64_t kSteps = 64;
// kV is the logits width of both decoders, and kWidth is the hidden width of the fixed-cost
// decoder's state and weight.
constexpr std::int64_t kV = 16;
constexpr std::int64_t kWidth = 256;

fs::path scratch() { return bench::tempFolder("kokoro-chunker-bench"); }

// A decoder that computes nothing: logits of zeros with one id raised, never
// the end id, so every word takes all 64 steps.
void registerZeroCost(TestModelRuntime& runtime) {
    // Returns [1, n, 1] hidden states sized to the input length; their values are never used by
    // the decoder behaviour.
    runtime.registerBehaviour("zero-encoder", [](const TestPrediction& p) -> platform::Result<FeatureMap> {
        const auto n = p.input("input_ids").shape()[1];
        return FeatureMap{{"encoder_hidden_states", *MultiArray::make({1, n, 1}, DataType::float32)}};
    });
    runtime.registerBehaviour("zero-decoder", [](const TestPrediction& p) -> platform::Result<FeatureMap> {
        const auto m = p.input("decoder_input_ids").shape()[1];
        auto logits = *MultiArray::make({1, m, kV}, DataType::float32);
        // Raises id 5 in the last position's row. For example, m = 3 gives index 2 · 16 + 5 = 37.
        // The vocabulary maps id 5 to "x", so each step adds one phoneme.
        logits.dataAs<float>()[(m - 1) * kV + 5] = 1.0f;
        return FeatureMap{{"logits", logits}};
    });
}

void BM_G2PDecodeStepGlue(benchmark::State& state) {
    auto runtime = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration(runtime);
    registerZeroCost(*runtime);
    const fs::path home = scratch() / "home";
    const fs::path folder = home / ".cache/auralith/Models/kokoro";
    fs::create_directories(folder);
    // The only grapheme is "a", which has id 4. The input "aaaa" therefore encodes fully, and each
    // decoded id 5 reads back as "x".
    std::ofstream(folder / "g2p_vocab.json") << R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"5": "x"}})";
    using testmodels::growingFeature;
    ModelDescription encoder, decoder;
    encoder.inputs = {growingFeature("input_ids", DataType::int32, 2)};
    encoder.outputs = {growingFeature("encoder_hidden_states", DataType::float32, 3)};
    decoder.inputs = {growingFeature("decoder_input_ids", DataType::int32, 2),
                      growingFeature("encoder_hidden_states", DataType::float32, 3),
                      growingFeature("position_ids", DataType::int32, 2),
                      growingFeature("causal_mask", DataType::float32, 3)};
    decoder.outputs = {testmodels::anyShapeFeature("logits")};
    if (!writeTestModelBundle(folder / "G2PEncoder.mlmodelc", encoder, "zero-encoder") ||
        !writeTestModelBundle(folder / "G2PDecoder.mlmodelc", decoder, "zero-decoder"))
        return state.SkipWithError("cannot write the bundles");
    platform::ManualExecutor ex;
    // HOME points at the scratch home, under which the vocabulary and both bundles were written.
    G2PModel model(ex, platform::Environment({{"HOME", home.string()}}));
    const auto once = [&] {
        auto h = platform::spawn(ex, model.phonemize("aaaa"));
        ex.runUntilIdle();
        // A successful run must yield exactly kSteps phonemes. That proves decoding ran all 64
        // steps and never stopped early.
        return h.done() && h.value() && *h.value() && (*h.value())->size() == static_cast<std::size_t>(kSteps);
    };
    // An untimed run checks that the setup works and keeps first-run costs out of the measurement.
    if (!once()) return state.SkipWithError("the decoding failed");
    for (auto _ : state) {
        runtime->clearRecords();
        const auto start = std::chrono::steady_clock::now();
        const bool good = once();
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!good) return state.SkipWithError("the decoding failed");
        // Steps run m = 1 … 64: their mean is the step at m = 32.
        state.SetIterationTime(seconds / kSteps);
    }
}
BENCHMARK(BM_G2PDecodeStepGlue)->UseManualTime()->Unit(benchmark::kMicrosecond);

OnnxNode node(std::string op, std::vector<std::string> in, std::string out) {
    return {std::move(op), std::move(in), {std::move(out)}, {}};
}

// Four products of a [32, 256] state with a [256, 256] weight; the logits
// [1, m, V] add the ids and the result's sum.
OnnxGraph fixedCostDecoder() {
    OnnxGraph g;
    // Builds tensor info whose dimensions are all unspecified, for the given rank.
    const auto growing = [](std::string name, DataType type, int rank) {
        return OnnxTensorInfo{std::move(name), type, std::vector<std::optional<std::int64_t>>(static_cast<std::size_t>(rank))};
    };
    g.inputs = {growing("decoder_input_ids", DataType::int64, 2), growing("encoder_hidden_states", DataType::float32, 3),
                growing("position_ids", DataType::int64, 2), growing("causal_mask", DataType::float32, 3)};
    g.outputs = {growing("logits", DataType::float32, 3)};
    std::vector<float> state(32 * kWidth), weight(kWidth * kWidth);
    for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<float>(i % 7) * 0.01f;
    for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<float>(i % 5) * 0.001f;
    // ax2 is the axis input for Unsqueeze. zeros, of length kV, broadcasts each position's value
    // across the kV logits.
    g.initializers = {floatInitializer("state", {32, kWidth}, state), floatInitializer("weight", {kWidth, kWidth}, weight),
                      int64Initializer("ax2", {1}, {2}), floatInitializer("zeros", {kV}, std::vector<float>(kV, 0.0f))};
    OnnxNode cast = node("Cast", {"decoder_input_ids"}, "idsF");
    // to = 1 is ONNX FLOAT.
    cast.attributes = {OnnxAttribute{"to", 1, {}}};
    // The state takes in the mask's sum, so nothing folds into a constant.
    g.nodes = {node("ReduceSum", {"causal_mask"}, "maskSum"),  node("Add", {"state", "maskSum"}, "h0"),
               node("MatMul", {"h0", "weight"}, "h1"),   node("MatMul", {"h1", "weight"}, "h2"),
               node("MatMul", {"h2", "weight"}, "h3"),      node("MatMul", {"h3", "weight"}, "h4"),
               node("ReduceSum", {"h4"}, "total"),          cast,
               node("Unsqueeze", {"idsF", "ax2"}, "idsCol"), node("Add", {"idsCol", "total"}, "rows"),
               node("Add", {"rows", "zeros"}, "logits")};
    // Traced shapes: the state is constant at [32, 256], so the four products cost 4 · 32 · 256 ·
    // 256 = 8,388,608 multiply-adds at every m. The ids become [1, m, 1] after Unsqueeze, add the
    // scalar total, and broadcast with zeros to [1, m, 16]. At m = 32 the logits are [1, 32, 16].
    return g;
}

void BM_G2PDecodeStepOnnx(benchmark::State& state) {
    auto runtime = OnnxModelRuntime::open();
    if (!runtime) return state.SkipWithError(runtime.error().description.c_str());
    RuntimeRegistry registry;
    registry.add(*runtime);
    const fs::path bundle = scratch() / "FixedCostDecoder.mlmodelc";
    fs::create_directories(bundle);
    using testmodels::growingFeature;
    ModelDescription description;
    description.inputs = {growingFeature("decoder_input_ids", DataType::int64, 2),
                          growingFeature("encoder_hidden_states", DataType::float32, 3),
                          growingFeature("position_ids", DataType::int64, 2),
                          growingFeature("causal_mask", DataType::float32, 3)};
    description.outputs = {testmodels::anyShapeFeature("logits")};
    auto written = writeOnnxModel(bundle / "model.onnx", fixedCostDecoder());
    if (written) written = writeModelBundle(bundle, description, kOnnxRuntimeName, R"({"model":"model.onnx"})");
    if (!written) return state.SkipWithError(written.error().description.c_str());
    auto model = Model::load(bundle, {}, registry);
    if (!model) return state.SkipWithError(model.error().description.c_str());
    // m = 32 matches the mean step of the glue run. The ids are all 4, and the positions run from
    // 2 to 33.
    constexpr std::int64_t m = 32;
    std::vector<std::int64_t> ids(m, 4), positions(m);
    for (std::int64_t k = 0; k < m; ++k) positions[static_cast<std::size_t>(k)] = k + 2;
    FeatureMap inputs;
    inputs.emplace("decoder_input_ids", *integerInput(*model, "decoder_input_ids", {1, m}, ids));
    inputs.emplace("position_ids", *integerInput(*model, "position_ids", {1, m}, positions));
    inputs.emplace("causal_mask", *MultiArray::make({1, m, m}, DataType::float32));
    inputs.emplace("encoder_hidden_states", *MultiArray::make({1, 6, 1}, DataType::float32));
    // The provider is built once outside the loop, so each iteration times only the prediction
    // call.
    const DictionaryFeatureProvider provider(std::move(inputs));
    for (auto _ : state) {
        auto out = model->prediction(provider);
        if (!out) return state.SkipWithError(out.error().description.c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_G2PDecodeStepOnnx)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// The chunker may cost at most 15 times the single atomize-and-lookup pass.
PARLOWEN_RATIO_TARGET("BM_ChunkArticle/real_time", "BM_ChunkArticleBaseline/real_time", 15.0);
// The host glue of one decoder step must stay under a tenth of one fixed-cost ONNX step at m = 32.
PARLOWEN_RATIO_TARGET("BM_G2PDecodeStepGlue/manual_time", "BM_G2PDecodeStepOnnx/real_time", 0.1);
