/*
 * Decodes and encodes the model's configuration JSON, checks its sizes before any arithmetic uses
 * them, and builds and copies the six state tensors. decode first renames every top-level key to
 * camelCase, then reads the sixteen fields in a fixed order and stops at the first missing or
 * mistyped one. validate bounds each size on its own and then each product that the front end and
 * the state tensors will form; makeInitialState runs it before allocating anything. The state
 * helpers work position by position, so the order of inputNames, outputNames and the shapes must
 * stay the same.
 */
#include "Auralith/diarization/lseend/LSEENDMetadata.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "Auralith/diarization/lseend/LSEENDError.h"
#include "Auralith/foundation/ANEMemory.h"
#include "platform/values/Json.h"

namespace auralith {

namespace ml = platform::ml;

// Position i here names tensors[i] and pairs with outputNames()[i]; deepCopy, copyInto and
// makeInitialState all index by that position.
const std::array<std::string_view, LSEENDState::kCount>& LSEENDState::inputNames() {
    static const std::array<std::string_view, kCount> names{"enc_kv",     "enc_scale", "enc_conv_cache",
                                                            "cnn_window", "dec_kv",    "dec_scale"};
    return names;
}

const std::array<std::string_view, LSEENDState::kCount>& LSEENDState::outputNames() {
    static const std::array<std::string_view, kCount> names{"enc_kv_new",     "enc_scale_new", "enc_conv_cache_new",
                                                            "cnn_window_new", "dec_kv_new",    "dec_scale_new"};
    return names;
}

// Tensors that test false are skipped. The others are zeroed in place, so every record that shares
// these handles sees the zeros.
void LSEENDState::zero() const {
    for (const auto& t : tensors)
        if (t) t.zero();
}

// Each copy takes the source tensor's shape and data type and is filled through strides, so any
// source layout ends up in a fresh aligned array. On the first failure that error is returned and
// the partial copy is dropped.
platform::Result<LSEENDState> LSEENDState::deepCopy() const {
    LSEENDState copy;
    for (std::size_t i = 0; i < kCount; ++i) {
        // Copies made so far go with `copy` when this returns early.
        auto array = ANEMemoryUtils::createAlignedArray(tensors[i].shape(), tensors[i].dataType(), true);
        if (!array) return platform::fail(array.error());
        if (auto copied = ANEMemoryUtils::copyWithStrides(tensors[i], *array); !copied)
            return platform::fail(copied.error());
        copy.tensors[i] = std::move(*array);
    }
    return copy;
}

// Stops at the first failing tensor, and tensors of `other` that were already copied stay
// overwritten.
platform::Status LSEENDState::copyInto(const LSEENDState& other) const {
    for (std::size_t i = 0; i < kCount; ++i)
        if (auto copied = ANEMemoryUtils::copyWithStrides(tensors[i], other.tensors[i]); !copied) return copied;
    return platform::ok();
}

// Example: "__n_mels_" gives first=2 and last=7, so the body is "n_mels" and the words are "n" and
// "mels". The result is "__" + "nMels" + "_" = "__nMels_".
std::string snakeToCamelKey(std::string_view key) {
    const auto first = key.find_first_not_of('_');
    if (first == std::string_view::npos) return std::string(key);
    const auto last = key.find_last_not_of('_');
    const std::string_view body = key.substr(first, last - first + 1);
    std::vector<std::string_view> words;
    // find returns npos past the last underscore, so min makes the final word end at the body's
    // end. Runs of underscores give empty pieces, which are dropped, so "n__mels" also becomes
    // "nMels".
    for (std::size_t start = 0; start <= body.size();) {
        const auto end = std::min(body.find('_', start), body.size());
        if (end > start) words.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    // A single word keeps its case: "NMELS" stays as it is, while "N_MELS" becomes "nMels" because
    // every word is lowercased and only later words get a capital first letter.
    if (words.size() <= 1) return std::string(key);
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    std::string out(key.substr(0, first));
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::size_t i = 0; i < words[w].size(); ++i)
            out += (w > 0 && i == 0) ? upper(words[w][i]) : lower(words[w][i]);
    out += key.substr(last + 1);
    return out;
}

platform::Result<LSEENDMetadata> LSEENDMetadata::decode(std::string_view json) {
    auto document = platform::decodeJson(json);
    if (!document) return platform::fail(document.error());
    if (!document->is_object())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::notAnObject,
                                                  "Expected to decode a dictionary but found another value."));
    platform::Json object = platform::Json::object();
    // Keys outside the sixteen are copied but never read. If two keys map to the same name, such
    // as "n_mels" and "nMels", the one that items() yields last wins.
    for (const auto& [key, value] : document->items()) object[snakeToCamelKey(key)] = value;

    LSEENDMetadata m;
    std::optional<platform::Error> failure;
    // Once a failure is recorded, later calls do nothing, so the error reported belongs to the
    // first bad field in the order below.
    const auto integer = [&](std::string_view key, std::int64_t& field) {
        if (failure) return;
        if (auto v = platform::requireInt64(object, key)) field = *v;
        else failure = v.error();
    };
    integer("chunkSize", m.chunkSize);
    if (!failure) {
        // Read as a double and narrowed to float. It is the only field that is not an integer, and
        // validate does not bound it.
        if (auto v = platform::requireDouble(object, "frameDurationSeconds"))
            m.frameDurationSeconds = static_cast<float>(*v);
        else
            failure = v.error();
    }
    integer("maxSpeakers", m.maxSpeakers);
    integer("sampleRate", m.sampleRate);
    integer("maxNspks", m.maxNspks);
    integer("hopLength", m.hopLength);
    integer("winLength", m.winLength);
    integer("nMels", m.nMels);
    integer("contextSize", m.contextSize);
    integer("subsampling", m.subsampling);
    integer("convDelay", m.convDelay);
    integer("nUnits", m.nUnits);
    integer("nHeads", m.nHeads);
    integer("encNLayers", m.encNLayers);
    integer("decNLayers", m.decNLayers);
    integer("convKernelSize", m.convKernelSize);
    if (failure) return platform::fail(*failure);
    return m;
}

