/*
 * Implements the G2P model's error mapping, its lazy loading and its greedy decoding. Each public
 * operation first moves onto the instance's strand, where `loadOnStrand` fills the vocabulary
 * maps, the special ids and both models once. `phonemize` then copies what it needs before
 * awaiting predictions and encodes the word's grapheme ids once. It calls the decoder again with
 * the whole growing sequence until it yields the end id or reaches maxDecodeSteps, then maps the
 * ids to phoneme strings.
 */
#include "Auralith/tts/G2PModel.h"

#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/tts/Seq2SeqSupport.h"
#include "Auralith/tts/TtsCore.h"

namespace auralith {

namespace fs = std::filesystem;
using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::Model;
using platform::ml::MultiArray;

namespace {

const char* caseName(G2PModelError::Case kind) {
    switch (kind) {
        case G2PModelError::Case::vocabLoadFailed: return "vocabLoadFailed";
        case G2PModelError::Case::modelLoadFailed: return "modelLoadFailed";
        case G2PModelError::Case::encoderPredictionFailed: return "encoderPredictionFailed";
        case G2PModelError::Case::decoderPredictionFailed: return "decoderPredictionFailed";
    }
    return "";
}

// The json predicate is passed as a member pointer. A non-object fails, while an empty object
// passes.
bool allValues(const nlohmann::json& object, bool (nlohmann::json::*test)() const noexcept) {
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items())
        if (!(value.*test)()) return false;
    return true;
}

}  // namespace

std::string G2PModelError::description() const {
    switch (kind) {
        case Case::vocabLoadFailed: return "Failed to load G2P g2p_vocab.json: " + detail;
        case Case::modelLoadFailed: return "Failed to load G2P CoreML model: " + detail;
        case Case::encoderPredictionFailed: return "G2P encoder prediction failed.";
        case Case::decoderPredictionFailed: return "G2P decoder prediction failed.";
    }
    return {};
}

// The code is the Case's integer value, so reordering the enum changes the codes that
// isG2PModelError matches.
platform::Error toError(const G2PModelError& error) {
    return platform::Error::make(kG2PModelErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.description());
}

bool isG2PModelError(const platform::Error& error, G2PModelError::Case kind) {
    return error.is(kG2PModelErrorDomain, static_cast<int>(kind));
}

G2PModel::G2PModel(platform::Executor& executor, platform::Environment environment)
    : environment_(std::move(environment)), strand_(executor) {}

platform::Task<platform::Status> G2PModel::ensureModelsLoaded() {
    // Moving onto the strand serializes loading with phonemize, which reads and writes the same
    // members.
    co_await platform::resumeOn(strand_);
    co_return loadOnStrand();
}

platform::Status G2PModel::loadVocabulary(const fs::path& file) {
    auto json = readJsonFile(file);
    // A read or parse failure is returned as readJsonFile reported it, not as vocabLoadFailed.
    if (!json) return platform::fail(json.error());
    const auto invalid = [] { return platform::fail(toError(G2PModelError::vocabLoadFailed("invalid JSON structure"))); };
    if (!json->is_object()) return invalid();
    const auto graphemes = json->find("grapheme_to_id");
    const auto phonemes = json->find("id_to_phoneme");
    if (graphemes == json->end() || !allValues(*graphemes, &nlohmann::json::is_number_integer)) return invalid();
    if (phonemes == json->end() || !allValues(*phonemes, &nlohmann::json::is_string)) return invalid();

    std::map<std::string, std::int32_t, std::less<>> graphemeToId;
    for (const auto& [key, value] : graphemes->items()) {
        // Grapheme keys must be a single character as `characters` splits them, because phonemize
        // looks up one character at a time. Longer keys are dropped silently.
        if (characters(key).size() != 1) continue;
        if (auto id = vocabularyId(value, key, false, logger_)) graphemeToId[key] = *id;
    }
    std::map<std::int32_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        // Phoneme keys are JSON object keys and hence strings. Those that do not parse as integers
        // are skipped without a warning.
        const auto id = integerValue(key);
        if (!id) continue;
        if (*id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max()) {
            logger_.warning(fmt::format("Skipping vocabulary entry {}: id is not a 32-bit integer", key));
            continue;
        }
        idToPhoneme[static_cast<std::int32_t>(*id)] = value.get<std::string>();
    }
    const auto graphemeCount = graphemeToId.size();
    const auto phonemeCount = idToPhoneme.size();
    // The members are replaced only after both maps were parsed, so an invalid file leaves any
    // earlier maps in place.
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    // A special id is overwritten only when its key is present, is an integer and is accepted by
    // vocabularyId. Otherwise the previous value, initially 1, 2 or 3, stays.
    const auto special = [&](const char* key, std::int32_t& field) {
        const auto it = json->find(key);
        if (it == json->end() || !it->is_number_integer()) return;
        if (auto id = vocabularyId(*it, key, false, logger_)) field = *id;
    };
    special("bos_token_id", bosTokenId_);
    special("eos_token_id", eosTokenId_);
    special("unk_token_id", unkTokenId_);
    logger_.info(fmt::format("Loaded G2P vocab ({} graphemes, {} phonemes)", graphemeCount, phonemeCount));
    return platform::ok();
}

