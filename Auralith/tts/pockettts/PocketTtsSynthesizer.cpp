/*
 * Building blocks of PocketTTS synthesis: KV-cache states for cond_step and flowlm_step (empty,
 * loaded from a voice snapshot, or deep-copied), conditioning on voice audio and text rows,
 * flow-matching decoding of each latent from seeded Gaussian noise, and Mimi decoding with state
 * carried over. A prompt takes this path: preparePrompt normalises, tokenises and embeds the text;
 * prefillKVCache conditions a state on the voice and then the text; generateFrames runs
 * flowlm_step, flowDecode and decodeMimi each step, feeding each latent back as the next sequence.
 * Both the KV state and the Mimi state are changed in place, so the order of calls decides the
 * output.
 */
#include "Auralith/tts/pockettts/PocketTtsSynthesizer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "Auralith/tts/pockettts/PocketTtsTypes.h"
#include "platform/ml/Feature.h"
#include "platform/text/Regex.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith::PocketTtsSynthesizer {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

// The cache shape is [2, 1, capacity, 16, 64]: two halves of capacity positions, each position 16
// × 64 = 1024 floats (kRow). So kHalf = capacity × 1024 floats, and the second half starts at
// offset kHalf.
constexpr std::int64_t kCapacity = PocketTtsConstants::kvCacheLength;
constexpr std::int64_t kHalf = kCapacity * 16 * 64;  // floats of one half of a layer's cache
constexpr std::int64_t kRow = 1024;                  // floats of one position of one half
const ml::Shape kSynthesisCacheShape{2, 1, kCapacity, 16, 64};

std::unexpected<platform::Error> processingFailed(std::string text) {
    return platform::fail(toError(PocketTTSError::processingFailed(std::move(text))));
}

// Copies values.size() floats from the start of the new array. Callers must not pass more values
// than the shape holds; any elements not copied keep whatever MultiArray::make put there.
Result<ml::MultiArray> floatArray(const ml::Shape& shape, std::span<const float> values) {
    auto array = ml::MultiArray::make(shape, ml::DataType::float32);
    if (!array) return array;
    std::memcpy(array->data(), values.data(), values.size() * sizeof(float));
    return array;
}

Result<ml::MultiArray> scalarArray(const ml::Shape& shape, float value) { return floatArray(shape, {&value, 1}); }

// Replaces layer i of the state with the outputs the keys name, in layer order.
Status takeLayerOutputs(const ml::FeatureProvider& outputs, const PocketTtsLayerKeys& keys, KVCacheState& state,
                        std::string_view model) {
    // positionKeys must have at least as many entries as cacheKeys, because .at throws otherwise.
    // If an output is missing, the layers before it have already been replaced, so the state is
    // left partly updated.
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        auto cache = ml::multiArrayFeature(outputs, keys.cacheKeys[i]);
        if (!cache) return processingFailed(fmt::format("Missing {} cache output: {}", model, keys.cacheKeys[i]));
        auto position = ml::multiArrayFeature(outputs, keys.positionKeys.at(i));
        if (!position)
            return processingFailed(fmt::format("Missing {} position output: {}", model, keys.positionKeys.at(i)));
        state.caches[i] = std::move(*cache);
        state.positions[i] = std::move(*position);
    }
    return platform::ok();
}

// Inputs "cache<i>" / "position<i>" of the first `layers` layers.
void addLayerInputs(ml::FeatureMap& inputs, const KVCacheState& state, std::size_t layers) {
    // emplace never overwrites, so a key already in the map keeps its earlier value.
    for (std::size_t i = 0; i < layers; ++i) {
        inputs.emplace("cache" + std::to_string(i), state.caches[i]);
        inputs.emplace("position" + std::to_string(i), state.positions[i]);
    }
}

