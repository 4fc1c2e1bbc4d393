/*
 * Turns text and a voice prompt into audio by driving a lazily built synthesiser and text front
 * end. downloadAndCreate only fetches assets and constructs the manager. loadIfNeeded must succeed
 * before any synthesis: it builds the synthesiser from the model store and, when all three
 * tokenizer paths were given, the text front end. synthesize then prepares and chunks the text.
 * Each chunk goes through the front end's assemble, is flattened by rowsOf into a fixture, and is
 * run by the synthesiser; join merges the chunk results. The shared pointers synthesizer_ and
 * textFrontend_ are read on the strand and copied into locals before any await, so the objects
 * outlive the call.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3TtsManager.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "Auralith/tts/cosyvoice3/CosyVoice3ChineseNormalizer.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TextChunker.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TextEmbeddings.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace CosyVoice3Constants;

namespace {

// Wraps an invalidShape error so callers returning Result or Task can return it directly.
std::unexpected<platform::Error> managerInvalidShape(std::string text) {
    return cosyVoice3Failure(CosyVoice3Error::invalidShape(std::move(text)));
}

// The assembled [1, tPre, 896] float32 rows, one after another.
platform::Result<std::vector<float>> rowsOf(const ml::MultiArray& array, int tPre) {
    // The shape test pins the batch dimension to 1, so only strides[1] and strides[2] are needed;
    // they are used as element counts in float pointer arithmetic. For tPre = 3 the output holds 3
    // * 896 = 2688 floats.
    if (array.dataType() != ml::DataType::float32 || array.shape() != ml::Shape{1, tPre, hiddenSize})
        return managerInvalidShape(fmt::format("lmInputEmbeds expects [1, {}, {}] fp32, got shape={} dtype={}", tPre,
                                        hiddenSize, ml::shapeText(array.shape()), ml::rawValue(array.dataType())));
    std::vector<float> rows(static_cast<std::size_t>(tPre) * hiddenSize);
    const auto& strides = array.strides();
    const float* data = array.dataAs<float>();
    for (int p = 0; p < tPre; ++p) {
        const float* row = data + p * strides[1];
        float* out = rows.data() + static_cast<std::size_t>(p) * hiddenSize;
        // A unit inner stride lets a whole row be copied at once; otherwise each element is
        // gathered at its stride.
        if (strides[2] == 1) {
            std::copy_n(row, hiddenSize, out);
        } else {
            for (int j = 0; j < hiddenSize; ++j) out[j] = row[j * strides[2]];
        }
    }
    return rows;
}

}  // namespace

// A function-local static, built once on first use and shared by every manager.
const AppLogger& CosyVoice3TtsManager::logger() {
    static const AppLogger instance("CosyVoice3TtsManager");
    return instance;
}

// Leaves the three tokenizer paths empty, so loadIfNeeded never builds a text front end and
// synthesize always reports notInitialized.
CosyVoice3TtsManager::CosyVoice3TtsManager(platform::Executor& executor, const CosyVoice3ResourceDownloader& downloader,
                                           fs::path directory, ml::ComputeUnits computeUnits)
    : executor_(executor), strand_(executor), downloader_(downloader), store_(executor, std::move(directory), computeUnits) {}

// Setting all three optionals is what lets loadIfNeeded build the text front end.
CosyVoice3TtsManager::CosyVoice3TtsManager(platform::Executor& executor, const CosyVoice3ResourceDownloader& downloader,
                                           fs::path directory, fs::path tokenizerDirectory, fs::path textEmbeddingsFile,
                                           fs::path specialTokensFile, ml::ComputeUnits computeUnits)
    : CosyVoice3TtsManager(executor, downloader, std::move(directory), computeUnits) {
    tokenizerDirectory_ = std::move(tokenizerDirectory);
    textEmbeddingsFile_ = std::move(textEmbeddingsFile);
    specialTokensFile_ = std::move(specialTokensFile);
}

// Steps run in a fixed order: the models first, because they yield the repo directory the other
// assets resolve against. Then come the tokenizer assets, then the default voice only when asked.
// The first failure returns its error and no manager is built; the manager's directory is the
// repo.
platform::Task<platform::Result<std::unique_ptr<CosyVoice3TtsManager>>> CosyVoice3TtsManager::downloadAndCreate(
    platform::Executor& executor, const CosyVoice3ResourceDownloader& downloader,
    std::optional<fs::path> cacheDirectory, bool includeDefaultVoice, ml::ComputeUnits computeUnits,
    DownloadUtils::ProgressHandler progress) {
    auto repo = co_await downloader.ensureModels(std::move(cacheDirectory), std::move(progress));
    if (!repo) co_return platform::fail(repo.error());
    auto paths = co_await downloader.ensureTextFrontendAssets(*repo);
    if (!paths) co_return platform::fail(paths.error());
    if (includeDefaultVoice) {
        auto voice = co_await downloader.ensureVoice(defaultVoiceId, *repo);
        if (!voice) co_return platform::fail(voice.error());
    }
    co_return std::make_unique<CosyVoice3TtsManager>(executor, downloader, *repo, paths->tokenizerDirectory,
                                                     paths->runtimeEmbeddingsFile, paths->specialTokensFile,
                                                     computeUnits);
}

platform::Task<platform::Result<CosyVoice3PromptAssets>> CosyVoice3TtsManager::loadVoice(std::string voiceId) {
    co_await platform::resumeOn(strand_);
    // The voice id is resolved against the store directory by the downloader, which also validates
    // the id.
    auto file = co_await downloader_.ensureVoice(std::move(voiceId), directory());
    if (!file) co_return platform::fail(file.error());
    co_return CosyVoice3PromptAssets::load(*file);
}

platform::Result<Qwen2BpeTokenizer::TextMap<std::int32_t>> CosyVoice3TtsManager::readSpecialTokens(const fs::path& file) {
    auto bytes = platform::readFile(file);
    if (!bytes) return platform::fail(bytes.error());
    auto parsed = platform::decodeJsonSorted(platform::ByteView(*bytes));
    if (!parsed)
        return managerInvalidShape("special tokens file " + file.string() + " is not JSON: " + parsed.error().description);
    const nlohmann::json& json = *parsed;
    if (!json.is_object())
        return managerInvalidShape(std::string("special tokens file must be a JSON object, got ") + json.type_name());
    const auto inner = json.find("special_tokens");
    // A missing or non-object "special_tokens" key falls back to the top level. When the nested
    // object is used, sibling top-level keys such as a version number are ignored.
    const nlohmann::json& map = inner != json.end() && inner->is_object() ? *inner : json;

    Qwen2BpeTokenizer::TextMap<std::int32_t> tokens;
    for (const auto& [token, value] : map.items()) {
        if (!value.is_number()) continue;
        // Each numeric kind is widened to double before the range test so unsigned and negative
        // values compare correctly.
        const double id = value.is_number_float() ? std::trunc(value.get<double>())
                          : value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                                       : static_cast<double>(value.get<std::int64_t>());
        // Written as a negated conjunction so any value failing either bound is refused; for
        // example 2147483648 is one above the int32 maximum.
        if (!(id >= std::numeric_limits<std::int32_t>::min() && id <= std::numeric_limits<std::int32_t>::max()))
            return managerInvalidShape(fmt::format("special token {} has id {} outside the 32-bit range", token, value.dump()));
        tokens[token] = static_cast<std::int32_t>(id);
    }
    if (tokens.empty()) return managerInvalidShape("special tokens file parsed to an empty map at " + file.string());
    return tokens;
}

// Logs the beta warning on every call; loadIfNeeded only calls it while synthesizer_ is null.
platform::Task<platform::Status> CosyVoice3TtsManager::loadSynthesizer() {
    logger().warning(
        "CosyVoice3 is experimental / beta. Synthesis is currently slow (RTFx < 1.0 typical) \u2014 see "
        "CosyVoice3TtsManager docs.");
    if (auto loaded = co_await store_.loadIfNeeded(); !loaded) co_return platform::fail(loaded.error());
    auto models = co_await store_.models();
    if (!models) co_return platform::fail(models.error());
    auto table = co_await store_.speechEmbeddingsFile();
    if (!table) co_return platform::fail(table.error());
    // The store awaits may resume elsewhere, so control returns to the strand before the speech
    // table is read and synthesizer_ is written.
    co_await platform::resumeOn(strand_);
    auto embeddings = CosyVoice3SpeechEmbeddings::load(*table);
    if (!embeddings) co_return platform::fail(embeddings.error());
    synthesizer_ = std::make_shared<CosyVoice3Synthesizer>(executor_, std::move(*models), std::move(*embeddings));
    logger().info("CosyVoice3 synthesizer ready");
    co_return platform::ok();
}

platform::Task<platform::Status> CosyVoice3TtsManager::loadIfNeeded() {
    co_await platform::resumeOn(strand_);
    // A failing synthesiser load returns before the text front end is tried. A second call after
    // success does nothing and logs nothing.
    if (!synthesizer_) {
        auto loaded = co_await loadSynthesizer();
        // loadSynthesizer may finish off the strand, so this hop restores it before synthesizer_
        // and textFrontend_ are touched again.
        co_await platform::resumeOn(strand_);
        if (!loaded) co_return platform::fail(loaded.error());
    }
    // Needs all three paths; otherwise this step is skipped silently and the manager stays
    // fixture-only.
    if (!textFrontend_ && tokenizerDirectory_ && textEmbeddingsFile_ && specialTokensFile_) {
        const auto started = std::chrono::steady_clock::now();
        auto specials = readSpecialTokens(*specialTokensFile_);
        if (!specials) co_return platform::fail(specials.error());
        auto tokenizer = Qwen2BpeTokenizer::load(*tokenizerDirectory_, std::move(*specials));
        if (!tokenizer) co_return platform::fail(tokenizer.error());
        auto embeddings = CosyVoice3TextEmbeddings::load(*textEmbeddingsFile_);
        if (!embeddings) co_return platform::fail(embeddings.error());
        textFrontend_ = std::make_shared<const CosyVoice3TextFrontend>(std::move(*tokenizer), std::move(*embeddings));
        logger().info(fmt::format("CosyVoice3 text frontend ready in {:.2f}s",
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    }
    co_return platform::ok();
}

// Needs only the synthesiser, not the text front end, so a manager built without tokenizer files
// can still run fixtures.
platform::Task<platform::Result<CosyVoice3SynthesisResult>> CosyVoice3TtsManager::synthesizeFixture(
    fs::path fixtureFile, CosyVoice3ParityOptions options) {
    co_await platform::resumeOn(strand_);
    if (!synthesizer_) co_return cosyVoice3Failure(CosyVoice3Error::notInitialized());
    auto fixture = CosyVoice3FrontendFixture::load(fixtureFile);
    if (!fixture) co_return platform::fail(fixture.error());
    // The local copy keeps the synthesiser alive across the await.
    const auto synthesizer = synthesizer_;
    co_return co_await synthesizer->synthesize(std::move(*fixture), options);
}

std::string CosyVoice3TtsManager::prepareText(const std::string& text, bool skipNormalization) {
    // The two substrings may appear anywhere and in any order. Text with only "<|" counts as
    // unmarked and is still normalised.
    const bool marked = text.find("<|") != std::string::npos && text.find("|>") != std::string::npos;
    if (skipNormalization || marked || !CosyVoice3ChineseNormalizer::containsChinese(text)) return text;
    return CosyVoice3ChineseNormalizer::normalize(text);
}

std::vector<std::string> CosyVoice3TtsManager::chunks(const std::string& text, bool disableAutoChunking) {
    // With chunking disabled the whole text is one piece, however long.
    if (disableAutoChunking) return {text};
    auto pieces = CosyVoice3TextChunker::chunk(text, CosyVoice3TextChunker::defaultMaxSpeechTokens);
    // When the chunker yields nothing, the original text is still synthesised as one piece.
    if (pieces.empty()) return {text};
    return pieces;
}

// results must hold at least one entry, because front() is taken without a check. The sample rate
// comes from the first chunk.
CosyVoice3SynthesisResult CosyVoice3TtsManager::join(std::vector<CosyVoice3SynthesisResult> results) {
    CosyVoice3SynthesisResult joined = std::move(results.front());
    // At 24000 Hz: 8 * 24000 / 1000 = 192 samples of overlap.
    const auto overlap = static_cast<std::int64_t>(std::lround(crossfadeMilliseconds * joined.sampleRate / 1000.0));
    // The single-precision constant the reference blend uses, one step below the nearest float to pi.
    constexpr float pi = 3.1415925f;
    for (std::size_t r = 1; r < results.size(); ++r) {
        auto& next = results[r];
        joined.generatedTokenCount += next.generatedTokenCount;
        joined.decodedTokens.insert(joined.decodedTokens.end(), next.decodedTokens.begin(), next.decodedTokens.end());
        joined.finishedOnEos = joined.finishedOnEos && next.finishedOnEos;

        auto& a = joined.samples;
        const auto& s = next.samples;
        const auto length = static_cast<std::int64_t>(a.size());
        const auto n = static_cast<std::int64_t>(s.size());
        std::int64_t c = 0;
        // The overlap is capped at half of each side. A 1-sample chunk gives n / 2 = 0, so it is
        // appended without blending.
        if (overlap > 0 && length > 0 && n > 0) c = std::min({length / 2, overlap, n / 2});
        for (std::int64_t j = 0; j < c; ++j) {
            // The weight w runs from 1 at j = 0 toward -1. The old tail fades out as the new
            // chunk's head fades in, and those c head samples are consumed, so the total grows by
            // n - c.
            const float w = std::cos(pi * static_cast<float>(j) / static_cast<float>(c));
            float& tail = a[static_cast<std::size_t>(length - c + j)];
            tail = (w + 1.0f) * 0.5f * tail + (1.0f - w) * 0.5f * s[static_cast<std::size_t>(j)];
        }
        a.insert(a.end(), s.begin() + c, s.end());
    }
    return joined;
}

platform::Task<platform::Result<CosyVoice3SynthesisResult>> CosyVoice3TtsManager::synthesize(
    std::string text, CosyVoice3PromptAssets prompt, CosyVoice3SynthesisOptions options, bool skipNormalization) {
    co_await platform::resumeOn(strand_);
    // Both the synthesiser and the front end must exist. A fixture-only manager fails here even
    // after loadIfNeeded.
    if (!synthesizer_ || !textFrontend_) co_return cosyVoice3Failure(CosyVoice3Error::notInitialized());
    const auto synthesizer = synthesizer_;
    const auto frontend = textFrontend_;

    const std::string prepared = prepareText(text, skipNormalization);
    const auto pieces = chunks(prepared, options.disableAutoChunking);
    const auto k = pieces.size();
    // The per-chunk logs appear only when chunking actually split the text.
    if (k >= 2)
        logger().info(fmt::format("Auto-chunking long input into {} segments to fit the 250-token Flow cap (estimated "
                                  "speech tokens: {}).",
                                  k, CosyVoice3TextChunker::estimateSpeechTokens(prepared)));

    std::vector<CosyVoice3SynthesisResult> results;
    for (std::size_t c = 0; c < k; ++c) {
        const std::string& piece = pieces[c];
        if (k >= 2)
            logger().info(fmt::format("  chunk {}/{}: {} chars, ~{} speech tokens", c + 1, k,
                                      platform::text::toUtf32(piece).size(),
                                      CosyVoice3TextChunker::estimateSpeechTokens(piece)));
        // Every chunk is assembled with the same prompt text and prompt speech ids, so each chunk
        // is voiced from the same prompt.
        auto assembled = frontend->assemble(prompt.promptText, piece, prompt.promptSpeechIds);
        if (!assembled) co_return platform::fail(assembled.error());
        auto rows = rowsOf(assembled->lmInputEmbeds, assembled->tPre);
        if (!rows) co_return platform::fail(rows.error());

        CosyVoice3FrontendFixture fixture;
        fixture.lmInputEmbeds = std::move(*rows);
        fixture.tPre = assembled->tPre;
        fixture.promptSpeechIds = prompt.promptSpeechIds;
        fixture.promptMel = prompt.promptMel;
        fixture.promptMelFrames = prompt.promptMelFrames;
        fixture.spkEmbedding = prompt.spkEmbedding;
        // Keeps the low 32 bits and reinterprets them as signed: 0x1_00000005 becomes 5, and
        // 0xFFFFFFFF becomes -1.
        fixture.seed = static_cast<std::int32_t>(static_cast<std::uint32_t>(options.seed & 0xffffffffu));
        auto result = co_await synthesizer->synthesize(std::move(fixture),
                                                       CosyVoice3ParityOptions{options.maxNewTokens, options.seed, false});
        // A failure in any chunk discards the chunks already synthesised.
        if (!result) co_return platform::fail(result.error());
        results.push_back(std::move(*result));
    }
    co_return join(std::move(results));
}

}  // namespace auralith
