/*
 * Turns audio into text with the Qwen3 models: samples become a mel matrix, the encoder maps each
 * chunk of mel frames to audio vectors, a chat prompt gets one placeholder id per vector, and the
 * prompt's embeddings have those vectors written over the placeholders. A stateful decoder is then
 * prefilled once with the whole prompt and stepped greedily one token per call until an end token
 * or the cache limit. Every public coroutine hops onto strand_ before touching models_ and then
 * calls run synchronously, so model use and model replacement are serialised. Output ids become
 * text by dropping everything up to the first text marker, mapping byte-level characters back to
 * bytes and repairing ill-formed UTF-8.
 */
#include "Auralith/asr/qwen3/Qwen3AsrManager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/accel/Vector.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace config = Qwen3AsrConfig;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

using Clock = std::chrono::steady_clock;

// Wraps a Qwen3AsrError as the failure branch of a platform Result, so helpers can return it
// directly.
std::unexpected<platform::Error> qwen3Failure(Qwen3AsrError error) { return platform::fail(toError(error)); }

// Elapsed time in seconds, used only for the debug timing lines.
double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// A new float32 array of the given shape; an allocation failure comes back through the Result.
Result<ml::MultiArray> floatArray(const ml::Shape& shape) { return ml::MultiArray::make(shape, ml::DataType::float32); }

// The language's own ids between the common opening and closing ids.
std::vector<std::int32_t> ownIds(config::Language language) {
    using L = config::Language;
    // Cantonese and Macedonian are the only two-id entries, which gives them the 9-id instruction
    // lists the tests expect.
    switch (language) {
        case L::english: return {6364};
        case L::chinese: return {8449};
        case L::cantonese: return {56782, 26730};
        case L::japanese: return {11411};
        case L::korean: return {15791};
        case L::french: return {8620};
        case L::german: return {6581};
        case L::spanish: return {14610};
        case L::portuguese: return {42322};
        case L::italian: return {15333};
        case L::russian: return {10479};
        case L::arabic: return {17900};
        case L::hindi: return {43083};
        case L::thai: return {40764};
        case L::vietnamese: return {48416};
        case L::indonesian: return {66986};
        case L::malay: return {80985};
        case L::turkish: return {38703};
        case L::dutch: return {19227};
        case L::swedish: return {54259};
        case L::danish: return {39093};
        case L::finnish: return {56391};
        case L::polish: return {34827};
        case L::czech: return {51728};
        case L::greek: return {18173};
        case L::hungarian: return {57751};
        case L::romanian: return {56949};
        case L::persian: return {59181};
        case L::filipino: return {66847};
        case L::macedonian: return {17067, 103881};
    }
    // Reached only for a value outside the listed cases, which would leave just the shared opening
    // and closing ids.
    return {};
}

// The first `vocabSize` scores' best index (lowest on ties).
std::int32_t chooseToken(const ml::MultiArray& logits) {
    // Only the first vocabSize scores count, so any tail of a wider logits array is ignored.
    const std::size_t wanted = static_cast<std::size_t>(config::vocabSize);
    std::optional<platform::accel::MaxIndex<float>> best;
    // Dense float32 logits are scanned in place; any other type or layout is copied out through
    // toFloats and cut to the same length.
    if (logits.dataType() == ml::DataType::float32 && logits.isDense()) {
        const std::size_t n = std::min<std::size_t>(wanted, static_cast<std::size_t>(logits.count()));
        best = platform::accel::argmax(std::span<const float>(logits.dataAs<float>(), n));
    } else {
        auto values = logits.toFloats();
        if (values.size() > wanted) values.resize(wanted);
        best = platform::accel::argmax(values);
    }
    // When argmax gives no result, as for an empty array, token 0 is returned.
    return best ? static_cast<std::int32_t>(best->index) : 0;
}