// Counts the non-empty runs between single spaces; tabs and newlines are not separators. For
// "hello world": run [0,5) counts, run [6,11) counts, start becomes 12 and the loop ends, giving
// 2. Doubled spaces make empty runs, which are skipped; an empty string gives 0.
std::size_t countWords(std::string_view text) {
    std::size_t words = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) ++words;
        start = end + 1;
    }
    return words;
}

}  // namespace

// Reads layer 0's position as the number of cache positions used. A state with no layers, or an
// empty or null first position, counts as 0.
float firstPosition(const KVCacheState& state) {
    if (state.positions.empty() || !state.positions[0] || state.positions[0].count() < 1) return 0;
    return state.positions[0].getFloat(state.positions[0].offsetOfLogical(0));
}

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// ---- Mimi decoding ----

Result<std::vector<float>> floatValues(const ml::MultiArray& array, std::int64_t count, std::string_view what) {
    // A count of zero or less yields an empty vector without looking at the array. An array with
    // fewer values than count is an error rather than being padded.
    if (count <= 0) return std::vector<float>{};
    if (array.count() < count)
        return processingFailed(fmt::format("{} holds {} values, expected at least {}", what, array.count(), count));
    std::vector<float> values(static_cast<std::size_t>(count));
    if (array.dataType() == ml::DataType::float32 && array.isDense()) {
        std::memcpy(values.data(), array.data(), values.size() * sizeof(float));
    } else {
        // Half floats are widened one by one; other layouts go through the strides.
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array.getLogical(i));
    }
    return values;
}

// Each state tensor starts as zeros. It is filled from <name>.bin only if its shape has no zero
// dimension and the file exists. If the file's byte size differs from count × 4, the tensor stays
// zero and a warning is logged. A read failure fails the whole load.
Result<MimiState> loadMimiInitialState(const fs::path& languageDirectory,
                                       const std::map<std::string, std::vector<std::int64_t>>& stateShapes) {
    const fs::path folder = languageDirectory / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : stateShapes) {
        auto array = ml::MultiArray::make(shape, ml::DataType::float32);  // zero-filled
        if (!array) return platform::fail(array.error());
        const bool empty = std::ranges::any_of(shape, [](std::int64_t d) { return d == 0; });
        const fs::path file = folder / (name + ".bin");
        std::error_code ec;
        if (!empty && fs::exists(file, ec)) {
            auto bytes = platform::readFile(file);
            if (!bytes) return platform::fail(bytes.error());
            const auto expected = static_cast<std::size_t>(array->count()) * sizeof(float);
            if (bytes->size() == expected)
                std::memcpy(array->data(), bytes->data(), expected);
            else
                logger().warning(fmt::format("Mimi initial state {}.bin has {} bytes, expected {}; starting from zeros",
                                             name, bytes->size(), expected));
        }
        state.tensors.emplace(name, std::move(*array));
    }
    return state;
}

// The audio output is read before any state is written, so a missing audio output leaves the Mimi
// state untouched. After that, each mapped output is stored under its input name, so the next call
// feeds it back in. The result is the first samplesPerFrame values of the audio output.
Task<Result<std::vector<float>>> decodeMimi(std::vector<float> latent, MimiState& state, ml::Model decoder,
                                            const PocketTtsMimiKeys& keys) {
    auto latentArray = floatArray({1, 32}, latent);
    if (!latentArray) co_return platform::fail(latentArray.error());
    ml::FeatureMap inputs{{"latent", *latentArray}};
    for (const auto& pair : keys.stateMapping) {
        const auto tensor = state.tensors.find(pair.input);
        if (tensor == state.tensors.end())
            co_return processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs.emplace(pair.input, tensor->second);
    }
    auto outputs = co_await decoder.predictionAsync(ml::DictionaryFeatureProvider(std::move(inputs)));
    if (!outputs) co_return platform::fail(outputs.error());
    const auto audio = ml::multiArrayFeature(*outputs, keys.audioOutput);
    if (!audio) co_return processingFailed("Missing Mimi audio output");
    auto samples = floatValues(*audio, PocketTtsConstants::samplesPerFrame, "Mimi audio output");
    if (!samples) co_return samples;
    for (const auto& pair : keys.stateMapping) {
        auto next = ml::multiArrayFeature(*outputs, pair.output);
        if (!next) co_return processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input + ")");
        state.tensors.insert_or_assign(pair.input, std::move(*next));
    }
    co_return samples;
}

