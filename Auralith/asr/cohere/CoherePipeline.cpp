#include "Auralith/asr/cohere/CoherePipeline.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/accel/Half.h"
#include "platform/accel/Simd.h"
#include "platform/accel/Vector.h"
#include "platform/runtime/Strand.h"
#include "platform/text/Unicode.h"
#include "platform/values/Json.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Task;

namespace {

constexpr int kLayers = CohereAsrConfig::numDecoderLayers;
constexpr int kPositions = CohereAsrConfig::maxSequenceLength;
constexpr float kMasked = -10000.0f;

platform::Error cohereError(CohereAsrError error) { return toError(error); }

double wallClockSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets elements [begin, end) of a dense array to `value`: 16- and 32-bit
// floats through their raw storage, other types element by element.
void fillRange(const ml::MultiArray& array, std::int64_t begin, std::int64_t end, float value) {
    if (begin >= end) return;
    switch (array.dataType()) {
        case ml::DataType::float16:
            std::fill(array.dataAs<platform::accel::Half>() + begin, array.dataAs<platform::accel::Half>() + end,
                      platform::accel::floatToHalf(value));
            break;
        case ml::DataType::float32: std::fill(array.dataAs<float>() + begin, array.dataAs<float>() + end, value); break;
        default:
            for (std::int64_t i = begin; i < end; ++i) array.set(i, value);
    }
}

// All elements of `logits` as floats into `scores` (whose storage is
// reused); returns the largest (NaN never wins). Dense Float16 logits never
// come here: HalfScoreChooser reads them as they are.
std::optional<float> readScores(const ml::MultiArray& logits, std::vector<float>& scores) {
    const auto count = static_cast<std::size_t>(logits.count());
    scores.resize(count);
    if (logits.isDense() && logits.dataType() == ml::DataType::float32) {
        std::copy_n(logits.dataAs<float>(), count, scores.begin());
    } else {
        for (std::size_t i = 0; i < count; ++i)
            scores[i] = logits.isDense() ? logits.getFloat(static_cast<std::int64_t>(i))
                                         : static_cast<float>(logits.getLogical(static_cast<std::int64_t>(i)));
    }
    return platform::accel::maxValue(scores);
}

// The index of the highest score, the lowest among equals, after the
// penalty and the ban changed scores of ids in `history` only; `rawMax` is
// the largest score before they did. The answer is that of an arg-max over
// all scores, found without another full pass when the highest score
// survives: no score outside the history exceeds rawMax, none inside it
// exceeds their own maximum, so the larger of the two, when some score
// still holds it, is the maximum.
int chooseToken(std::span<const float> scores, std::optional<float> rawMax, std::span<const int> history) {
    if (rawMax) {
        float top = *rawMax;
        for (int id : history)
            if (id >= 0 && static_cast<std::size_t>(id) < scores.size() && scores[static_cast<std::size_t>(id)] > top)
                top = scores[static_cast<std::size_t>(id)];
        for (std::size_t i = 0; i < scores.size(); ++i)
            if (scores[i] == top) return static_cast<int>(i);
    }
    const auto best = platform::accel::argmax(scores);
    return best ? static_cast<int>(best->index) : 0;
}

// "k_cache_0", "v_cache_0", "k_cache_1", ... and their "_out" forms.
struct CacheNames {
    std::array<std::string, 2 * kLayers> inputs, outputs;
    // The output names in the order a feature map keeps them, with their
    // position in `outputs`: one walk over a step's outputs finds them all.
    std::vector<std::pair<std::string, std::size_t>> sortedOutputs;
    CacheNames() {
        for (int i = 0; i < kLayers; ++i) {
            inputs[2 * i] = fmt::format("k_cache_{}", i);
            inputs[2 * i + 1] = fmt::format("v_cache_{}", i);
            outputs[2 * i] = inputs[2 * i] + "_out";
            outputs[2 * i + 1] = inputs[2 * i + 1] + "_out";
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) sortedOutputs.emplace_back(outputs[i], i);
        std::sort(sortedOutputs.begin(), sortedOutputs.end());
    }
};
const CacheNames& cacheNames() {
    static const CacheNames names;
    return names;
}

// A decimal integer: an optional sign, then one or more digits, nothing else;
// nothing when it does not fit 64 bits.
std::optional<std::int64_t> parseTokenId(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed with its sign so that the most negative value fits.
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

Result<std::map<std::int64_t, std::string>> readVocabulary(const fs::path& directory) {
    const fs::path file = directory / "vocab.json";
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad())
        return platform::fail(platform::Error::make("CoherePipeline.file", 260, "fileReadNoSuchFile",
                                                    "The file \"vocab.json\" couldn't be opened: " + file.string()));
    auto parsed = platform::decodeJsonSorted(text.str());
    if (!parsed)
        return platform::fail(platform::Error::make(
            "CoherePipeline.json", parsed.error().code, "dataCorrupted",
            fmt::format("The vocabulary is not valid JSON: {}", parsed.error().description)));
    const nlohmann::json& json = *parsed;
    const bool valid = json.is_object() && std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); });
    if (!valid) return platform::fail(cohereError(CohereAsrError::modelNotFound("Invalid vocab.json format")));
    std::map<std::int64_t, std::string> vocabulary;
    for (const auto& [name, value] : json.items())
        if (auto id = parseTokenId(name)) vocabulary[*id] = value.template get<std::string>();
    CoherePipeline::logger().info(fmt::format("Loaded vocabulary with {} tokens", vocabulary.size()));
    return vocabulary;
}

}  // namespace

