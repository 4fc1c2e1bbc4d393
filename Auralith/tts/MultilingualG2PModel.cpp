/*
 * Maps each G2P language to its raw tag and voice-id prefixes, builds the prompt and error values,
 * and runs the encoder-decoder pair that turns one word into phoneme characters. Each model
 * operation first resumes on the instance's strand, where `loadOnStrand` loads both bundles once
 * and retries on every later call while loading fails. `phonemize` encodes the prompt bytes once,
 * reuses the encoder's hidden state in every decoder call, and feeds each greedily chosen id back
 * until the end id or the step cap. The ids are then mapped back to bytes, checked as UTF-8 and
 * split into characters.
 */
#include "Auralith/tts/MultilingualG2PModel.h"

#include <filesystem>

#include "Auralith/tts/Seq2SeqSupport.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace fs = std::filesystem;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::Model;

namespace {

// One row per language: the enum value, its raw tag and the two two-character voice-id prefixes
// that select it.
struct LanguageEntry {
    MultilingualG2PLanguage language;
    std::string_view raw;
    std::string_view prefixes[2];
};

// The single table behind all three lookups; a language left out here gives an empty raw value and
// so the prompt "<>: ".
constexpr LanguageEntry kLanguages[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
};

// The name passed with the platform error; "" is only reached for a value outside the enum.
const char* caseName(MultilingualG2PError::Case kind) {
    switch (kind) {
        case MultilingualG2PError::Case::modelLoadFailed: return "modelLoadFailed";
        case MultilingualG2PError::Case::encoderPredictionFailed: return "encoderPredictionFailed";
        case MultilingualG2PError::Case::decoderPredictionFailed: return "decoderPredictionFailed";
    }
    return "";
}

}  // namespace

// Linear search of the table; an empty view for a value not listed.
std::string_view rawValue(MultilingualG2PLanguage language) {
    for (const auto& entry : kLanguages)
        if (entry.language == language) return entry.raw;
    return {};
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view raw) {
    for (const auto& entry : kLanguages)
        if (entry.raw == raw) return entry.language;
    return std::nullopt;
}

// Only the first two characters, as split by `characters`, are compared, case-sensitively:
// "ef_dora" gives "ef" and so spanish, "bf" alone is enough, "AF_heart" gives nothing.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromVoiceID(std::string_view voiceID) {
    const auto chars = characters(voiceID);
    // Covers the empty id and one-character ids such as "a".
    if (chars.size() < 2) return std::nullopt;
    const std::string prefix = std::string(chars[0]) + std::string(chars[1]);
    for (const auto& entry : kLanguages)
        for (const auto p : entry.prefixes)
            if (p == prefix) return entry.language;
    return std::nullopt;
}

std::string promptPrefix(MultilingualG2PLanguage language) { return "<" + std::string(rawValue(language)) + ">: "; }

// Only `modelLoadFailed` carries a detail; the prediction cases use fixed text.
std::string MultilingualG2PError::description() const {
    switch (kind) {
        case Case::modelLoadFailed: return "Failed to load multilingual G2P CoreML model: " + detail;
        case Case::encoderPredictionFailed: return "Multilingual G2P encoder prediction failed.";
        case Case::decoderPredictionFailed: return "Multilingual G2P decoder prediction failed.";
    }
    return {};
}

// The error code is the `Case` value as an int, the same number `isMultilingualG2PError` checks,
// so reordering `Case` changes the codes.
platform::Error toError(const MultilingualG2PError& error) {
    return platform::Error::make(kMultilingualG2PErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.description());
}

bool isMultilingualG2PError(const platform::Error& error, MultilingualG2PError::Case kind) {
    return error.is(kMultilingualG2PErrorDomain, static_cast<int>(kind));
}

MultilingualG2PModel::MultilingualG2PModel(platform::Executor& executor, platform::Environment environment)
    : environment_(std::move(environment)), strand_(executor) {}

// Same work as `preload`: it succeeds at once when both models are already loaded.
platform::Task<platform::Status> MultilingualG2PModel::ensureModelsLoaded() {
    co_await platform::resumeOn(strand_);
    co_return loadOnStrand();
}

platform::Task<platform::Status> MultilingualG2PModel::preload() {
    co_await platform::resumeOn(strand_);
    co_return loadOnStrand();
}

// Must run on the strand. Once both models are set it returns success without touching the disk;
// on failure nothing is remembered, so the next call tries the folder again.
platform::Status MultilingualG2PModel::loadOnStrand() {
    if (encoder_ && decoder_) return platform::ok();
    auto folder = kokoroModelFolder(environment_);
    if (!folder) return platform::fail(folder.error());
    // Builds the not-found error, e.g. "MultilingualG2PEncoder.mlmodelc not found at <path>",
    // which `description` prefixes with the load-failure text.
    const auto missing = [](const fs::path& path) {
        return toError(
            MultilingualG2PError::modelLoadFailed(path.filename().string() + " not found at " + path.string()));
    };
    if (auto loaded = loadEncoderDecoderOnCpu(*folder / "MultilingualG2PEncoder.mlmodelc",
                                              *folder / "MultilingualG2PDecoder.mlmodelc", missing, encoder_, decoder_);
        !loaded)
        return loaded;
    logger_.info("Loaded multilingual G2P CoreML models from " + folder->string());
    return platform::ok();
}