// ---- KV cache ----

Result<KVCacheState> emptyKVCache(int layers) {
    // Every layer gets a zero cache at full capacity and a position of 0, so conditioning starts
    // at position 0.
    KVCacheState state;
    for (int i = 0; i < layers; ++i) {
        auto cache = ml::MultiArray::make(kSynthesisCacheShape, ml::DataType::float32);
        if (!cache) return platform::fail(cache.error());
        auto position = scalarArray({1}, 0.0f);
        if (!position) return platform::fail(position.error());
        state.caches.push_back(std::move(*cache));
        state.positions.push_back(std::move(*position));
    }
    return state;
}

// Each snapshot layer holds 2 × seqLen × 1024 floats: the first half is copied to the start of
// cache half 0, and the second half to the start of half 1 (offset kHalf). The remaining capacity
// stays as made. For example, seqLen 10 gives perHalf 10240 and a layer of 20480 floats. The
// position becomes the layer's own offset.
Result<KVCacheState> kvCacheFromSnapshot(const std::vector<PocketTtsVoiceCacheSnapshot::LayerCache>& layers,
                                         std::int64_t cacheSeqLen, int layerCount) {
    if (std::cmp_not_equal(layers.size(), layerCount))
        return processingFailed(
            fmt::format("voice snapshot layer count {} != model layer count {}", layers.size(), layerCount));
    if (cacheSeqLen > kCapacity)
        return processingFailed(fmt::format("voice snapshot seqLen {} exceeds model capacity {}", cacheSeqLen, kCapacity));
    const std::int64_t perHalf = cacheSeqLen * kRow;
    KVCacheState state;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto& layer = layers[i];
        if (cacheSeqLen < 0 || std::cmp_not_equal(layer.cache.size(), 2 * perHalf))
            return processingFailed(fmt::format("voice snapshot layer {} has {} floats, expected {}", i,
                                                layer.cache.size(), cacheSeqLen * 2048));
        auto cache = ml::MultiArray::make(kSynthesisCacheShape, ml::DataType::float32);
        if (!cache) return platform::fail(cache.error());
        float* data = cache->dataAs<float>();
        std::memcpy(data, layer.cache.data(), static_cast<std::size_t>(perHalf) * sizeof(float));
        std::memcpy(data + kHalf, layer.cache.data() + perHalf, static_cast<std::size_t>(perHalf) * sizeof(float));
        auto position = scalarArray({1}, static_cast<float>(layer.offset));
        if (!position) return platform::fail(position.error());
        state.caches.push_back(std::move(*cache));
        state.positions.push_back(std::move(*position));
    }
    return state;
}

namespace {
// One bulk copy into memory that is not zero-filled first: a 24-layer state
// is close to 100 MiB, and this runs for every chunk a session speaks.
Result<ml::MultiArray> deepCopy(const ml::MultiArray& source) {
    // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up to
    // 64 bytes with a floor of 64; 100 bytes, for example, allocates 128. The buffer is released
    // with std::free through the wrap deleter. Arrays that are not dense go through clone instead.
    if (!source.isDense()) return source.clone();
    const std::size_t bytes = static_cast<std::size_t>(source.count()) * ml::bytesPerElement(source.dataType());
    void* memory = std::aligned_alloc(64, std::max<std::size_t>(64, (bytes + 63) / 64 * 64));
    if (!memory) return platform::fail(ml::mlError(ml::MLErrorCode::invalidArray, "Cannot allocate a cache copy"));
    if (bytes > 0) std::memcpy(memory, source.data(), bytes);
    return ml::MultiArray::wrap(memory, bytes, source.shape(), source.dataType(), ml::denseStrides(source.shape()),
                                [](void* p) { std::free(p); });
}
}  // namespace