// Passes the decoder's own error through, or reports a decoder failure when the output has no
// "logits" array, so callers check a single Result.
Result<ml::MultiArray> logitsOf(const Result<ml::DictionaryFeatureProvider>& output) {
    if (!output) return platform::fail(output.error());
    auto logits = ml::multiArrayFeature(*output, "logits");
    if (!logits) return qwen3Failure(Qwen3AsrError::decoderFailed("Missing logits from stateful decoder"));
    return *logits;
}

}  // namespace

// ---- Creation and models

Qwen3AsrManager::Qwen3AsrManager(platform::Executor& executor) : strand_(executor) {}

// Uses the ml layer's prediction executor for the strand.
std::shared_ptr<Qwen3AsrManager> Qwen3AsrManager::create() { return create(ml::predictionExecutor()); }

std::shared_ptr<Qwen3AsrManager> Qwen3AsrManager::create(platform::Executor& executor) {
    // The constructor is private, so make_shared is not used; shared ownership is required because
    // every coroutine takes shared_from_this() to stay alive across suspensions.
    return std::shared_ptr<Qwen3AsrManager>(new Qwen3AsrManager(executor));
}

const platform::Logger& Qwen3AsrManager::logger() {
    // Built on the first call and shared by all managers.
    static const platform::Logger instance("Auralith", "Qwen3AsrManager");
    return instance;
}

Task<Status> Qwen3AsrManager::loadModels(fs::path directory, ml::ComputeUnits computeUnits) {
    auto self = shared_from_this();
    // Running on the strand keeps the load from interleaving with a transcription.
    co_await platform::resumeOn(strand_);
    auto loaded = co_await Qwen3AsrModels::load(std::move(directory), computeUnits);
    // The load may resume on another thread, so the code returns to the strand before writing
    // models_.
    co_await platform::resumeOn(strand_);
    // On failure models_ is left untouched, so the previously loaded set stays usable.
    if (!loaded) co_return platform::fail(loaded.error());
    models_ = std::move(*loaded);
    logger().info("Qwen3-ASR models (2-model pipeline) loaded successfully");
    co_return platform::ok();
}

Task<void> Qwen3AsrManager::setModels(std::optional<Qwen3AsrModels> models) {
    auto self = shared_from_this();
    // Waits for its turn on the strand, so the swap cannot land in the middle of a transcription.
    co_await platform::resumeOn(strand_);
    models_ = std::move(models);
}

Task<bool> Qwen3AsrManager::hasModels() {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return models_.has_value();
}

// ---- Transcription