platform::Status G2PModel::loadOnStrand() {
    // isLoaded ignores idToPhoneme_. If the vocabulary loaded but a model failed, the next call
    // reads the vocabulary again, since encoder_ or decoder_ is still empty.
    if (isLoaded()) return platform::ok();
    auto folder = kokoroModelFolder(environment_);
    if (!folder) return platform::fail(folder.error());
    const fs::path vocab = *folder / "g2p_vocab.json";
    std::error_code ec;
    if (!fs::exists(vocab, ec))
        return platform::fail(toError(G2PModelError::vocabLoadFailed("g2p_vocab.json not found at " + vocab.string())));
    if (auto loaded = loadVocabulary(vocab); !loaded) return loaded;

    // Builds the modelLoadFailed error for a model path that does not exist.
    const auto missing = [](const fs::path& path) {
        return toError(G2PModelError::modelLoadFailed(path.filename().string() + " not found at " + path.string()));
    };
    if (auto loaded = loadEncoderDecoderOnCpu(*folder / "G2PEncoder.mlmodelc", *folder / "G2PDecoder.mlmodelc",
                                              missing, encoder_, decoder_);
        !loaded)
        return loaded;
    logger_.info("Loaded G2P CoreML models");
    return platform::ok();
}

platform::Task<platform::Result<std::optional<std::vector<std::string>>>> G2PModel::phonemize(std::string word) {
    using Out = std::optional<std::vector<std::string>>;
    co_await platform::resumeOn(strand_);
    if (auto loaded = loadOnStrand(); !loaded) {
        // With "CI" set, a load failure becomes an empty result instead of an error.
        if (environment_.has("CI")) {
            logger_.warning("G2P unavailable in CI, returning nil for word: " + word);
            co_return Out{};
        }
        co_return platform::fail(loaded.error());
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) co_return Out{};
    // What this decoding uses, fixed now: another caller may reload meanwhile.
    const auto graphemeToId = *graphemeToId_;
    const auto idToPhoneme = *idToPhoneme_;
    const Model encoder = *encoder_;
    const Model decoder = *decoder_;
    const std::int64_t bos = bosTokenId_, eos = eosTokenId_, unk = unkTokenId_;

    // The encoder input is bos, one id per character (unk when unmapped), then eos. With the
    // default ids, "ab" where only "a" maps to 5 gives [1, 5, 3, 2].
    std::vector<std::int64_t> ids{bos};
    for (const auto character : characters(word)) {
        const auto it = graphemeToId.find(character);
        ids.push_back(it == graphemeToId.end() ? unk : it->second);
    }
    ids.push_back(eos);
    auto inputIds = integerInput(encoder, "input_ids", {1, static_cast<std::int64_t>(ids.size())}, ids);
    if (!inputIds) co_return platform::fail(inputIds.error());
    FeatureMap encoderInputs;
    encoderInputs.emplace("input_ids", *inputIds);
    auto encoded = co_await encoder.predictionAsync(DictionaryFeatureProvider(std::move(encoderInputs)));
    if (!encoded) co_return platform::fail(toError(G2PModelError::encoderPredictionFailed()));
    const auto hidden = platform::ml::multiArrayFeature(*encoded, "encoder_hidden_states");
    if (!hidden) co_return platform::fail(toError(G2PModelError::encoderPredictionFailed()));

    std::vector<std::int64_t> decoded{bos};
    // At most maxDecodeSteps ids are appended after bos. The whole sequence is fed again at each
    // step, with no cache.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto m = static_cast<std::int64_t>(decoded.size());
        std::vector<std::int64_t> positions(decoded.size());
        // Positions start at 2, so three decoded ids get [2, 3, 4].
        for (std::int64_t k = 0; k < m; ++k) positions[static_cast<std::size_t>(k)] = k + 2;
        auto decoderIds = integerInput(decoder, "decoder_input_ids", {1, m}, decoded);
        if (!decoderIds) co_return platform::fail(decoderIds.error());
        auto positionIds = integerInput(decoder, "position_ids", {1, m}, positions);
        if (!positionIds) co_return platform::fail(positionIds.error());
        auto mask = MultiArray::make({1, m, m}, DataType::float32);
        if (!mask) co_return platform::fail(mask.error());
        auto* maskData = mask->dataAs<float>();
        for (std::int64_t row = 0; row < m; ++row)
            for (std::int64_t column = 0; column < m; ++column)
                maskData[row * m + column] = column > row ? -10000.0f : 0.0f;
        FeatureMap decoderInputs;
        decoderInputs.emplace("decoder_input_ids", *decoderIds);
        decoderInputs.emplace("encoder_hidden_states", *hidden);
        decoderInputs.emplace("position_ids", *positionIds);
        decoderInputs.emplace("causal_mask", *mask);
        auto output = co_await decoder.predictionAsync(DictionaryFeatureProvider(std::move(decoderInputs)));
        if (!output) co_return platform::fail(toError(G2PModelError::decoderPredictionFailed()));
        const auto logits = platform::ml::multiArrayFeature(*output, "logits");
        if (!logits) co_return platform::fail(toError(G2PModelError::decoderPredictionFailed()));
        // The next id is chosen from the logits of the last position, m − 1.
        const auto choice = greedyChoice(*logits, m - 1);
        if (!choice) co_return platform::fail(toError(G2PModelError::decoderPredictionFailed()));
        if (*choice == eos) break;
        decoded.push_back(*choice);
    }

    std::vector<std::string> phonemes;
    for (const auto id : decoded) {
        // Id 0, the special ids, and ids that fall outside int32 or are missing from the map
        // produce no phoneme.
        if (id == 0 || id == bos || id == eos || id == unk) continue;
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) continue;
        const auto it = idToPhoneme.find(static_cast<std::int32_t>(id));
        if (it != idToPhoneme.end()) phonemes.push_back(it->second);
    }
    // A decoding with no usable phoneme returns an empty optional rather than an empty list.
    if (phonemes.empty()) co_return Out{};
    co_return Out{std::move(phonemes)};
}

}  // namespace auralith