// Each cache and position is copied on its own; the first failure stops the copy and returns its
// error.
Result<KVCacheState> copyKVCache(const KVCacheState& state) {
    KVCacheState copy;
    copy.caches.reserve(state.caches.size());
    copy.positions.reserve(state.positions.size());
    for (const auto& cache : state.caches) {
        auto c = deepCopy(cache);
        if (!c) return platform::fail(c.error());
        copy.caches.push_back(std::move(*c));
    }
    for (const auto& position : state.positions) {
        auto p = deepCopy(position);
        if (!p) return platform::fail(p.error());
        copy.positions.push_back(std::move(*p));
    }
    return copy;
}

// Wraps values[start, start + count) as a [1, 1, count] conditioning input; subspan requires that
// range to lie inside values.
Result<ml::MultiArray> conditioningFrame(std::span<const float> values, std::size_t start, std::size_t count) {
    return floatArray({1, 1, static_cast<std::int64_t>(count)}, values.subspan(start, count));
}

// ---- Model steps ----

Task<Status> runCondStep(ml::MultiArray conditioning, KVCacheState& state, ml::Model condModel,
                         const PocketTtsLayerKeys& condLayerKeys) {
    // The state may have more layers than the keys name; only the first `layers` are fed to the
    // model and replaced.
    const std::size_t layers = condLayerKeys.cacheKeys.size();
    if (state.caches.size() < layers || state.positions.size() < layers)
        co_return processingFailed(
            fmt::format("KV cache state has {} layers, cond_step needs {}", state.caches.size(), layers));
    ml::FeatureMap inputs{{"conditioning", std::move(conditioning)}};
    addLayerInputs(inputs, state, layers);
    auto outputs = co_await condModel.predictionAsync(ml::DictionaryFeatureProvider(std::move(inputs)));
    if (!outputs) co_return platform::fail(outputs.error());
    co_return takeLayerOutputs(*outputs, condLayerKeys, state, "cond_step");
}

// The state is replaced only after the transformer output and EOS logit have both been read. A
// missing output or a prediction failure therefore leaves the cache as it was, while a missing
// cache or position output can leave it partly replaced.
Task<Result<FlowLMOutput>> runFlowLMStep(ml::MultiArray sequence, ml::MultiArray bos, KVCacheState& state,
                                         ml::Model stepModel, const PocketTtsLayerKeys& flowlmLayerKeys) {
    if (!flowlmLayerKeys.transformerOut || !flowlmLayerKeys.eosLogit)
        co_return processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    const std::size_t layers = flowlmLayerKeys.cacheKeys.size();
    if (state.caches.size() < layers || state.positions.size() < layers)
        co_return processingFailed(
            fmt::format("KV cache state has {} layers, flowlm_step needs {}", state.caches.size(), layers));
    ml::FeatureMap inputs{{"sequence", std::move(sequence)}, {"bos_emb", std::move(bos)}};
    addLayerInputs(inputs, state, layers);
    auto outputs = co_await stepModel.predictionAsync(ml::DictionaryFeatureProvider(std::move(inputs)));
    if (!outputs) co_return platform::fail(outputs.error());
    auto transformer = ml::multiArrayFeature(*outputs, *flowlmLayerKeys.transformerOut);
    if (!transformer) co_return processingFailed("Missing flowlm_step transformer output");
    const auto eos = ml::multiArrayFeature(*outputs, *flowlmLayerKeys.eosLogit);
    if (!eos) co_return processingFailed("Missing flowlm_step EOS logit");
    auto logit = floatValues(*eos, 1, "flowlm_step EOS logit");
    if (!logit) co_return platform::fail(logit.error());
    if (auto taken = takeLayerOutputs(*outputs, flowlmLayerKeys, state, "flowlm_step"); !taken)
        co_return platform::fail(taken.error());
    co_return FlowLMOutput{std::move(*transformer), (*logit)[0]};
}