Task<Result<std::string>> Qwen3AsrManager::transcribe(std::vector<float> samples, std::optional<std::string> language,
                                                      int maxNewTokens) {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    // The mel is computed on the strand; an empty matrix, as for 159 samples in the tests, is
    // refused before any model runs.
    const auto mel = melExtractor_.compute(samples);
    if (mel.empty()) co_return qwen3Failure(Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram"));
    // run is synchronous, so the strand stays busy until the whole transcription ends.
    co_return run(mel, language, maxNewTokens);
}

Task<Result<std::string>> Qwen3AsrManager::transcribe(std::vector<float> samples, std::optional<Language> language,
                                                      int maxNewTokens) {
    std::optional<std::string> text;
    // The enum is turned back into its English name so both overloads share one path, and from
    // resolves that name to the same language.
    if (language) text = std::string(language->englishName());
    co_return co_await transcribe(std::move(samples), std::move(text), maxNewTokens);
}

Task<Result<std::string>> Qwen3AsrManager::transcribeFeatures(std::vector<std::vector<float>> mel,
                                                              std::optional<std::string> language, int maxNewTokens) {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return run(mel, language, maxNewTokens);
}

Result<std::string> Qwen3AsrManager::run(const std::vector<std::vector<float>>& mel,
                                         const std::optional<std::string>& languageText, int maxNewTokens) {
    // Fails before any model work when no set has been loaded.
    if (!models_) return qwen3Failure(Qwen3AsrError::generationFailed("Models not loaded"));
    const Qwen3AsrModels models = *models_;
    const auto t0 = Clock::now();
    std::optional<Language> language;
    if (languageText) {
        // An unrecognised text leaves language empty, so the prompt carries no instruction and the
        // model chooses the language itself.
        language = Language::from(*languageText);
        if (!language) logger().error("Unknown language '{}', using automatic detection", *languageText);
    }

    const auto t1 = Clock::now();
    auto audio = encodeAudio(models, mel);
    if (!audio) return platform::fail(audio.error());
    const auto t2 = Clock::now();

    // One placeholder per audio vector: one second of audio gives 13 vectors and, with no
    // language, a 28-id prompt.
    const auto prompt = buildPrompt(static_cast<int>(audio->size()), language);
    const auto t3 = Clock::now();
    auto embeddings = models.embeddingWeights->embed(prompt);
    std::size_t next = 0;
    // Replaces placeholder rows with audio vectors in order; next stops at the vector count, so
    // any surplus placeholders keep their ordinary embedding.
    for (std::size_t p = 0; p < prompt.size() && next < audio->size(); ++p)
        if (prompt[p] == config::audioTokenId) embeddings[p] = std::move((*audio)[next++]);
    const auto t4 = Clock::now();

    const auto t5 = Clock::now();
    auto generated = generate(models, embeddings, maxNewTokens);
    if (!generated) return platform::fail(generated.error());
    const auto t6 = Clock::now();

    // Ids missing from the vocabulary contribute nothing to the text.
    std::string text = decodeTokens(*generated, models.vocabulary);
    const auto t7 = Clock::now();
    logger().debug("Timing: audio={:.2f}s embed={:.2f}s gen={:.2f}s total={:.2f}s prompt={} decoded={}",
                   seconds(t1, t2), seconds(t3, t4), seconds(t5, t6), seconds(t0, t7), prompt.size(),
                   generated->size());
    return text;
}

Result<std::vector<std::vector<float>>> Qwen3AsrManager::encodeAudio(const Qwen3AsrModels& models,
                                                                     const std::vector<std::vector<float>>& mel) const {
    std::vector<std::vector<float>> vectors;
    // An empty matrix or empty first row yields zero vectors rather than an error, so the prompt
    // then has no placeholders.
    if (mel.empty() || mel.front().empty()) return vectors;
    // The matrix is read as numMelBins rows of frames columns, with the frame count taken from the
    // first row.
    const int frames = static_cast<int>(mel.front().size());
    const int bins = config::numMelBins;
    const int chunk = config::melFramesPerChunk;
    const std::size_t width = static_cast<std::size_t>(config::encoderOutputSize);
    // Each pass encodes up to chunk frames; as the tests' 1.5 s case shows, the last pass may be
    // partial, such as 50 frames after a full one.
    for (int start = 0; start < frames; start += chunk) {
        const int n = std::min(chunk, frames - start);
        // The input is always chunk columns wide, even for a partial last chunk; only the first n
        // columns of each row are written.
        auto input = floatArray({1, bins, chunk});
        if (!input) return platform::fail(input.error());
        float* data = input->dataAs<float>();
        // Missing rows and short rows are tolerated: rows past mel.size() and columns past a row's
        // end are simply not written.
        for (int bin = 0; bin < bins && bin < static_cast<int>(mel.size()); ++bin) {
            const auto& row = mel[static_cast<std::size_t>(bin)];
            const int available = std::min(n, static_cast<int>(row.size()) - start);
            for (int j = 0; j < available; ++j) data[bin * chunk + j] = row[static_cast<std::size_t>(start + j)];
        }
        const ml::DictionaryFeatureProvider inputs{ml::FeatureMap{{"mel_input", *input}}};
        auto output = models.audioEncoder.prediction(inputs);
        if (!output) return platform::fail(output.error());
        auto features = ml::multiArrayFeature(*output, "audio_features");
        if (!features) return qwen3Failure(Qwen3AsrError::encoderFailed("No audio_features output"));
        // A full chunk gives tokensPerChunk vectors; a partial one gives n divided by
        // downsampleFactor rounded up, such as 50 frames at a factor of 8 giving 7.
        const int tokens = n == chunk ? config::tokensPerChunk : (n + config::downsampleFactor - 1) / config::downsampleFactor;
        const auto values = features->toFloats();
        // Reading past a short output would leave the array: refuse it.
        if (values.size() < static_cast<std::size_t>(tokens) * width)
            return qwen3Failure(Qwen3AsrError::encoderFailed(fmt::format(
                "audio_features holds {} values, {} tokens need {}", values.size(), tokens, tokens * width)));
        // Cuts the flat output into consecutive rows of width values; anything past tokens times
        // width is ignored.
        for (int i = 0; i < tokens; ++i)
            vectors.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i * width),
                                 values.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
    }
    return vectors;
}