// ---- Decoding rules ---------------------------------------------------------

namespace cohere_decoding {

void applyRepetitionPenalty(std::span<float> scores, std::span<const int> history, float penalty,
                            std::vector<std::uint8_t>& seen) {
    if (penalty == 1.0f || history.empty()) return;
    if (seen.size() < scores.size()) seen.resize(scores.size(), 0);
    std::uint8_t* flags = seen.data();  // a plain pointer: byte stores would make the vector's be reloaded
    for (int id : history) {
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size() || flags[id]) continue;
        flags[id] = 1;  // each distinct id once
        float& v = scores[static_cast<std::size_t>(id)];
        v = v >= 0 ? v / penalty : v * penalty;
    }
    for (int id : history)
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) flags[id] = 0;
}

void applyRepetitionPenalty(std::span<float> scores, std::span<const int> history, float penalty) {
    std::vector<std::uint8_t> seen;
    applyRepetitionPenalty(scores, history, penalty, seen);
}

void banRepeatedNgrams(std::span<float> scores, std::span<const int> history, int n) {
    const auto a = static_cast<std::ptrdiff_t>(history.size());
    if (n < 1 || a < n - 1) return;
    auto ban = [&](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = -1e9f;
    };
    if (n == 1) {
        for (int id : history) ban(id);
        return;
    }
    const int* prefix = history.data() + (a - (n - 1));
    for (std::ptrdiff_t i = 0; i <= a - n; ++i) {
        // Compared by hand: std::equal on ints becomes a memcmp call each time.
        std::ptrdiff_t k = 0;
        while (k < n - 1 && history[static_cast<std::size_t>(i + k)] == prefix[k]) ++k;
        if (k == n - 1) ban(history[static_cast<std::size_t>(i + n - 1)]);
    }
}