// The velocity is taken from the first declared output, in the model's description order, that has
// at least latentDim values, so its output name is not fixed. Only the first latentDim values are
// used.
Task<Result<std::vector<float>>> runFlowDecoder(ml::MultiArray transformer, std::vector<float> latent,
                                                ml::Model flowModel, float s, float t) {
    auto latentArray = floatArray({1, 32}, latent);
    if (!latentArray) co_return platform::fail(latentArray.error());
    auto sArray = scalarArray({1, 1}, s);
    if (!sArray) co_return platform::fail(sArray.error());
    auto tArray = scalarArray({1, 1}, t);
    if (!tArray) co_return platform::fail(tArray.error());
    ml::FeatureMap inputs;
    inputs.emplace("transformer_out", std::move(transformer));
    inputs.emplace("latent", *latentArray);
    inputs.emplace("s", *sArray);
    inputs.emplace("t", *tArray);
    auto outputs = co_await flowModel.predictionAsync(ml::DictionaryFeatureProvider(std::move(inputs)));
    if (!outputs) co_return platform::fail(outputs.error());
    // The first output, in the model's declared order, that can hold a velocity.
    for (const auto& output : flowModel.modelDescription().outputs) {
        const auto array = ml::multiArrayFeature(*outputs, output.name);
        if (array && array->count() >= PocketTtsConstants::latentDim)
            co_return floatValues(*array, PocketTtsConstants::latentDim, "Flow decoder velocity");
    }
    co_return processingFailed("Missing flow decoder velocity output");
}

// Box–Muller transform: each value is sqrt(temperature) × sqrt(−2 ln u1) × cos(2π u2), giving a
// normal draw with standard deviation sqrt(temperature) (about 0.837 at 0.7). Adding the denormal
// minimum keeps log from seeing 0, and the angle constant sits just below 2π. Each call takes two
// RNG draws per latent value, so the call order decides all later noise.
std::vector<float> flowNoise(SeededRNG& rng, float temperature) {
    constexpr float scale = 1.0f / 16777216.0f;  // 2^-24
    constexpr float tiny = std::numeric_limits<float>::denorm_min();  // 2^-149
    constexpr float twoPiBelow = 6.2831850f;
    const float amplitude = std::sqrt(temperature);
    std::vector<float> x(PocketTtsConstants::latentDim);
    for (auto& value : x) {
        const float u1 = static_cast<float>(rng.next(16777217u)) * scale;
        const float u2 = static_cast<float>(rng.next(16777217u)) * scale;
        value = amplitude * std::sqrt(-2.0f * std::log(u1 + tiny)) * std::cos(u2 * twoPiBelow);
    }
    return x;
}

// Euler integration from the noise: for steps = 8, dt = 0.125, step k evaluates the velocity at
// (s, t) = (k/8, (k+1)/8) and adds v × dt. With steps ≤ 0 the noise is returned unchanged, but the
// RNG has still advanced. The transformer output is cut to embeddingDim values once and reused at
// every step.
Task<Result<std::vector<float>>> flowDecode(ml::MultiArray transformerOut, int steps, ml::Model flowModel,
                                            SeededRNG& rng, float temperature) {
    std::vector<float> x = flowNoise(rng, temperature);
    auto first = floatValues(transformerOut, PocketTtsConstants::embeddingDim, "flowlm_step transformer output");
    if (!first) co_return platform::fail(first.error());
    auto transformer = floatArray({1, PocketTtsConstants::embeddingDim}, *first);
    if (!transformer) co_return platform::fail(transformer.error());
    if (steps <= 0) co_return x;
    const float dt = 1.0f / static_cast<float>(steps);
    for (int k = 0; k < steps; ++k) {
        const float s = dt * static_cast<float>(k);
        const float t = dt * static_cast<float>(k + 1);
        auto v = co_await runFlowDecoder(*transformer, x, flowModel, s, t);
        if (!v) co_return platform::fail(v.error());
        for (std::size_t j = 0; j < x.size(); ++j) x[j] = x[j] + (*v)[j] * dt;
    }
    co_return x;
}