Result<std::vector<std::int32_t>> Qwen3AsrManager::generate(const Qwen3AsrModels& models,
                                                            const std::vector<std::vector<float>>& embeddings,
                                                            int maxNewTokens) const {
    const ml::Model& decoder = models.decoderStateful;
    // A fresh decoder state on every call, so transcriptions never share a cache.
    auto state = decoder.makeState();
    if (!state) return platform::fail(state.error());
    const int length = static_cast<int>(embeddings.size());
    if (length < 1) return qwen3Failure(Qwen3AsrError::generationFailed("Empty prompt"));
    // Prompt and new tokens share maxCacheLength positions: a 509-id prompt in a 512 cache leaves
    // 3, and a maxNewTokens of 0 or less also leaves fewer than 1.
    const int allowed = std::min(maxNewTokens, config::maxCacheLength - length);
    if (allowed < 1)
        return qwen3Failure(Qwen3AsrError::generationFailed(
            fmt::format("Prompt length {} exceeds cache capacity {}", length, config::maxCacheLength)));

    const std::int64_t hidden = config::hiddenSize;
    const std::int64_t head = config::headDim;
    auto prefillStart = Clock::now();
    // The prefill arrays span the whole prompt, one row per position.
    auto hiddenStates = floatArray({1, length, hidden});
    auto positionCos = floatArray({1, length, head});
    auto positionSin = floatArray({1, length, head});
    auto mask = floatArray({1, 1, length, length});
    if (!hiddenStates) return platform::fail(hiddenStates.error());
    if (!positionCos) return platform::fail(positionCos.error());
    if (!positionSin) return platform::fail(positionSin.error());
    if (!mask) return platform::fail(mask.error());
    float* h = hiddenStates->dataAs<float>();
    for (int i = 0; i < length; ++i) {
        const auto& row = embeddings[static_cast<std::size_t>(i)];
        // Embedding rows longer than hiddenSize are cut; shorter rows fill only their own length.
        std::copy_n(row.data(), std::min<std::size_t>(row.size(), hidden), h + i * hidden);
    }
    // Rotary values for positions 0 to length-1, copied row by row into the prefill inputs.
    const auto [cosRows, sinRows] = rope_.cosSin(0, length);
    std::copy(cosRows.begin(), cosRows.end(), positionCos->dataAs<float>());
    std::copy(sinRows.begin(), sinRows.end(), positionSin->dataAs<float>());
    float* m = mask->dataAs<float>();
    // Causal mask: row i blocks every later column j with -1e9, while entries on and below the
    // diagonal are not written.
    for (int i = 0; i < length; ++i)
        for (int j = i + 1; j < length; ++j) m[i * length + j] = -1e9f;

    ml::FeatureMap prefillInputs{{"hidden_states", *hiddenStates},
                                 {"position_cos", *positionCos},
                                 {"position_sin", *positionSin},
                                 {"attention_mask", *mask}};
    // The prefill fills the state's cache with every prompt position and returns logits for the
    // first new token.
    auto logits = logitsOf(decoder.prediction(ml::DictionaryFeatureProvider(std::move(prefillInputs)), *state));
    if (!logits) return platform::fail(logits.error());

    // The step buffers are allocated once and overwritten on every step.
    auto stepHidden = floatArray({1, 1, hidden});
    auto stepCos = floatArray({1, 1, head});
    auto stepSin = floatArray({1, 1, head});
    if (!stepHidden) return platform::fail(stepHidden.error());
    if (!stepCos) return platform::fail(stepCos.error());
    if (!stepSin) return platform::fail(stepSin.error());

    std::vector<std::int32_t> output;
    const std::int32_t first = chooseToken(*logits);
    // The prefill's token is the first of the allowed tokens; an end token here ends generation
    // with empty output.
    if (!config::isEosToken(first)) output.push_back(first);
    logger().debug("Prefill: {:.3f}s for {} tokens", seconds(prefillStart, Clock::now()), length);
    if (output.empty()) return output;

    const auto decodeStart = Clock::now();
    int position = length;
    // Runs allowed - 1 steps because the prefill has already produced one token; allowed 3 gives
    // two steps.
    for (int step = 0; step < allowed - 1; ++step) {
        // Each step feeds back the embedding of the last kept token at the next position.
        models.embeddingWeights->embeddingInto(output.back(),
                                               std::span<float>(stepHidden->dataAs<float>(), std::size_t(hidden)));
        rope_.fill(position, std::span<float>(stepCos->dataAs<float>(), std::size_t(head)),
                   std::span<float>(stepSin->dataAs<float>(), std::size_t(head)));
        // The step mask is sized to every cached position plus the new one, and none of its
        // entries is written.
        position += 1;
        auto stepMask = floatArray({1, 1, 1, position});
        if (!stepMask) return platform::fail(stepMask.error());
        ml::FeatureMap inputs{{"hidden_states", *stepHidden},
                              {"position_cos", *stepCos},
                              {"position_sin", *stepSin},
                              {"attention_mask", *stepMask}};
        auto stepLogits = logitsOf(decoder.prediction(ml::DictionaryFeatureProvider(std::move(inputs)), *state));
        if (!stepLogits) return platform::fail(stepLogits.error());
        const std::int32_t token = chooseToken(*stepLogits);
        // An end token stops generation without being kept.
        if (config::isEosToken(token)) break;
        output.push_back(token);
    }
    const double decodeSeconds = seconds(decodeStart, Clock::now());
    const double perToken = output.empty() ? 0.0 : decodeSeconds * 1000.0 / static_cast<double>(output.size());
    logger().debug("Decode: {:.3f}s for {} tokens ({:.1f}ms/tok)", decodeSeconds, output.size(), perToken);
    return output;
}