namespace {

// Half floats are compared through 16-bit keys: ±magnitude, so that −0 and
// +0 are equal and the order is that of the values; a NaN's key lies outside
// [−infinity, +infinity] and is never taken for a number.
constexpr std::int16_t kInfinityKey = 0x7c00;
// The row is walked in blocks of this many ids; blocks that hold none of the
// history's take the fast loop.
constexpr std::size_t kBlock = 256;

std::int16_t halfKey(platform::accel::Half h) {
    const int magnitude = h & 0x7fff;
    return static_cast<std::int16_t>((h & 0x8000) ? -magnitude : magnitude);
}
bool isNumberKey(int key) { return key >= -kInfinityKey && key <= kInfinityKey; }
bool isTouched(const std::vector<std::uint8_t>& flags, std::size_t i) { return flags[i] != 0; }

// The first untouched index holding the largest number, the plain way; -1
// when no untouched value is a number.
std::ptrdiff_t firstLargestPlain(std::span<const platform::accel::Half> logits, const std::vector<std::uint8_t>& touched) {
    std::ptrdiff_t best = -1;
    int bestKey = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const int key = halfKey(logits[i]);
        if (isTouched(touched, i) || !isNumberKey(key)) continue;
        if (best < 0 || key > bestKey) {
            best = static_cast<std::ptrdiff_t>(i);
            bestKey = key;
        }
    }
    return best;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::int16_t horizontalMax(__m256i lanes) {
    const __m128i m = _mm_max_epi16(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    // minpos finds an unsigned minimum: 0x7fff − x turns the largest x into it.
    const __m128i flipped = _mm_sub_epi16(_mm_set1_epi16(0x7fff), m);
    return static_cast<std::int16_t>(0x7fff - (_mm_cvtsi128_si32(_mm_minpos_epu16(flipped)) & 0xffff));
}
__attribute__((target("avx2"))) std::int16_t horizontalMin(__m256i lanes) {
    const __m128i m = _mm_min_epi16(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    const __m128i unsignedOrder = _mm_xor_si128(m, _mm_set1_epi16(INT16_MIN));
    return static_cast<std::int16_t>((_mm_cvtsi128_si32(_mm_minpos_epu16(unsignedOrder)) & 0xffff) ^ 0x8000);
}

template <bool smallest>
__attribute__((target("avx2"))) inline __m256i pick(__m256i a, __m256i b) {
    if constexpr (smallest) return _mm256_min_epi16(a, b);
    else return _mm256_max_epi16(a, b);
}

// The largest (or, with `smallest`, the smallest) bit pattern of the
// untouched halves read as signed numbers; touched lanes take a value that
// cannot be it.
template <bool smallest>
__attribute__((target("avx2"))) int extremePattern(std::span<const platform::accel::Half> logits,
                                                   const std::vector<std::uint8_t>& touched,
                                                   const std::vector<std::uint8_t>& dirty) {
    const __m256i neutral = _mm256_set1_epi16(smallest ? INT16_MAX : INT16_MIN);
    const std::size_t vectors = logits.size() / 16;
    const auto* source = reinterpret_cast<const __m256i*>(logits.data());
    // Four chains so that no step waits for the one before.
    __m256i a = neutral, b = neutral, c = neutral, d = neutral;
    for (std::size_t v = 0; v < vectors;) {
        const std::size_t blockEnd = std::min(vectors, (v / (kBlock / 16) + 1) * (kBlock / 16));
        if (!dirty[v / (kBlock / 16)]) {
            for (; v + 4 <= blockEnd; v += 4) {
                a = pick<smallest>(a, _mm256_loadu_si256(source + v));
                b = pick<smallest>(b, _mm256_loadu_si256(source + v + 1));
                c = pick<smallest>(c, _mm256_loadu_si256(source + v + 2));
                d = pick<smallest>(d, _mm256_loadu_si256(source + v + 3));
            }
        }
        for (; v < blockEnd; ++v) {
            const __m256i x = _mm256_loadu_si256(source + v);
            // Flags of 0xff widen to lanes of all ones.
            const __m128i flags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(touched.data() + v * 16));
            a = pick<smallest>(a, _mm256_blendv_epi8(x, neutral, _mm256_cvtepi8_epi16(flags)));
        }
    }
    const __m256i all = pick<smallest>(pick<smallest>(a, b), pick<smallest>(c, d));
    int result = smallest ? horizontalMin(all) : horizontalMax(all);
    for (std::size_t i = vectors * 16; i < logits.size(); ++i) {
        if (isTouched(touched, i)) continue;
        const int pattern = static_cast<std::int16_t>(logits[i]);
        result = smallest ? std::min(result, pattern) : std::max(result, pattern);
    }
    return result;
}

// The same as firstLargestPlain, sixteen at a time. The bit patterns of
// non-negative halves, read as signed numbers, order as their values, so the
// largest pattern of the untouched ids is their largest value when it is not
// negative; only when all are negative does a second walk look for the
// smallest pattern, the one nearest zero. A largest pattern above
// infinity's is a NaN: the plain walk decides. A last walk finds the first
// untouched id with the key found.
__attribute__((target("avx2"))) std::ptrdiff_t firstLargestAvx2(std::span<const platform::accel::Half> logits,
                                                                const std::vector<std::uint8_t>& touched,
                                                                const std::vector<std::uint8_t>& dirty) {
    const int top = extremePattern<false>(logits, touched, dirty);
    if (top > kInfinityKey) return firstLargestPlain(logits, touched);
    const int key = top >= 0 ? top : -(extremePattern<true>(logits, touched, dirty) & 0x7fff);
    if (!isNumberKey(key)) return -1;  // nothing untouched, or only NaN

    const std::size_t vectors = logits.size() / 16;
    const auto* source = reinterpret_cast<const __m256i*>(logits.data());
    const __m256i magnitude = _mm256_set1_epi16(0x7fff), wanted = _mm256_set1_epi16(static_cast<short>(key));
    for (std::size_t v = 0; v < vectors; ++v) {
        const __m256i x = _mm256_loadu_si256(source + v);
        // One bit a lane (the mask has two).
        auto hits = static_cast<unsigned>(_mm256_movemask_epi8(
                        _mm256_cmpeq_epi16(_mm256_sign_epi16(_mm256_and_si256(x, magnitude), x), wanted))) &
                    0x55555555u;
        for (; hits; hits &= hits - 1) {
            const std::size_t i = v * 16 + static_cast<std::size_t>(std::countr_zero(hits)) / 2;
            if (!isTouched(touched, i)) return static_cast<std::ptrdiff_t>(i);
        }
    }
    for (std::size_t i = vectors * 16; i < logits.size(); ++i)
        if (!isTouched(touched, i) && halfKey(logits[i]) == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}
#endif

}  // namespace

int HalfScoreChooser::choose(std::span<const platform::accel::Half> logits, std::span<const int> history,
                             float penalty, int ngramSize) {
    const std::size_t count = logits.size();
    if (count == 0) return 0;
    if (scores_.size() != count) {
        scores_.assign(count, 0.0f);
        touched_.assign(count, 0);
        dirty_.assign(count / kBlock + 1, 0);
    }
    // A decode's history (108 ids at most) fits from the first step on, so
    // its later steps never allocate.
    if (const std::size_t room = std::max<std::size_t>(history.size(), 128); ids_.capacity() < room) {
        ids_.reserve(room);
        idHalves_.reserve(room);
        idScores_.reserve(room);
    }

    // The history's ids leave the comparison of raw scores; their own
    // scores, after the two rules, are compared with its winner below.
    // (Plain pointers: stores through the flags would otherwise make the
    // compiler reload every vector's storage each time round.)
    ids_.resize(history.size());
    idHalves_.resize(history.size());
    int* ids = ids_.data();
    platform::accel::Half* halves = idHalves_.data();
    std::uint8_t* touched = touched_.data();
    std::uint8_t* dirty = dirty_.data();
    std::size_t inside = 0;
    for (int id : history) {
        if (id < 0 || static_cast<std::size_t>(id) >= count) continue;
        const auto at = static_cast<std::size_t>(id);
        ids[inside] = id;
        halves[inside++] = logits[at];
        touched[at] = 0xff;
        dirty[at / kBlock] = 1;
    }
    ids_.resize(inside);
    idHalves_.resize(inside);
    idScores_.resize(inside);
    platform::accel::convertHalfToFloat(idHalves_, idScores_);
#if defined(__x86_64__)
    std::ptrdiff_t best = platform::accel::canUse(platform::accel::Isa::avx2) ? firstLargestAvx2(logits, touched_, dirty_) : firstLargestPlain(logits, touched_);
#else
    std::ptrdiff_t best = firstLargestPlain(logits, touched_);
#endif
    for (std::size_t k = 0; k < inside; ++k) {
        touched[ids[k]] = 0;
        dirty[static_cast<std::size_t>(ids[k]) / kBlock] = 0;
    }
    float bestValue = best >= 0 ? platform::accel::halfToFloat(logits[static_cast<std::size_t>(best)]) : 0.0f;

    // A penalty of at least 1 never raises a score and the ban lowers it to
    // −1e9, so an id whose raw score and −1e9 both lie below the untouched
    // winner (or equal it from a higher index) cannot win. Only the others
    // get their score after the rules: the penalty as applyRepetitionPenalty
    // applies it (once per id, from the raw score), then the ban over it.
    const bool onlyLowers = penalty >= 1.0f;
    float* scores = scores_.data();
    std::size_t candidates = 0;
    for (std::size_t k = 0; k < inside; ++k) {
        const float raw = idScores_[k];
        const float ceiling = std::isnan(raw) || raw < -1e9f ? -1e9f : raw;
        if (onlyLowers && best >= 0 && (ceiling < bestValue || (ceiling == bestValue && ids[k] > best))) continue;
        ids[candidates++] = ids[k];
        scores[ids[k]] = penalty == 1.0f ? raw : raw >= 0 ? raw / penalty : raw * penalty;
    }
    if (candidates == 0) return static_cast<int>(std::max<std::ptrdiff_t>(best, 0));
    banRepeatedNgrams(scores_, history, ngramSize);  // writes only ids of the history
    for (std::size_t k = 0; k < candidates; ++k) {
        const int id = ids[k];
        const float value = scores[id];
        if (std::isnan(value)) continue;
        if (best < 0 || value > bestValue || (value == bestValue && id < best)) {
            best = id;
            bestValue = value;
        }
    }
    return static_cast<int>(std::max<std::ptrdiff_t>(best, 0));
}

}  // namespace cohere_decoding

// ---- Variant ----------------------------------------------------------------

std::string_view CohereDecoderVariant::fileName() const {
    return value_ == v2 ? "cohere_decoder_cache_external_v2.mlmodelc" : "cohere_decoder_cache_external.mlmodelc";
}

// ---- Pipeline -----------------------------------------------------------------

struct CoherePipeline::Impl {
    Impl(CohereMelSpectrogram mel, platform::Executor& executor) : melExtractor(std::move(mel)), strand(executor) {}
    CohereMelSpectrogram melExtractor;
    mutable platform::Strand strand;
};

CoherePipeline::CoherePipeline(CohereMelSpectrogram melExtractor, platform::Executor* executor)
    : impl_(std::make_shared<const Impl>(std::move(melExtractor), executor ? *executor : ml::predictionExecutor())) {}

const CohereMelSpectrogram& CoherePipeline::melExtractor() const { return impl_->melExtractor; }

const AppLogger& CoherePipeline::logger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

Task<Result<CoherePipeline::LoadedModels>> CoherePipeline::loadModels(fs::path encoderDirectory,
                                                                      fs::path decoderDirectory,
                                                                      fs::path vocabularyDirectory,
                                                                      DecoderVariant variant,
                                                                      ml::ComputeUnits computeUnits) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDirectory / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDirectory / variant.fileName();
    std::error_code ec;
    if (!fs::exists(decoderPath, ec))
        co_return platform::fail(cohereError(CohereAsrError::modelNotFound(
            fmt::format("Decoder not found at {} (variant: {}).", decoderPath.string(), variant.caseName()))));