// ---- Prompt preparation ----

Task<Result<KVCacheState>> prefillKVCache(const PocketTtsVoiceData& voice,
                                          const std::vector<std::vector<float>>& textEmbeddings,
                                          ml::Model condModel, const PocketTtsLayerKeys& condLayerKeys) {
    // A snapshot voice loads its cache directly and skips the audio prompt. Any other voice starts
    // from an empty cache and feeds promptLength rows of 1024 floats through cond_step one by one;
    // a promptLength of 3, for example, needs at least 3072 floats. The text rows always follow
    // the voice.
    const int layers = static_cast<int>(condLayerKeys.cacheKeys.size());
    Result<KVCacheState> state = voice.cacheSnapshot
                                     ? kvCacheFromSnapshot(voice.cacheSnapshot->layers, voice.cacheSnapshot->cacheSeqLen, layers)
                                     : emptyKVCache(layers);
    if (!state) co_return state;
    if (!voice.cacheSnapshot) {
        const std::int64_t length = voice.promptLength;
        if (length < 0 || std::cmp_less(voice.audioPrompt.size(), length * kRow))
            co_return processingFailed(fmt::format("voice audio prompt holds {} floats, expected {} frames of {}",
                                                   voice.audioPrompt.size(), length, kRow));
        for (std::int64_t p = 0; p < length; ++p) {
            auto frame = conditioningFrame(voice.audioPrompt, static_cast<std::size_t>(p * kRow), kRow);
            if (!frame) co_return platform::fail(frame.error());
            if (auto step = co_await runCondStep(*frame, *state, condModel, condLayerKeys); !step)
                co_return platform::fail(step.error());
        }
    }
    if (auto text = co_await conditionOnRows(textEmbeddings, *state, condModel, condLayerKeys); !text)
        co_return platform::fail(text.error());
    logger().info(fmt::format("KV cache prefilled to position {}", static_cast<std::int64_t>(firstPosition(*state))));
    co_return state;
}

// Every row must hold at least 1024 floats, and only its first 1024 are used. An empty row list
// leaves the state unchanged.
Task<Status> conditionOnRows(const std::vector<std::vector<float>>& rows, KVCacheState& state, ml::Model condModel,
                             const PocketTtsLayerKeys& condLayerKeys) {
    for (const auto& row : rows) {
        if (std::cmp_less(row.size(), kRow))
            co_return processingFailed(fmt::format("text embedding row holds {} floats, expected {}", row.size(), kRow));
        auto frame = conditioningFrame(row, 0, kRow);
        if (!frame) co_return platform::fail(frame.error());
        if (auto step = co_await runCondStep(*frame, state, condModel, condLayerKeys); !step)
            co_return platform::fail(step.error());
    }
    co_return platform::ok();
}

