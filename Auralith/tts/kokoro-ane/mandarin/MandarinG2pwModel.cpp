/*
 * Loads the BERT vocabulary into a tokenizer, encodes a sentence as one token per character, and
 * runs the g2pW model to choose a reading for polyphonic characters. fromVocabURL reads and checks
 * the file, parseVocab numbers its lines, and fromVocab records the four special ids that encode
 * needs. predict encodes the sentence once, then for each target position awaits runModel and
 * picks the highest-scoring candidate label from the returned logits. runModel converts each array
 * to the integer type its model input declares. After every await the coroutines resume on the
 * model's strand, so its state is used by one operation at a time.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinG2pwModel.h"

#include <limits>

#include <fmt/format.h>

#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace ml = platform::ml;

std::string MandarinBertTokenizer::LoadError::description() const {
    switch (kind) {
        case Case::missingSpecialToken: return "BERT vocab is missing required special token '" + token + "'";
        case Case::emptyVocab: break;
    }
    return "BERT vocab at " + url.string() + " is empty";
}

// The error code tells the two cases apart: 0 for a missing special token, 1 for an empty
// vocabulary.
platform::Error toError(const MandarinBertTokenizer::LoadError& error) {
    const bool missing = error.kind == MandarinBertTokenizer::LoadError::Case::missingSpecialToken;
    return platform::Error::make("MandarinBertTokenizer.LoadError", missing ? 0 : 1,
                                 missing ? "missingSpecialToken" : "emptyVocab", error.description());
}

// Each line's id is its line number, blank lines included. For example, "[PAD]\r\n\nA" gives
// [PAD]=0, ""=1 and A=2.
MandarinBertTokenizer::Vocab MandarinBertTokenizer::parseVocab(std::string_view text) {
    Vocab vocab;
    std::int32_t id = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(position, end - position);
        // Drops a trailing carriage return, so files with CRLF line endings give the same tokens
        // as LF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A repeated token is overwritten and keeps its last id, but the counter still advances,
        // so later ids stay equal to their line numbers.
        vocab.insert_or_assign(std::string(line), id++);
        position = end + 1;
    }
    // A text ending in a line feed has no further (empty) line: the loop stops there.
    return vocab;
}

platform::Result<MandarinBertTokenizer> MandarinBertTokenizer::fromVocabURL(const std::filesystem::path& vocabURL) {
    auto bytes = platform::readFile(vocabURL);
    if (!bytes) return platform::fail(bytes.error());
    // The view borrows the read bytes and is valid only while `bytes` lives.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!platform::text::isValidUtf8(text))
        return platform::fail(platform::fileError(platform::FileErrorCode::readFailed, "The vocabulary", vocabURL,
                                                  "it is not UTF-8 text"));
    // A non-empty text always yields at least one line, so an empty vocabulary is caught only
    // here.
    if (text.empty()) return platform::fail(toError(LoadError::emptyVocab(vocabURL)));
    auto tokenizer = fromVocab(parseVocab(text));
    if (!tokenizer) return platform::fail(toError(tokenizer.error()));
    return std::move(*tokenizer);
}

std::expected<MandarinBertTokenizer, MandarinBertTokenizer::LoadError> MandarinBertTokenizer::fromVocab(Vocab vocab) {
    MandarinBertTokenizer tokenizer;
    // The order of this table decides which missing token is named when several are absent.
    const std::pair<const char*, std::int32_t*> specials[] = {{"[CLS]", &tokenizer.clsId_},
                                                              {"[SEP]", &tokenizer.sepId_},
                                                              {"[PAD]", &tokenizer.padId_},
                                                              {"[UNK]", &tokenizer.unkId_}};
    for (const auto& [token, id] : specials) {
        const auto it = vocab.find(token);
        if (it == vocab.end()) return std::unexpected(LoadError::missingSpecialToken(token));
        *id = it->second;
    }
    tokenizer.vocab_ = std::move(vocab);
    return tokenizer;
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(std::span<const std::string> characters,
                                                            std::int64_t maxLength) const {
    // A maxLength below 2 is raised to 2, which leaves room for only [CLS] and [SEP]. With
    // maxLength 5 and four characters, three are kept and the fourth gets no token position.
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 2));
    const std::size_t kept = std::min(characters.size(), length - 2);
    Encoded e;
    e.inputIds.reserve(length);
    e.inputIds.push_back(clsId_);
    e.tokenPositionForChar.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        // The position is taken before the push, so character i maps to token i + 1 (after [CLS]).
        e.tokenPositionForChar.push_back(static_cast<std::int64_t>(e.inputIds.size()));
        const auto it = vocab_.find(characters[i]);
        e.inputIds.push_back(it == vocab_.end() ? unkId_ : it->second);
    }
    e.inputIds.push_back(sepId_);
    // The mask is filled before padding, so it is 1 for [CLS], the characters and [SEP], and 0 for
    // pads. With maxLength 6 and two characters: ids [CLS,a,b,SEP,PAD,PAD], mask 1,1,1,1,0,0.
    e.attentionMask.assign(e.inputIds.size(), 1);
    e.inputIds.resize(length, padId_);
    e.attentionMask.resize(length, 0);
    e.tokenTypeIds.assign(length, 0);
    return e;
}

std::string MandarinG2pwModel::InferenceError::description() const {
    switch (kind) {
        case Case::missingOutput: return "g2pW model output '" + text + "' is missing";
        case Case::shapeMismatch: break;
    }
    return "g2pW shape mismatch: " + text;
}

platform::Error toError(const MandarinG2pwModel::InferenceError& error) {
    const bool missing = error.kind == MandarinG2pwModel::InferenceError::Case::missingOutput;
    return platform::Error::make("MandarinG2pwModel.InferenceError", missing ? 0 : 1,
                                 missing ? "missingOutput" : "shapeMismatch", error.description());
}

MandarinG2pwModel::MandarinG2pwModel(platform::Executor& executor, ml::Model model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::int64_t maxLength)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      catalog_(std::move(catalog)),
      maxLength_(maxLength),
      strand_(executor) {}

platform::Task<platform::Result<std::map<std::int64_t, std::string>>> MandarinG2pwModel::predict(
    std::vector<std::string> characters, std::vector<std::int64_t> positions) {
    co_await platform::resumeOn(strand_);
    std::map<std::int64_t, std::string> chosen;
    // With no positions there is no encoding and no model call; the result is an empty map.
    if (positions.empty()) co_return chosen;
    // The encoding is shared by every position; only the target token position changes between
    // predictions.
    const auto encoded = tokenizer_.encode(characters, maxLength_);
    const auto count = static_cast<std::int64_t>(characters.size());
    const auto& labels = catalog_.labels();
    for (const std::int64_t p : positions) {
        // Positions outside the sentence, or cut off by the encoder's length limit, are skipped
        // and do not appear in the result.
        if (p < 0 || p >= count || p >= static_cast<std::int64_t>(encoded.tokenPositionForChar.size())) continue;
        const auto it = catalog_.candidatesByChar().find(characters[static_cast<std::size_t>(p)]);
        // Characters that the catalogue does not list, or lists with no candidates, are left out
        // of the result.
        if (it == catalog_.candidatesByChar().end() || it->second.empty()) continue;
        const auto& candidates = it->second;
        auto logits = co_await runModel(encoded.inputIds, encoded.attentionMask, encoded.tokenTypeIds,
                                        encoded.tokenPositionForChar[static_cast<std::size_t>(p)]);
        // The prediction may finish on another thread, so execution returns to the strand. The
        // spans passed to runModel point into `encoded`, which lives in this frame.
        co_await platform::resumeOn(strand_);
        // One failed prediction discards the labels already chosen for earlier positions.
        if (!logits) co_return platform::fail(logits.error());
        // Strictly greater: on equal scores the earlier candidate stays, and NaN never wins.
        std::int64_t best = candidates.front();
        // For example, logits [0.1, 2.0, 1.5] with candidates {2, 1}: candidate 2 scores 1.5, then
        // candidate 1 beats it with 2.0, so labels[1] is chosen. If every candidate lies outside
        // the logits, the first candidate remains.
        float bestScore = -std::numeric_limits<float>::infinity();
        const auto n = static_cast<std::int64_t>(logits->size());
        for (const std::int64_t c : candidates) {
            if (c < 0 || c >= n) continue;
            const float score = (*logits)[static_cast<std::size_t>(c)];
            if (score > bestScore) best = c, bestScore = score;
        }
        // A winning index with no matching label leaves the position unchosen.
        if (best >= 0 && best < static_cast<std::int64_t>(labels.size()))
            chosen[p] = labels[static_cast<std::size_t>(best)];
    }
    co_return chosen;
}

platform::Result<ml::MultiArray> MandarinG2pwModel::integerInput(std::string_view name,
                                                                 std::span<const std::int32_t> values,
                                                                 const ml::Shape& shape) const {
    // The Int32 array is built first in every case, so the element count is checked against the
    // shape even when the input is then widened.
    auto array = makeInt32Array(values, shape);
    if (!array) return array;
    const auto* feature = model_.modelDescription().input(name);
    // An input that the description does not list, or that does not declare int64, receives the
    // Int32 array.
    if (!feature || !feature->multiArrayConstraint || feature->multiArrayConstraint->dataType != ml::DataType::int64)
        return array;
    // Widened element by element; makeInt32Array has already checked that the count matches the
    // shape.
    auto wide = ml::MultiArray::make(shape, ml::DataType::int64);
    if (!wide) return wide;
    auto* out = wide->dataAs<std::int64_t>();
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    return wide;
}

platform::Task<platform::Result<std::vector<float>>> MandarinG2pwModel::runModel(
    std::span<const std::int32_t> inputIds, std::span<const std::int32_t> attentionMask,
    std::span<const std::int32_t> tokenTypeIds, std::int64_t targetPosition) {
    co_await platform::resumeOn(strand_);
    const auto length = static_cast<std::int64_t>(inputIds.size());
    // The target is sent as a one-element Int32 array, so a position beyond Int32's range is
    // reported as a shape mismatch.
    if (targetPosition < std::numeric_limits<std::int32_t>::min() ||
        targetPosition > std::numeric_limits<std::int32_t>::max())
        co_return platform::fail(toError(
            InferenceError::shapeMismatch(fmt::format("target position {} does not fit Int32", targetPosition))));
    const std::int32_t target[] = {static_cast<std::int32_t>(targetPosition)};
    ml::FeatureMap inputs;
    // The three sequence inputs take shape [1, length]; target_position takes shape [1].
    const std::pair<const char*, std::pair<std::span<const std::int32_t>, ml::Shape>> arrays[] = {
        {"input_ids", {inputIds, {1, length}}},
        {"attention_mask", {attentionMask, {1, length}}},
        {"token_type_ids", {tokenTypeIds, {1, length}}},
        {"target_position", {target, {1}}}};
    for (const auto& [name, data] : arrays) {
        auto array = integerInput(name, data.first, data.second);
        if (!array) co_return platform::fail(array.error());
        inputs.insert_or_assign(name, ml::FeatureValue(std::move(*array)));
    }
    // The arrays are copies made by integerInput, so the caller's spans are not read during the
    // prediction.
    auto outputs = co_await model_.predictionAsync(ml::DictionaryFeatureProvider(std::move(inputs)));
    co_await platform::resumeOn(strand_);
    if (!outputs) co_return platform::fail(outputs.error());
    const auto feature = outputs->featureValue("logits");
    const auto logits = feature ? feature->multiArrayValue() : std::nullopt;
    // A missing "logits" output and one that is not a multi-array are reported the same way.
    if (!logits) co_return platform::fail(toError(InferenceError::missingOutput("logits")));
    co_return floatArray(*logits);
}

platform::Result<ml::MultiArray> MandarinG2pwModel::makeInt32Array(std::span<const std::int32_t> values,
                                                                   const ml::Shape& shape) {
    // The array is allocated before the count check, so an allocation failure is returned first.
    auto array = ml::MultiArray::make(shape, ml::DataType::int32);
    if (!array) return array;
    const std::int64_t n = ml::elementCount(shape);
    if (n != static_cast<std::int64_t>(values.size()))
        return platform::fail(toError(InferenceError::shapeMismatch(
            fmt::format("expected {} elements for shape {}, got {}", n, ml::shapeText(shape), values.size()))));
    std::copy(values.begin(), values.end(), array->dataAs<std::int32_t>());
    return array;
}

// Delegates to the namespace-level floatArray conversion.
std::vector<float> MandarinG2pwModel::floatArray(const ml::MultiArray& array) {
    return auralith::floatArray(array);
}

}  // namespace auralith