    logger().info("Loading encoder from " + encoderPath.string());
    auto encoder = ml::Model::load(encoderPath, configuration);
    if (!encoder) co_return platform::fail(encoder.error());
    logger().info("Loading decoder from " + decoderPath.string());
    auto decoder = ml::Model::load(decoderPath, configuration);
    if (!decoder) co_return platform::fail(decoder.error());
    if (!decoder->modelDescription().input("k_cache_0"))
        co_return platform::fail(cohereError(CohereAsrError::decodingFailed(
            fmt::format("Decoder {} is not cache-external (missing k_cache_0).", decoderPath.string()))));

    auto vocabulary = readVocabulary(vocabularyDirectory);
    if (!vocabulary) co_return platform::fail(vocabulary.error());
    co_return LoadedModels{std::move(*encoder), std::move(*decoder), std::move(*vocabulary), variant};
}

int CoherePipeline::validEncoderLength(int melValidFrames, int encoderFrames, int melFrames, int encoderFramesPerWindow) {
    const std::int64_t product = static_cast<std::int64_t>(melValidFrames) * encoderFramesPerWindow;
    const double scaled = std::ceil(static_cast<double>(product) / static_cast<double>(melFrames));
    return static_cast<int>(std::max(1.0, std::min(static_cast<double>(encoderFrames), scaled)));
}