// Normalises the text: trim, collapse whitespace runs to single spaces, strip trailing ',', ';'
// and ':', uppercase a leading letter, and end it with '.' unless it already ends in . ! or ?.
// Texts under the word limit get eight leading spaces and the short guess; "  world  " becomes "
// World.". Blank input counts 0 words and so comes back as eight spaces.
std::pair<std::string, int> prepareTextPrompt(std::string_view input) {
    namespace text = platform::text;
    std::string s = text::trim(input, text::CharacterSet::whitespacesAndNewlines);
    static const text::Regex whitespace = text::Regex::fixed("\\s+");
    s = whitespace.replaceAll(s, " ");
    while (!s.empty() && (s.back() == ',' || s.back() == ';' || s.back() == ':')) s.pop_back();
    s = text::trim(s, text::CharacterSet::whitespaces);
    if (!s.empty()) {
        const auto first = text::decodeUtf8(s, 0);
        if (text::isLetter(first.codePoint))
            s = text::uppercased(std::string_view(s).substr(0, first.length)) + s.substr(first.length);
        const char last = s.back();
        if (last != '.' && last != '!' && last != '?') s += '.';
    }
    if (countWords(s) >= static_cast<std::size_t>(PocketTtsConstants::shortTextWordLimit))
        return {s, PocketTtsConstants::framesAfterEosLong};
    return {std::string(8, ' ') + s, PocketTtsConstants::framesAfterEosShort};
}

// Each token selects row `id` of a table laid out as consecutive 1024-float rows. Out-of-range ids
// are clamped with a warning: with 100 rows, 150 becomes 99 and −1 becomes 0. A table shorter than
// one row is an error.
Result<std::vector<std::vector<float>>> embedTokens(std::span<const int> tokens, std::span<const float> table) {
    const auto rows = static_cast<std::int64_t>(table.size()) / kRow;
    if (rows == 0)
        return processingFailed(fmt::format("text embedding table holds {} floats, fewer than one row of {}",
                                            table.size(), kRow));
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(tokens.size());
    for (const int token : tokens) {
        std::int64_t id = token;
        if (id < 0 || id >= rows) {
            logger().warning(fmt::format("Token ID {} out of range [0, {}), clamping", id, rows));
            id = std::clamp<std::int64_t>(id, 0, rows - 1);
        }
        const auto begin = table.begin() + id * kRow;
        embeddings.emplace_back(begin, begin + kRow);
    }
    return embeddings;
}

Result<PreparedPrompt> preparePrompt(std::string_view rawText, const PocketTtsConstantsBundle& constants) {
    auto [prompt, guess] = prepareTextPrompt(rawText);
    std::vector<int> tokens;
    if (!prompt.empty()) tokens = constants.tokenizer.encode(prompt);
    auto rows = embedTokens(tokens, constants.textEmbedTable);
    if (!rows) return platform::fail(rows.error());
    return PreparedPrompt{std::move(prompt), guess, std::move(*rows)};
}

// The estimate is (words + 2) × 12.5, truncated: 1 word gives 37, 2 give 50, 8 give 125, and blank
// text gives 25.
std::int64_t estimateMaxFrames(std::string_view text) {
    return static_cast<std::int64_t>((static_cast<double>(countWords(text)) + 2.0) * 12.5);
}

// Each generated frame takes one cache position, so the budget cannot exceed what the voice and
// text left free. If more positions are used than exist, the budget becomes 0 and no step runs.
std::int64_t clampFrameBudget(std::int64_t budget, std::int64_t usedPositions) {
    const std::int64_t left = std::max<std::int64_t>(0, kCapacity - usedPositions);
    if (budget <= left) return budget;
    logger().warning(fmt::format("Frame budget {} cut to {}: the voice and text fill {} of {} cache positions", budget,
                                 left, usedPositions, kCapacity));
    return left;
}

// The first flowlm step gets an all-NaN latent as its sequence; every later step gets the previous
// frame's latent.
Result<ml::MultiArray> bosSequence() {
    const std::vector<float> nan(PocketTtsConstants::latentDim, std::numeric_limits<float>::quiet_NaN());
    return floatArray({1, 1, PocketTtsConstants::latentDim}, nan);
}

Result<ml::MultiArray> latentSequence(std::span<const float> latent) {
    if (std::cmp_not_equal(latent.size(), PocketTtsConstants::latentDim))
        return processingFailed(fmt::format("latent holds {} values, expected {}", latent.size(),
                                            PocketTtsConstants::latentDim));
    return floatArray({1, 1, PocketTtsConstants::latentDim}, latent);
}