std::string LSEENDMetadata::encode() const {
    platform::Json o = platform::Json::object();
    o["chunkSize"] = chunkSize;
    o["frameDurationSeconds"] = frameDurationSeconds;
    o["maxSpeakers"] = maxSpeakers;
    o["sampleRate"] = sampleRate;
    o["maxNspks"] = maxNspks;
    o["hopLength"] = hopLength;
    o["winLength"] = winLength;
    o["nMels"] = nMels;
    o["contextSize"] = contextSize;
    o["subsampling"] = subsampling;
    o["convDelay"] = convDelay;
    o["nUnits"] = nUnits;
    o["nHeads"] = nHeads;
    o["encNLayers"] = encNLayers;
    o["decNLayers"] = decNLayers;
    o["convKernelSize"] = convKernelSize;
    return o.dump();
}

// Examples: winLength 25 gives 32, winLength 32 gives 32, and winLength 0 or 1 gives 1.
std::int64_t LSEENDMetadata::nFFT() const {
    // Stops at 2^62 so that a window no power of two can hold cannot loop
    // forever; validate() refuses such windows.
    std::int64_t n = 1;
    while (n < winLength && n < (std::int64_t{1} << 62)) n *= 2;
    return n;
}

namespace {

// Model files are outside data: every size is checked against bounds far
// above any real model before it takes part in arithmetic or allocation.
constexpr std::int64_t kMaxMetadataValue = std::int64_t{1} << 20;
constexpr std::int64_t kMaxChunkSamples = std::int64_t{1} << 22;
constexpr std::int64_t kMaxTensorElements = std::int64_t{1} << 24;

// Checks after each factor, so {2^30, 0} fails against 2^24 even though the full product is zero.
// Any negative factor fails, and an empty list gives 1.
std::optional<std::int64_t> boundedProduct(std::initializer_list<std::int64_t> factors, std::int64_t bound) {
    std::int64_t product = 1;
    for (const auto f : factors)
        if (f < 0 || __builtin_mul_overflow(product, f, &product) || product > bound) return std::nullopt;
    return product;
}

}  // namespace

