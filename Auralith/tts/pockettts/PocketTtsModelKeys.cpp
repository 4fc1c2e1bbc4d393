/*
 * Derives the names of PocketTTS models' state features from a model description, by declared
 * shape and then by rules on the names. For a language-model step model, outputs are sorted into
 * cache, position, transformer and end-of-sequence keys. Cache keys are ordered by the layer read
 * from "new_cache_<N>_", positions by their trailing number, and both counts must equal
 * `expectedLayers`. For the Mimi decoder, the first [1, 1, 1920] output is the audio, and every
 * array input except "latent" is state. Each fixed state input name is paired with the output of
 * the same name, or else with the next unused output of its shape. Failures are returned as
 * discovery errors that render through `description()` and `toError`.
 */
#include "Auralith/tts/pockettts/PocketTtsModelKeys.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/text/Unicode.h"

namespace auralith {

namespace ml = platform::ml;

namespace {

// Shapes are compared as whole dimension lists, so an output matches only with exactly these
// dimensions.
const ml::Shape kCacheShape{2, 1, 512, 16, 64};
const ml::Shape kPositionShape{1};
const ml::Shape kTransformerShape{1, 1, 1024};
const ml::Shape kEosShape{1, 1, 1};
const ml::Shape kAudioShape{1, 1, 1920};
constexpr std::string_view kCachePrefix = "new_cache_";
constexpr std::string_view kLatentInput = "latent";

// For example, {1, 1, 1920} becomes "[1, 1, 1920]".
std::string bracketed(const std::vector<std::int64_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// A decimal integer with an optional sign, as a whole; nothing on anything else or on overflow.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    // `std::from_chars` accepts a leading '-' but not '+', so '+' is stripped by hand and "+-3" is
    // refused rather than read as -3.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial parse such as "12a" is refused, and overflow returns result_out_of_range, which is
    // also refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Ascending by (index, name); names without an index come last.
template <class IndexOf>
void sortByIndexThenName(std::vector<std::string>& names, IndexOf indexOf) {
    // Names without an index take the largest value, so they sort after every indexed name; equal
    // indices fall back to comparing the names.
    constexpr auto kLast = std::numeric_limits<std::int64_t>::max();
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const auto ia = indexOf(a).value_or(kLast);
        const auto ib = indexOf(b).value_or(kLast);
        return ia != ib ? ia < ib : a < b;
    });
}

// Null when the feature has no multi-array constraint; every caller skips such features.
const ml::Shape* declaredShape(const ml::FeatureDescription& feature) {
    return feature.multiArrayConstraint ? &feature.multiArrayConstraint->shape : nullptr;
}

}  // namespace

std::string PocketTtsLayerKeysDiscoveryError::description() const {
    switch (kind) {
        case Case::shapeMismatch:
            return fmt::format("PocketTTS layer-key discovery on {}: expected {} cache outputs, found {}", modelName,
                               expectedLayers, actualCount);
        case Case::positionMismatch:
            return fmt::format("PocketTTS layer-key discovery on {}: {} cache outputs but {} position outputs",
                               modelName, expectedLayers, actualCount);
        case Case::missingFlowLMOutputs:
            return fmt::format("PocketTTS {} missing flowlm outputs (transformer={}, eos={})", modelName,
                               hasTransformer, hasEos);
    }
    // Reached only for a kind outside the enum, which gives an empty description.
    return {};
}

platform::Error toError(const PocketTtsLayerKeysDiscoveryError& error) {
    // Indexed by the enum's integer value, so this order must match the declaration order of Case.
    static constexpr const char* kCaseNames[] = {"shapeMismatch", "positionMismatch", "missingFlowLMOutputs"};
    return platform::Error::make(kPocketTtsLayerKeysErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<int>(error.kind)], error.description());
}

std::string PocketTtsMimiKeysDiscoveryError::description() const {
    // Any other kind is missingAudioOutput, which carries no name or shape.
    if (kind == Case::unmatchedStateInput)
        return "PocketTTS Mimi decoder: no output of shape " + bracketed(shape) + " for state input '" + name + "'";
    return "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output";
}