Result<ml::MultiArray> bosEmbeddingArray(const PocketTtsConstantsBundle& constants) {
    if (std::cmp_not_equal(constants.bosEmbedding.size(), PocketTtsConstants::latentDim))
        return processingFailed(fmt::format("bos embedding holds {} values, expected {}", constants.bosEmbedding.size(),
                                            PocketTtsConstants::latentDim));
    return floatArray({PocketTtsConstants::latentDim}, constants.bosEmbedding);
}

// ---- The frame loop ----

Task<Status> generatePrompt(std::string rawText, const PocketTtsVoiceData& voice, PromptContext context) {
    // A fresh KV state is prefilled from the voice and this text, then frames are generated. The
    // raw text, not the prepared one, is passed on, and the budget counts its words.
    auto prepared = preparePrompt(rawText, context.constants);
    if (!prepared) co_return platform::fail(prepared.error());
    const Models& models = context.models;
    auto state = co_await prefillKVCache(voice, prepared->embeddings, models.condStep, models.condLayerKeys);
    if (!state) co_return platform::fail(state.error());
    co_return co_await generateFrames(std::move(rawText), prepared->framesAfterEosGuess, *state, std::move(context));
}

// The budget is clamped against layer 0's position after prefill. The loop ends at the budget, on
// cancellation, or framesAfterEos steps after the first EOS crossing; an error from any model call
// ends it with that error.
Task<Status> generateFrames(std::string rawText, int guess, KVCacheState& state, PromptContext context) {
    const Models& models = context.models;
    const std::int64_t budget =
        clampFrameBudget(estimateMaxFrames(rawText), static_cast<std::int64_t>(firstPosition(state)));
    auto sequence = bosSequence();
    if (!sequence) co_return platform::fail(sequence.error());
    const std::int64_t framesAfterEos = guess + PocketTtsConstants::eosExtraFrames;
    std::optional<std::int64_t> eosStep;

    for (std::int64_t step = 0; step < budget; ++step) {
        // Cancellation is checked only between steps, before each flowlm call; a step that has
        // begun runs to its end.
        if (context.isCancelled && context.isCancelled()) break;
        auto out = co_await runFlowLMStep(*sequence, context.bosEmbedding, state, models.flowlmStep,
                                          models.flowlmLayerKeys);
        if (!out) co_return platform::fail(out.error());
        // The threshold comparison is strict, and only the first crossing is recorded.
        // onEndOfSpeech, when set, replaces the default log line.
        if (out->eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            if (context.onEndOfSpeech)
                context.onEndOfSpeech(step);
            else
                logger().info(fmt::format("End of speech at step {}", step));
        }
        // The stop check comes after the LM call, so the last step costs one LM call and yields no
        // frame. With EOS at step 0 and framesAfterEos 5, frames come from steps 0 to 4 and step 5
        // ends the loop after 6 calls.
        if (eosStep && step >= *eosStep + framesAfterEos) break;
        auto latent = co_await flowDecode(out->transformerOut, PocketTtsConstants::flowSteps, models.flowDecoder,
                                          context.rng, context.temperature);
        if (!latent) co_return platform::fail(latent.error());
        auto audio = co_await decodeMimi(*latent, context.mimi, models.mimiDecoder, models.mimiKeys);
        if (!audio) co_return platform::fail(audio.error());
        // The new latent becomes the next step's sequence.
        sequence = latentSequence(*latent);
        if (!sequence) co_return platform::fail(sequence.error());
        // Without onFrame the frame is dropped and the loop does not give way.
        if (context.onFrame) {
            context.onFrame(Frame{std::move(*audio), std::move(*latent), step});
            // Give way after each frame, so that its consumer runs (and may stop
            // us) even when the models answer without suspending.
            co_await platform::resumeOn(co_await platform::currentExecutor());
        }
    }
    co_return platform::ok();
}

}  // namespace auralith::PocketTtsSynthesizer