platform::Task<platform::Result<std::optional<std::vector<std::string>>>> MultilingualG2PModel::phonemize(
    std::string word, MultilingualG2PLanguage language) {
    using Out = std::optional<std::vector<std::string>>;
    co_await platform::resumeOn(strand_);
    if (auto loaded = loadOnStrand(); !loaded) {
        // Only the presence of "CI" is checked, not its value; a load failure then yields an empty
        // optional instead of an error.
        if (environment_.has("CI")) {
            logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + word);
            co_return Out{};
        }
        co_return platform::fail(loaded.error());
    }
    const Model encoder = *encoder_;
    const Model decoder = *decoder_;

    const std::string prompt = promptPrefix(language) + word;
    std::vector<std::int64_t> ids;
    ids.reserve(prompt.size());
    // Each prompt byte is shifted by `byteOffset` (3) because ids 0 and 1 are pad and end; '<'
    // (60) goes in as 63, so byte ids span 3 to 258.
    for (const unsigned char byte : prompt) ids.push_back(byte + byteOffset);
    // A byte count, not a character count: "<spa>: casa" gives 11.
    const std::int64_t n = static_cast<std::int64_t>(ids.size());
    auto inputIds = integerInput(encoder, "input_ids", {1, n}, ids);
    if (!inputIds) co_return platform::fail(inputIds.error());
    // All ones, since a single unpadded sequence is sent.
    auto attention = integerInput(encoder, "attention_mask", {1, n}, std::vector<std::int64_t>(ids.size(), 1));
    if (!attention) co_return platform::fail(attention.error());
    FeatureMap encoderInputs;
    encoderInputs.emplace("input_ids", *inputIds);
    encoderInputs.emplace("attention_mask", *attention);
    auto encoded = co_await encoder.predictionAsync(DictionaryFeatureProvider(std::move(encoderInputs)));
    if (!encoded) co_return platform::fail(toError(MultilingualG2PError::encoderPredictionFailed()));
    // Computed once and passed unchanged to every decoder step.
    const auto hidden = platform::ml::multiArrayFeature(*encoded, "last_hidden_state");
    if (!hidden) co_return platform::fail(toError(MultilingualG2PError::encoderPredictionFailed()));
    // The decoder takes the encoder's mask in the element type it declares.
    auto encoderMask = integerInput(decoder, "encoder_attention_mask", {1, n}, std::vector<std::int64_t>(ids.size(), 1));
    if (!encoderMask) co_return platform::fail(encoderMask.error());

    std::vector<std::int64_t> generated;
    // Decoding starts from the pad id, and the whole sequence is sent on every step, so step k
    // sends k + 1 ids.
    std::vector<std::int64_t> input{padTokenId};
    // At most `maxDecodeSteps` (128) decoder calls; when the cap is hit without the end id, all
    // 128 chosen ids are kept.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto m = static_cast<std::int64_t>(input.size());
        auto decoderIds = integerInput(decoder, "decoder_input_ids", {1, m}, input);
        if (!decoderIds) co_return platform::fail(decoderIds.error());
        FeatureMap decoderInputs;
        decoderInputs.emplace("decoder_input_ids", *decoderIds);
        decoderInputs.emplace("encoder_hidden_states", *hidden);
        decoderInputs.emplace("encoder_attention_mask", *encoderMask);
        auto output = co_await decoder.predictionAsync(DictionaryFeatureProvider(std::move(decoderInputs)));
        if (!output) co_return platform::fail(toError(MultilingualG2PError::decoderPredictionFailed()));
        const auto logits = platform::ml::multiArrayFeature(*output, "logits");
        if (!logits) co_return platform::fail(toError(MultilingualG2PError::decoderPredictionFailed()));
        // The logits row read is `m - 1`, the last id fed in; with input {0, 'c'+3, 'a'+3}, m is 3
        // and row 2 picks the next id.
        const auto choice = greedyChoice(*logits, m - 1);
        if (!choice) co_return platform::fail(toError(MultilingualG2PError::decoderPredictionFailed()));
        // The end id stops decoding and is not kept.
        if (*choice == eosTokenId) break;
        generated.push_back(*choice);
        input.push_back(*choice);
    }

    std::string bytes;
    for (const auto id : generated)
        if (id >= 3 && id <= 258) bytes.push_back(static_cast<char>(id - byteOffset));
    // No output or invalid UTF-8 is not an error: the caller gets an empty optional.
    if (bytes.empty() || !platform::text::isValidUtf8(bytes)) co_return Out{};
    std::vector<std::string> result;
    // `characters` keeps a base letter with its combining marks, so "e" plus U+0301 stays one
    // phoneme.
    for (const auto character : characters(bytes)) {
        // Space separators and tab are left out; line breaks stay.
        if (platform::text::isWhitespace(platform::text::decodeUtf8(character, 0).codePoint)) continue;
        result.emplace_back(character);
    }
    // Reached when every character was white space, e.g. "  ".
    if (result.empty()) co_return Out{};
    co_return Out{std::move(result)};
}

}  // namespace auralith