platform::Error toError(const PocketTtsMimiKeysDiscoveryError& error) {
    // Also indexed by the Case value and kept in declaration order.
    static constexpr const char* kCaseNames[] = {"unmatchedStateInput", "missingAudioOutput"};
    return platform::Error::make(kPocketTtsMimiKeysErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<int>(error.kind)], error.description());
}

std::optional<std::int64_t> PocketTtsLayerKeys::cacheIndex(std::string_view name) {
    if (!name.starts_with(kCachePrefix)) return std::nullopt;
    const std::string_view rest = name.substr(kCachePrefix.size());
    // The number runs up to the first underscore after the prefix: "new_cache_4_v" gives 4 → (4 −
    // 1) / 2 = 1, and "new_cache_1_k" gives 0.
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto n = decimalInteger(rest.substr(0, underscore));
    if (!n) return std::nullopt;
    return (*n - 1) / 2;  // truncates toward zero
}

std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    // The run is taken in whole characters that are numbers of any script;
    // only one of plain decimal digits reads as a number.
    const auto bounds = platform::text::graphemeBoundaries(name);
    // Starts at the end, so the run stays empty when the last character is not numeric.
    std::size_t start = name.size();
    // Walks grapheme clusters backwards, testing the first code point of the cluster that starts
    // at bounds[i - 2], and stops at the first non-numeric one.
    for (std::size_t i = bounds.size(); i >= 2; --i) {
        const std::size_t from = bounds[i - 2];
        const char32_t first = platform::text::decodeUtf8(name, from).codePoint;
        if (!platform::text::hasNumericType(first)) break;
        start = from;
    }
    const std::string_view run = name.substr(start);
    // A run mixing scripts is refused as a whole: "a٣4" yields nothing rather than 4, while
    // "layer12" yields 12.
    if (run.empty() || !std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return decimalInteger(run);
}

std::expected<PocketTtsLayerKeys, PocketTtsLayerKeys::DiscoveryError> PocketTtsLayerKeys::discover(
    const ml::ModelDescription& description, bool isFlowLM, int expectedLayers, std::string_view modelName) {
    PocketTtsLayerKeys keys;
    for (const auto& output : description.outputs) {
        const ml::Shape* shape = declaredShape(output);
        // Outputs with no declared array shape, or with a shape not listed here, are ignored.
        if (!shape) continue;
        if (*shape == kCacheShape) {
            keys.cacheKeys.push_back(output.name);
        } else if (*shape == kPositionShape) {
            keys.positionKeys.push_back(output.name);
        } else if (*shape == kTransformerShape) {
            // Several outputs of one of these shapes: the first declared is kept.
            if (!keys.transformerOut) keys.transformerOut = output.name;
        } else if (*shape == kEosShape) {
            if (!keys.eosLogit) keys.eosLogit = output.name;
        }
    }
    // After sorting, element i of each list belongs to layer i, which later code relies on.
    sortByIndexThenName(keys.cacheKeys, cacheIndex);
    sortByIndexThenName(keys.positionKeys, trailingNumber);

    const auto caches = static_cast<std::int64_t>(keys.cacheKeys.size());
    const auto positions = static_cast<std::int64_t>(keys.positionKeys.size());
    const std::string name(modelName);
    // The cache count is checked first, so a model wrong in both counts reports shapeMismatch.
    if (caches != expectedLayers) return std::unexpected(DiscoveryError::shapeMismatch(name, expectedLayers, caches));
    // The cache count already equals `expectedLayers` here, so the error's first count is also the
    // cache count.
    if (positions != expectedLayers)
        return std::unexpected(DiscoveryError::positionMismatch(name, expectedLayers, positions));
    if (!isFlowLM) {
        // Cleared even when found, so keys for `cond_step` never carry language-model outputs.
        keys.transformerOut.reset();
        keys.eosLogit.reset();
        return keys;
    }
    // A FlowLM step model needs both outputs; the error records which ones were present.
    if (!keys.transformerOut || !keys.eosLogit)
        return std::unexpected(
            DiscoveryError::missingFlowLMOutputs(name, keys.transformerOut.has_value(), keys.eosLogit.has_value()));
    return keys;
}