Result<CoherePipeline::EncoderOutput> CoherePipeline::encode(const std::vector<std::vector<float>>& mel,
                                                             int validFrames, const ml::Model& encoder) const {
    const int rows = CohereAsrConfig::numMelBins;
    // Short input would leave the encoder reading past the features.
    if (mel.size() < static_cast<std::size_t>(rows) ||
        std::any_of(mel.begin(), mel.begin() + rows, [](const auto& row) { return row.size() < kMelFrames; }))
        return platform::fail(cohereError(CohereAsrError::encodingFailed(
            fmt::format("Mel features need {} rows of at least {} frames", rows, kMelFrames))));

    auto features = ml::MultiArray::make({1, rows, kMelFrames}, ml::DataType::float32);
    if (!features) return platform::fail(features.error());
    float* out = features->dataAs<float>();
    for (int m = 0; m < rows; ++m) std::copy_n(mel[m].begin(), kMelFrames, out + static_cast<std::size_t>(m) * kMelFrames);
    auto length = ml::MultiArray::make({1}, ml::DataType::int32);
    if (!length) return platform::fail(length.error());
    length->dataAs<std::int32_t>()[0] = validFrames;

    auto output = encoder.prediction(ml::DictionaryFeatureProvider({{"input_features", *features}, {"feature_length", *length}}));
    if (!output) return platform::fail(output.error());
    auto hidden = ml::multiArrayFeature(*output, "hidden_states");
    if (!hidden) return platform::fail(cohereError(CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'")));
    if (hidden->rank() < 2)
        return platform::fail(cohereError(CohereAsrError::encodingFailed(
            "Encoder output 'hidden_states' has shape " + ml::shapeText(hidden->shape()))));
    const int encoderFrames = static_cast<int>(hidden->shape()[1]);
    return EncoderOutput{*hidden, validEncoderLength(validFrames, encoderFrames, kMelFrames, kEncoderFramesPerWindow)};
}

Result<std::vector<int>> CoherePipeline::decode(const ml::MultiArray& hiddenStates, int encoderLength,
                                                CohereLanguage language, int maxNewTokens, int noRepeatNgramSize,
                                                const ml::Model& decoder, bool fixedLengthMask,
                                                float repetitionPenalty) const {
    // A budget below −10 would make a negative limit: nothing to generate.
    const int limit = static_cast<int>(
        std::min<std::int64_t>(std::int64_t{kPromptLength} + std::max(maxNewTokens, -kPromptLength), kPositions));
    if (limit <= 0) return std::vector<int>{};
    if (hiddenStates.rank() < 2)
        return platform::fail(cohereError(CohereAsrError::decodingFailed(
            "Encoder hidden states have shape " + ml::shapeText(hiddenStates.shape()))));

    ml::DataType cacheType = ml::DataType::float16;
    if (const auto* k0 = decoder.modelDescription().input("k_cache_0");
        k0 && k0->type == ml::FeatureType::multiArray && k0->multiArrayConstraint)
        cacheType = k0->multiArrayConstraint->dataType;

    const auto& names = cacheNames();
    // The first step reads sixteen zero caches. The decoder only reads its
    // inputs, so one zeroed array serves under all sixteen names; from then
    // on each name holds the decoder's own output.
    auto zeroCache = ml::MultiArray::make({1, CohereAsrConfig::numHeads, kPositions, CohereAsrConfig::headDim}, cacheType);
    if (!zeroCache) return platform::fail(zeroCache.error());

    const std::int64_t encoderFrames = hiddenStates.shape()[1];
    auto crossMask = ml::MultiArray::make({1, 1, 1, encoderFrames}, cacheType);
    if (!crossMask) return platform::fail(crossMask.error());
    fillRange(*crossMask, std::clamp<std::int64_t>(encoderLength, 0, encoderFrames), encoderFrames, kMasked);

    // The fixed mask is made once and opened one position per step.
    ml::MultiArray selfMask;
    if (fixedLengthMask) {
        auto made = ml::MultiArray::make({1, 1, 1, kPositions}, cacheType);
        if (!made) return platform::fail(made.error());
        selfMask = std::move(*made);
        fillRange(selfMask, 1, kPositions, kMasked);
    }

    auto inputId = ml::MultiArray::make({1, 1}, ml::DataType::int32);
    auto positionId = ml::MultiArray::make({1, 1}, ml::DataType::int32);
    if (!inputId) return platform::fail(inputId.error());
    if (!positionId) return platform::fail(positionId.error());

    const std::vector<int> prompt = language.promptTokenIds();
    int current = prompt[0];
    std::vector<int> history, generated;
    history.reserve(static_cast<std::size_t>(limit));
    generated.reserve(static_cast<std::size_t>(limit));
    std::vector<float> scores;
    std::vector<std::uint8_t> seen;
    cohere_decoding::HalfScoreChooser halfChooser;
    ml::DictionaryFeatureProvider outputs;
    static const ml::PredictionOptions kDefaultOptions;

    // The inputs are laid out once; each step only replaces what changed
    // (the caches, the growing mask) in place.
    ml::DictionaryFeatureProvider inputs(ml::FeatureMap{{"input_id", *inputId},
                                                        {"position_id", *positionId},
                                                        {"encoder_hidden_states", hiddenStates},
                                                        {"cross_attention_mask", *crossMask},
                                                        {"attention_mask", selfMask}});
    ml::FeatureMap& slots = inputs.mutableFeatures();
    std::array<ml::FeatureValue*, 2 * kLayers> cacheSlots{};
    for (std::size_t i = 0; i < cacheSlots.size(); ++i)
        cacheSlots[i] = &slots.insert_or_assign(names.inputs[i], *zeroCache).first->second;
    ml::FeatureValue& maskSlot = slots.find(std::string_view("attention_mask"))->second;

    for (int s = 0;; ++s) {
        inputId->dataAs<std::int32_t>()[0] = current;
        positionId->dataAs<std::int32_t>()[0] = s;
        if (fixedLengthMask) {
            if (s < kPositions) fillRange(selfMask, s, s + 1, 0.0f);
        } else {
            auto grown = ml::MultiArray::make({1, 1, 1, s + 1}, cacheType);
            if (!grown) return platform::fail(grown.error());
            maskSlot = std::move(*grown);
        }

        if (auto predicted = decoder.prediction(inputs, kDefaultOptions, outputs); !predicted)
            return platform::fail(predicted.error());

        // One walk over the outputs (kept in name order, as the cache names
        // are) finds the logits and the updated caches.
        const ml::MultiArray* logitsFound = nullptr;
        std::array<ml::FeatureValue*, 2 * kLayers> updated{};
        auto wanted = names.sortedOutputs.begin();
        for (auto& [name, value] : outputs.mutableFeatures()) {
            if (name == "logits") {
                logitsFound = value.multiArrayIf();
                continue;
            }
            int order = -1;
            while (wanted != names.sortedOutputs.end() && (order = wanted->first.compare(name)) < 0) ++wanted;
            if (order == 0 && value.multiArrayIf()) updated[(wanted++)->second] = &value;
        }
        if (!logitsFound)
            return platform::fail(cohereError(CohereAsrError::decodingFailed("Decoder output missing 'logits'")));
        const ml::MultiArray& logitArray = *logitsFound;
        int chosen = 0;
        if (logitArray.isDense() && logitArray.dataType() == ml::DataType::float16) {
            chosen = halfChooser.choose({logitArray.dataAs<platform::accel::Half>(),
                                         static_cast<std::size_t>(logitArray.count())},
                                        history, repetitionPenalty, noRepeatNgramSize);
        } else {
            const auto rawMax = readScores(logitArray, scores);
            if (seen.size() < scores.size()) seen.resize(scores.size(), 0);  // sized at the first step, like scores
            cohere_decoding::applyRepetitionPenalty(scores, history, repetitionPenalty, seen);
            cohere_decoding::banRepeatedNgrams(scores, history, noRepeatNgramSize);
            chosen = chooseToken(scores, rawMax, history);
        }

        history.push_back(current);
        if (s >= kPromptLength - 1) {
            if (chosen == CohereAsrConfig::SpecialTokens::eosTokenId) return generated;
            generated.push_back(chosen);
        }

        // The updated caches are the next step's inputs as they are: no copy.
        // They change places with the inputs they replace, which the next
        // prediction overwrites in `outputs`; so no reference count moves.
        for (int i = 0; i < kLayers; ++i)
            if (!updated[2 * i] || !updated[2 * i + 1])
                return platform::fail(cohereError(
                    CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i))));
        for (std::size_t i = 0; i < updated.size(); ++i) std::swap(*cacheSlots[i], *updated[i]);

        if (s + 1 == limit) return generated;
        current = s + 1 < kPromptLength ? prompt[static_cast<std::size_t>(s + 1)] : chosen;
    }
}