platform::Status LSEENDMetadata::validate() const {
    const auto refuse = [](std::string what) {
        return platform::fail(toError(LSEENDError::initializationFailed("Unsupported LS-EEND metadata: " + what)));
    };
    // Lists all fifteen integer fields so that one loop bounds each to [0, 2^20] before any
    // product is formed.
    const std::pair<const char*, std::int64_t> sizes[] = {
        {"chunkSize", chunkSize},     {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
        {"maxNspks", maxNspks},       {"hopLength", hopLength},     {"winLength", winLength},
        {"nMels", nMels},             {"contextSize", contextSize}, {"subsampling", subsampling},
        {"convDelay", convDelay},     {"nUnits", nUnits},           {"nHeads", nHeads},
        {"encNLayers", encNLayers},   {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize}};
    for (const auto& [name, value] : sizes)
        if (value < 0 || value > kMaxMetadataValue) return refuse(fmt::format("{} {}", name, value));
    if (sampleRate < 1) return refuse(fmt::format("sampleRate {}", sampleRate));
    if (chunkSize < 1) return refuse(fmt::format("chunkSize {}", chunkSize));
    if (hopLength < 1) return refuse(fmt::format("hopLength {}", hopLength));
    if (subsampling < 1) return refuse(fmt::format("subsampling {}", subsampling));
    if (nMels < 1) return refuse(fmt::format("nMels {}", nMels));
    if (convDelay < 0) return refuse(fmt::format("convDelay {}", convDelay));
    // The input window of 2*contextSize+1 frames must cover a subsampling step. For example,
    // subsampling 4 needs contextSize 2 (5 frames), while contextSize 1 (3 frames) is refused.
    if (contextSize < 0 || 2 * contextSize + 1 < subsampling)
        return refuse(fmt::format("contextSize {} with subsampling {}", contextSize, subsampling));
    // The audio queue's context is nFFT/2 on each side less one hop.
    if (2 * (nFFT() / 2) < hopLength)
        return refuse(fmt::format("hopLength {} with nFFT {}", hopLength, nFFT()));
    // Uses the same factors as one model chunk of audio: hop samples per frame, subsampling frames
    // per output step, chunkSize steps.
    if (!boundedProduct({hopLength, subsampling, chunkSize}, kMaxChunkSamples))
        return refuse(fmt::format("{} x {} x {} samples per chunk", hopLength, subsampling, chunkSize));
    // Example: chunkSize 2, subsampling 2 and contextSize 3 give (2-1)*2 + 2*3 + 1 = 9 frames, and
    // with 8 mels that is 72 values, the {1, 9, 8} input.
    if (!boundedProduct({inputFrames(), nMels}, kMaxTensorElements))
        return refuse(fmt::format("{} mel frames of {} bands", inputFrames(), nMels));
    // headDim is nUnits / nHeads rounded down, and 0 when nHeads is 0, which makes the products
    // that use it pass.
    const std::int64_t hd = headDim();
    // These are the element counts of the kv, conv-cache and cnn_window shapes that
    // makeInitialState allocates. The two scale tensors are layers × 1 and are already bounded by
    // the per-size check.
    if (!boundedProduct({encNLayers, nHeads, hd, hd}, kMaxTensorElements) ||
        !boundedProduct({decNLayers, maxNspks, nHeads, hd, hd}, kMaxTensorElements) ||
        !boundedProduct({encNLayers, convKernelSize, nUnits}, kMaxTensorElements) ||
        !boundedProduct({nUnits, 2, convDelay}, kMaxTensorElements))
        return refuse(fmt::format("state of {} units in {} heads, {} and {} layers", nUnits, nHeads, encNLayers,
                                  decNLayers));
    return platform::ok();
}

platform::Result<LSEENDState> LSEENDMetadata::makeInitialState() const {
    // The state's sizes come from the model file: never allocate unchecked ones.
    if (auto valid = validate(); !valid) return platform::fail(valid.error());
    const std::int64_t hd = headDim();
    // Same positions as inputNames: enc_kv, enc_scale, enc_conv_cache, cnn_window, dec_kv,
    // dec_scale, all float32. A convDelay of 0 gives cnn_window a zero-length last axis.
    const std::array<ml::Shape, LSEENDState::kCount> shapes{
        ml::Shape{encNLayers, 1, nHeads, hd, hd},      ml::Shape{encNLayers, 1},
        ml::Shape{encNLayers, 1, convKernelSize, nUnits}, ml::Shape{1, nUnits, 2 * convDelay},
        ml::Shape{decNLayers, maxNspks, nHeads, hd, hd}, ml::Shape{decNLayers, 1}};
    LSEENDState state;
    for (std::size_t i = 0; i < LSEENDState::kCount; ++i) {
        auto array = ANEMemoryUtils::createAlignedArray(shapes[i], ml::DataType::float32, true);
        if (!array) return platform::fail(array.error());
        state.tensors[i] = std::move(*array);
    }
    // Every tensor starts from zeros, which is the state of a fresh stream.
    state.zero();
    return state;
}

}  // namespace auralith