// ---- Prompt and text

const std::vector<std::int32_t>& Qwen3AsrManager::languageInstructionTokens(Language language) {
    // Built once on the first call and keyed by the enum's underlying value, with one list per
    // language: the shared opening ids, the language's own ids, then the shared closing ids.
    static const auto table = [] {
        std::unordered_map<int, std::vector<std::int32_t>> lists;
        for (const Language l : Language::allCases()) {
            std::vector<std::int32_t> ids{3246, 56541, 279, 7461, 311};
            const auto own = ownIds(l);
            ids.insert(ids.end(), own.begin(), own.end());
            ids.insert(ids.end(), {1467, 13});
            lists.emplace(static_cast<int>(static_cast<Language::Value>(l)), std::move(ids));
        }
        return lists;
    }();
    // at() throws for a value that allCases did not list.
    return table.at(static_cast<int>(static_cast<Language::Value>(language)));
}

std::vector<std::int32_t> Qwen3AsrManager::buildPrompt(int audioTokens, std::optional<Language> language) {
    // Layout: the system turn with an optional instruction, a user turn holding audio start,
    // placeholders and audio end, then the opening of the assistant turn. Counting 3 + 6 +
    // audioTokens + 6 gives 28 for 13 vectors, and the English instruction adds 8 to make 36.
    std::vector<std::int32_t> prompt{config::imStartTokenId, config::systemTokenId, config::newlineTokenId};
    if (language) {
        const auto& instruction = languageInstructionTokens(*language);
        prompt.insert(prompt.end(), instruction.begin(), instruction.end());
    }
    prompt.insert(prompt.end(), {config::imEndTokenId, config::newlineTokenId, config::imStartTokenId,
                                 config::userTokenId, config::newlineTokenId, config::audioStartTokenId});
    // A negative count is clamped to zero placeholders.
    prompt.insert(prompt.end(), static_cast<std::size_t>(std::max(0, audioTokens)), config::audioTokenId);
    prompt.insert(prompt.end(), {config::audioEndTokenId, config::imEndTokenId, config::newlineTokenId,
                                 config::imStartTokenId, config::assistantTokenId, config::newlineTokenId});
    return prompt;
}