std::string CoherePipeline::detokenize(std::span<const int> tokenIds, const std::map<std::int64_t, std::string>& vocabulary) {
    if (tokenIds.empty()) return {};
    std::string text;
    std::string pending;
    auto flush = [&] {
        for (std::size_t at = 0; at < pending.size();) {
            const auto decoded = platform::text::decodeUtf8(pending, at);
            platform::text::appendUtf8(text, decoded.codePoint);
            at += std::max<std::size_t>(decoded.length, 1);
        }
        pending.clear();
    };
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (int id : tokenIds) {
        if (id < 5 || vocabulary.empty()) continue;
        const auto it = vocabulary.find(id);
        if (it == vocabulary.end() || it->second.empty() || it->second.starts_with("<|")) continue;
        const std::string& piece = it->second;
        if (piece.size() == 6 && piece.starts_with("<0x") && piece.back() == '>') {
            const int high = hexDigit(piece[3]), low = hexDigit(piece[4]);
            if (high >= 0 && low >= 0) {
                pending.push_back(static_cast<char>(high * 16 + low));
                continue;
            }
        }
        flush();
        text += piece;
    }
    flush();

    std::string spaced;
    spaced.reserve(text.size());
    static constexpr std::string_view kWordStart = "\u2581";
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, kWordStart.size(), kWordStart) == 0) {
            spaced.push_back(' ');
            at += kWordStart.size();
        } else {
            spaced.push_back(text[at++]);
        }
    }
    const auto first = spaced.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = spaced.find_last_not_of(" \t");
    return spaced.substr(first, last - first + 1);
}