std::expected<PocketTtsLayerKeys, PocketTtsLayerKeys::DiscoveryError> PocketTtsLayerKeys::discover(
    const ml::Model& model, bool isFlowLM, int expectedLayers, std::string_view modelName) {
    // Reads the loaded model's description and applies the same rules.
    return discover(model.modelDescription(), isFlowLM, expectedLayers, modelName);
}

// The fixed order here decides which same-shape output each input receives and the order of
// `stateMapping`.
const std::vector<std::string>& PocketTtsMimiKeys::stateInputNames() {
    static const std::vector<std::string> names{
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    return names;
}

std::expected<PocketTtsMimiKeys, PocketTtsMimiKeys::DiscoveryError> PocketTtsMimiKeys::discover(
    const ml::ModelDescription& description) {
    PocketTtsMimiKeys keys;
    // Several [1, 1, 1920] outputs: the first declared is the audio.
    const ml::FeatureDescription* audio = nullptr;
    for (const auto& output : description.outputs) {
        const ml::Shape* shape = declaredShape(output);
        if (shape && *shape == kAudioShape) {
            // Only the first output of the audio shape is taken; any later one of that shape
            // becomes a state candidate.
            audio = &output;
            break;
        }
    }
    if (!audio) return std::unexpected(DiscoveryError::missingAudioOutput());
    keys.audioOutput = audio->name;

    for (const auto& input : description.inputs)
        if (input.name != kLatentInput)
            if (const ml::Shape* shape = declaredShape(input)) keys.stateShapes.emplace(input.name, *shape);

    std::map<std::string, std::string> sameName;                  // input → output of that name
    std::map<std::vector<std::int64_t>, std::vector<std::string>> candidates;  // by declared shape
    // The audio output is skipped by address, since its name may coincide with nothing else.
    for (const auto& output : description.outputs) {
        if (&output == audio) continue;
        if (keys.stateShapes.contains(output.name)) {
            sameName.emplace(output.name, output.name);
        } else if (const ml::Shape* shape = declaredShape(output)) {
            candidates[*shape].push_back(output.name);
        }
    }
    // Orders each shape's outputs by trailing number, so the k-th input of a shape receives the
    // k-th output.
    for (auto& [shape, names] : candidates) sortByIndexThenName(names, PocketTtsLayerKeys::trailingNumber);

    std::map<std::vector<std::int64_t>, std::size_t> taken;  // candidates used per shape
    for (const auto& input : stateInputNames()) {
        const auto stateShape = keys.stateShapes.find(input);
        // Names in the fixed list that the model does not declare are skipped, and inputs outside
        // the list get no pairing.
        if (stateShape == keys.stateShapes.end()) continue;
        // A same-named output wins and does not use up a candidate of its shape.
        if (const auto same = sameName.find(input); same != sameName.end()) {
            keys.stateMapping.push_back({input, same->second});
            continue;
        }
        const auto list = candidates.find(stateShape->second);
        // Counter per shape: with inputs attn0_cache and attn1_cache of one shape and candidates
        // ["out_3", "out_7"], they receive out_3 and out_7, and a third such input fails.
        std::size_t& used = taken[stateShape->second];
        if (list == candidates.end() || used >= list->second.size())
            return std::unexpected(DiscoveryError::unmatchedStateInput(input, stateShape->second));
        keys.stateMapping.push_back({input, list->second[used++]});
    }
    return keys;
}

std::expected<PocketTtsMimiKeys, PocketTtsMimiKeys::DiscoveryError> PocketTtsMimiKeys::discover(
    const ml::Model& model) {
    // Reads the loaded model's description and applies the same rules.
    return discover(model.modelDescription());
}

}  // namespace auralith