std::optional<std::uint8_t> Qwen3AsrManager::byteOf(char32_t codePoint) {
    // The byte-level alphabet: printable bytes stand for themselves, the 68
    // others (in increasing order) for U+0100 upwards.
    static const auto table = [] {
        std::unordered_map<char32_t, std::uint8_t> decoder;
        // Bytes 0 to 32, 127 to 160 and 173 fall outside these ranges, which makes 68 remapped
        // bytes; space (32) lands on U+0120 and 173, the last, on U+0143.
        auto printable = [](int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255); };
        char32_t next = 256;
        // next advances only for remapped bytes, so their order in b fixes each one's code point,
        // starting from U+0100 for byte 0.
        for (int b = 0; b < 256; ++b) {
            if (printable(b))
                decoder.emplace(static_cast<char32_t>(b), static_cast<std::uint8_t>(b));
            else
                decoder.emplace(next++, static_cast<std::uint8_t>(b));
        }
        return decoder;
    }();
    const auto found = table.find(codePoint);
    // Code points outside both sets, such as a plain space U+0020 or anything above U+0143 among
    // the remapped range, give nothing.
    if (found == table.end()) return std::nullopt;
    return found->second;
}

std::string Qwen3AsrManager::decodeTokens(std::span<const std::int32_t> ids, const Qwen3Vocabulary& vocabulary) {
    // Everything up to and including the first asrTextTokenId is dropped; later occurrences are
    // looked up like any other id, and without a marker every id is decoded.
    const auto marker = std::find(ids.begin(), ids.end(), config::asrTextTokenId);
    if (marker != ids.end()) ids = ids.subspan(static_cast<std::size_t>(marker - ids.begin()) + 1);
    std::string joined;
    for (const std::int32_t id : ids)
        if (const auto found = vocabulary.find(id); found != vocabulary.end()) joined += found->second;
    std::string bytes;
    bytes.reserve(joined.size());
    // The joined token texts are UTF-8 of byte-level characters; each character maps back to one
    // byte, while invalid sequences and characters outside the alphabet are dropped. Advancing by
    // at least 1 keeps the loop moving on a zero-length decode.
    for (std::size_t offset = 0; offset < joined.size();) {
        const auto decoded = platform::text::decodeUtf8(joined, offset);
        offset += std::max<std::size_t>(decoded.length, 1);
        if (!decoded.valid) continue;
        if (const auto byte = byteOf(decoded.codePoint)) bytes.push_back(static_cast<char>(*byte));
    }
    // The recovered bytes can form broken UTF-8, such as a lone 0xC3 left by one token.
    if (!platform::text::isValidUtf8(bytes)) {
        // Keep every well-formed character and mark each broken sequence with
        // U+FFFD, rather than losing the spaces and all non-ASCII text.
        std::string repaired;
        for (std::size_t offset = 0; offset < bytes.size();) {
            const auto decoded = platform::text::decodeUtf8(bytes, offset);
            platform::text::appendUtf8(repaired, decoded.codePoint);
            // Advancing at least one byte guarantees progress through every broken sequence.
            offset += std::max<std::size_t>(decoded.length, 1);
        }
        bytes = std::move(repaired);
    }
    // Trimming removes the leading space of the first word and any trailing line break.
    return platform::text::trim(bytes);
}

}  // namespace auralith