std::vector<int> CoherePipeline::mergeOverlappingTokens(const std::vector<int>& a, const std::vector<int>& b, int window,
                                                        int minOverlap) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const std::size_t w = static_cast<std::size_t>(std::max(window, 0));
    const std::size_t tailLength = std::min(a.size(), w);
    const std::size_t headLength = std::min(b.size(), w);
    const int* tail = a.data() + (a.size() - tailLength);
    const int* head = b.data();

    // Longest common run by dynamic programming over the two windows; the
    // first run found wins among equals.
    std::vector<int> previous(headLength + 1, 0), row(headLength + 1, 0);
    int bestLength = 0;
    std::size_t bestEndInHead = 0;
    for (std::size_t i = 1; i <= tailLength; ++i) {
        for (std::size_t j = 1; j <= headLength; ++j) {
            row[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
            if (row[j] > bestLength) {
                bestLength = row[j];
                bestEndInHead = j;
            }
        }
        std::swap(previous, row);
        std::fill(row.begin(), row.end(), 0);
    }

    std::vector<int> merged = a;
    if (bestLength < minOverlap) {
        merged.insert(merged.end(), b.begin(), b.end());
    } else {
        merged.insert(merged.end(), b.begin() + static_cast<std::ptrdiff_t>(bestEndInHead), b.end());
    }
    return merged;
}

Task<Result<CoherePipeline::TranscriptionResult>> CoherePipeline::transcribe(std::vector<float> audio, LoadedModels models,
                                                                              CohereLanguage language, int maxNewTokens,
                                                                              float repetitionPenalty,
                                                                              int noRepeatNgramSize) const {
    return run(impl_, std::move(audio), std::move(models), language, maxNewTokens, repetitionPenalty,
               noRepeatNgramSize, false);
}

Task<Result<CoherePipeline::TranscriptionResult>> CoherePipeline::transcribeLong(
    std::vector<float> audio, LoadedModels models, CohereLanguage language, int maxNewTokens, float repetitionPenalty,
    int noRepeatNgramSize) const {
    return run(impl_, std::move(audio), std::move(models), language, maxNewTokens, repetitionPenalty,
               noRepeatNgramSize, true);
}

Task<Result<CoherePipeline::TranscriptionResult>> CoherePipeline::run(std::shared_ptr<const Impl> impl,
                                                                       std::vector<float> audio, LoadedModels models,
                                                                       CohereLanguage language, int maxNewTokens,
                                                                       float repetitionPenalty, int noRepeatNgramSize,
                                                                       bool longAudio) {
    // The whole call runs on the strand; calls on one pipeline queue behind each other.
    co_await platform::resumeOn(impl->strand);
    const double start = wallClockSeconds();
    const CoherePipeline self(impl);

    TranscriptionResult result;
    // One window: mel (normalised over the window alone), encoder, decoder.
    auto window = [&](std::span<const float> samples) -> Result<std::vector<int>> {
        auto features = impl->melExtractor.compute(samples);
        auto [mel, valid] = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, kMelFrames);
        if (valid < 1)
            return platform::fail(cohereError(CohereAsrError::invalidInput("Audio too short to extract mel features")));
        const double t1 = wallClockSeconds();
        auto encoded = self.encode(mel, valid, models.encoder);
        if (!encoded) return platform::fail(encoded.error());
        const double t2 = wallClockSeconds();
        result.encoderSeconds += t2 - t1;
        auto ids = self.decode(encoded->hiddenStates, encoded->encoderLength, language, maxNewTokens, noRepeatNgramSize,
                               models.decoder, models.decoderVariant.usesFixedLengthMask(), repetitionPenalty);
        result.decoderSeconds += wallClockSeconds() - t2;
        return ids;
    };

    const std::size_t n = audio.size();
    if (!longAudio || n <= static_cast<std::size_t>(CohereAsrConfig::maxSamples)) {
        auto ids = window(audio);
        if (!ids) co_return platform::fail(ids.error());
        result.tokenIds = std::move(*ids);
    } else {
        for (std::size_t begin = 0;; begin += kWindowStride) {
            const std::size_t end = std::min(n, begin + static_cast<std::size_t>(CohereAsrConfig::maxSamples));
            auto ids = window(std::span<const float>(audio).subspan(begin, end - begin));
            if (!ids) co_return platform::fail(ids.error());
            result.tokenIds = mergeOverlappingTokens(result.tokenIds, *ids, kMergeWindow, kMergeMinOverlap);
            if (begin + static_cast<std::size_t>(CohereAsrConfig::maxSamples) >= n) break;
        }
    }
    result.text = detokenize(result.tokenIds, models.vocabulary);
    result.totalSeconds = wallClockSeconds() - start;
    co_return result;
}

}  // namespace auralith
