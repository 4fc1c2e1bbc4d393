/*
 * Runs the CosyVoice3 synthesis pipeline in four stages. A prefill model reads the frontend's
 * input embeddings; an autoregressive decode loop samples speech tokens until a stop token or the
 * token budget; a flow model turns prompt plus generated tokens into a mel spectrogram; and a HiFT
 * vocoder turns the new mel frames into audio samples. synthesize drives the stages in that order:
 * the prefill's key/value caches and last logits row start the decode, the decoded tokens feed
 * flow, and flow's prompt mel count sets where HiFT's window begins. While the decode model
 * accepts output backings, the loop writes straight into preallocated cache buffers. After the
 * first rejection it copies fresh outputs into those buffers instead, and useOutputBackings_ and
 * loggedFastPath_ keep that state across calls on the instance.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3Synthesizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Auralith/tts/cosyvoice3/CosyVoice3RasSampler.h"

namespace auralith {

namespace ml = platform::ml;
using namespace CosyVoice3Constants;

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds on the steady clock, used only for the stage timings in the STAGES log line.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wraps a message as a predictionFailed CosyVoice3 error, ready to co_return.
std::unexpected<platform::Error> predictionFailed(std::string text) {
    return cosyVoice3Failure(CosyVoice3Error::predictionFailed(std::move(text)));
}
// Wraps a message as an invalidShape CosyVoice3 error, ready to co_return.
std::unexpected<platform::Error> invalidShape(std::string text) {
    return cosyVoice3Failure(CosyVoice3Error::invalidShape(std::move(text)));
}

// Returns nullopt when the named output is absent; otherwise it returns whatever multiArrayValue
// gives for it.
std::optional<ml::MultiArray> arrayOf(const ml::DictionaryFeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// Element 0 of an array output, or a plain integer output.
std::optional<std::int64_t> integerOutputOf(const ml::DictionaryFeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    if (!value) return std::nullopt;
    if (const auto* array = value->multiArrayIf()) {
        // An empty array yields nullopt rather than a read of element 0.
        if (array->count() < 1) return std::nullopt;
        return static_cast<std::int64_t>(array->getLogical(0));
    }
    return value->int64Value();
}

// Zero-fills on success, so padding past the written region reads as zero. An allocation failure
// is returned unchanged.
platform::Result<ml::MultiArray> zeroed(const ml::Shape& shape, ml::DataType type) {
    auto array = ml::MultiArray::make(shape, type);
    if (array) array->zero();
    return array;
}

// The fallback path's copy of a fresh cache output into the pair the next step reads.
platform::Status copyCache(const ml::MultiArray& source, const ml::MultiArray& destination, const char* name) {
    // Only dtype and element count are checked here; the shapes themselves are not compared.
    if (source.dataType() != destination.dataType())
        return predictionFailed(fmt::format("decode {}: dtype mismatch {} vs {}", name, ml::rawValue(source.dataType()),
                                            ml::rawValue(destination.dataType())));
    if (source.count() != destination.count())
        return predictionFailed(
            fmt::format("decode {}: count mismatch {} vs {}", name, source.count(), destination.count()));
    // When both arrays are dense, one memcpy of count × element size bytes copies everything;
    // otherwise copyFrom handles the layout.
    if (source.isDense() && destination.isDense()) {
        std::memcpy(destination.data(), source.data(),
                    static_cast<std::size_t>(source.count()) * ml::bytesPerElement(source.dataType()));
        return platform::ok();
    }
    return destination.copyFrom(source);
}

// The key and value caches for one decode step, kept together so rotation moves them as a pair.
struct CachePair {
    ml::MultiArray k;
    ml::MultiArray v;
};

}  // namespace

// A single logger, created on first use; C++ makes this function-local static initialisation
// thread-safe.
const AppLogger& CosyVoice3Synthesizer::logger() {
    static const AppLogger instance("CosyVoice3Synthesizer");
    return instance;
}

CosyVoice3Synthesizer::CosyVoice3Synthesizer(platform::Executor& executor, CosyVoice3Models models,
                                             std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings)
    : models_(std::move(models)), embeddings_(std::move(embeddings)), strand_(executor) {}

platform::Task<platform::Result<CosyVoice3SynthesisResult>> CosyVoice3Synthesizer::synthesize(
    CosyVoice3FrontendFixture fixture, CosyVoice3ParityOptions options) {
    // Moves execution onto strand_ before any state is read or any stage runs.
    co_await platform::resumeOn(strand_);
    const auto promptCount = static_cast<std::int64_t>(fixture.promptSpeechIds.size());
    // Flow accepts at most flowMaxTokens tokens, and at least one generated token must fit, so the
    // prompt may hold at most flowMaxTokens - 1. With a cap of 250, a 249-token prompt leaves a
    // budget of 1.
    if (promptCount > flowMaxTokens - 1)
        co_return cosyVoice3Failure(CosyVoice3Error::sequenceTooLong(promptCount));
    std::int64_t budget = flowMaxTokens - promptCount;
    // A maxNewTokens below 1 is ignored; otherwise it can only shrink the budget. The budget
    // includes the first token sampled from the prefill logits.
    if (options.maxNewTokens && *options.maxNewTokens >= 1)
        budget = std::min<std::int64_t>(budget, *options.maxNewTokens);

    // A seed of 0 is replaced by a fixed constant.
    CosyVoice3RasSampler sampler(rasTopP, rasTopK, rasWinSize, rasTauR, speechVocabSize,
                                 options.seed == 0 ? 3735928559ULL : options.seed);
    // In replay mode the sampler is handed the fixture's recorded decoded tokens through
    // setSeedQueue.
    if (options.replayDecodedTokens) sampler.setSeedQueue(fixture.decodedTokens);

    const auto prefillStart = Clock::now();
    auto prefill = co_await runPrefill(fixture);
    if (!prefill) co_return platform::fail(prefill.error());
    const double prefillTime = secondsSince(prefillStart);

    std::vector<float> logits(speechVocabSize, 0.0f);
    {
        const ml::MultiArray& rows = prefill->speechLogits;
        // The logits row at the last prompt position, tPre - 1, predicts the first token. With
        // tPre 10, the read starts at float 9 × speechVocabSize, and the shape check keeps that
        // offset inside the array.
        if (rows.rank() != 3 || rows.shape()[2] != speechVocabSize || rows.shape()[1] < fixture.tPre)
            co_return invalidShape("prefill speech_logits " + ml::shapeText(rows.shape()));
        if (auto read = rows.readFloats((fixture.tPre - 1) * std::int64_t{speechVocabSize}, logits); !read)
            co_return platform::fail(read.error());
    }
    std::vector<std::int32_t> decoded;
    auto first = sampler.sample(logits, decoded);
    if (!first) co_return platform::fail(first.error());
    // A stop token as the very first token leaves nothing to synthesise, so it is reported as a
    // failure rather than as empty audio.
    if (stopTokenRange.contains(*first)) {
        logger().info(fmt::format("First token {} is a stop token; no speech generated", *first));
        co_return predictionFailed("LLM produced no speech tokens");
    }
    decoded.push_back(*first);
    const auto decodeStart = Clock::now();

    bool endedOnStop = false;
    std::int64_t steps = 0;
    // The first token already counts toward the budget, so decode runs only when the budget
    // exceeds 1. Otherwise steps stays 0 and endedOnStop stays false, which triggers the budget
    // warning below.
    if (budget > 1) {
        auto decodedRun = co_await runDecode(prefill->kvK, prefill->kvV, fixture.tPre, budget, sampler, decoded);
        if (!decodedRun) co_return platform::fail(decodedRun.error());
        steps = decodedRun->steps;
        endedOnStop = decodedRun->endedOnStop;
    }
    const double decodeTime = secondsSince(decodeStart);
    const auto n = static_cast<std::int64_t>(decoded.size());
    if (!endedOnStop) {
        // Estimated audio length: each token becomes tokenMelRatio mel frames of samplesPerFrame
        // samples each, divided by sampleRate.
        const double seconds = static_cast<double>(n * tokenMelRatio * samplesPerFrame) / sampleRate;
        logger().warning(fmt::format(
            "LLM-Decode budget exhausted: {} generated tokens / {} cap (no EOS observed). Output truncated at ~{:.1f}s "
            "of audio. The 250-token Flow input is a structural cap; split long phrases at clause boundaries (\uff0c "
            "\u3002) to work around.",
            n, budget, seconds));
    }

    const auto flowStart = Clock::now();
    // Flow receives the prompt tokens followed by every decoded token, including the one sampled
    // from the prefill logits.
    auto flow = co_await runFlow(fixture.promptSpeechIds, decoded, fixture.promptMel, fixture.promptMelFrames,
                                 fixture.spkEmbedding);
    if (!flow) co_return platform::fail(flow.error());
    const double flowTime = secondsSince(flowStart);

    const auto hiftStart = Clock::now();
    // flow->second is the number of prompt mel frames, so HiFT starts right after them and
    // converts tokenMelRatio frames per generated token.
    auto samples = co_await runHiFT(flow->first, flow->second, tokenMelRatio * n);
    if (!samples) co_return platform::fail(samples.error());
    const double hiftTime = secondsSince(hiftStart);

    // steps counts only decode-loop steps, not the prefill-sampled token, so throughput reads 0
    // when the loop did not run.
    const double tokensPerSecond = steps < 1 || decodeTime <= 0 ? 0.0 : static_cast<double>(steps) / decodeTime;
    logger().info(fmt::format("STAGES prefill={:.3f}s decode={:.3f}s({} steps, {:.2f} tok/s) flow={:.3f}s hift={:.3f}s",
                              prefillTime, decodeTime, steps, tokensPerSecond, flowTime, hiftTime));

    CosyVoice3SynthesisResult result;
    result.samples = std::move(*samples);
    result.sampleRate = sampleRate;
    result.generatedTokenCount = static_cast<int>(n);
    result.decodedTokens = std::move(decoded);
    result.finishedOnEos = endedOnStop;
    co_return result;
}

platform::Task<platform::Result<CosyVoice3Synthesizer::DecodeOutcome>> CosyVoice3Synthesizer::runDecode(
    ml::MultiArray kvK, ml::MultiArray kvV, int tPre, std::int64_t budget, CosyVoice3RasSampler& sampler,
    std::vector<std::int32_t>& decoded) {
    co_await platform::resumeOn(strand_);
    DecodeOutcome outcome;
    // Returns an empty outcome when there is no token to feed or the budget is already reached.
    if (decoded.empty() || static_cast<std::int64_t>(decoded.size()) >= budget) co_return outcome;

    // Three cache pairs: the step's input, its output and a spare. Made
    // once per run; the rotation hands each output on without a copy.
    const ml::Shape cacheShape{numLayers, 1, numKvHeads, maxKvLength, headDim};
    // These four arrays form the output and spare pairs; the input pair starts as the prefill's
    // caches.
    std::vector<ml::MultiArray> buffers;
    for (int i = 0; i < 4; ++i) {
        auto array = ml::MultiArray::make(cacheShape, ml::DataType::float32);
        if (!array) co_return platform::fail(array.error());
        buffers.push_back(std::move(*array));
    }
    // Backing array for speech_logits on the fast path; it is zeroed like the other step inputs.
    auto logitsBacking = zeroed({1, 1, speechVocabSize}, ml::DataType::float32);
    auto curLen = zeroed({1}, ml::DataType::int32);
    auto inputEmbeds = zeroed({1, 1, hiddenSize}, ml::DataType::float32);
    if (!logitsBacking) co_return platform::fail(logitsBacking.error());
    if (!curLen) co_return platform::fail(curLen.error());
    if (!inputEmbeds) co_return platform::fail(inputEmbeds.error());
    std::vector<float> logits(speechVocabSize, 0.0f);

    CachePair input{std::move(kvK), std::move(kvV)};
    CachePair output{buffers[0], buffers[1]};
    CachePair spare{buffers[2], buffers[3]};
    // Step i feeds the last decoded token, so each step's output token becomes the next step's
    // input.
    for (std::int64_t i = 0;; ++i) {
        if (auto written = embeddings_->writeEmbedding(decoded.back(), *inputEmbeds); !written)
            co_return platform::fail(written.error());
        // The cache position advances by one per step. With tPre 10, step 0 passes cur_len 10 and
        // step 1 passes 11.
        curLen->set(0, static_cast<double>(tPre + i));
        const ml::DictionaryFeatureProvider inputs{
            {"inputs_embeds", *inputEmbeds}, {"cur_len", *curLen}, {"kv_k", input.k}, {"kv_v", input.v}};

        bool stepDone = false;
        // Fast path: the model writes both caches and the logits straight into the preallocated
        // arrays. Any failure here is taken as a rejection of the backings: it disables the path
        // for the rest of this instance's life, and the same step is retried below.
        if (useOutputBackings_) {
            ml::PredictionOptions backed;
            backed.outputBackings.emplace("kv_k_out", output.k);
            backed.outputBackings.emplace("kv_v_out", output.v);
            backed.outputBackings.emplace("speech_logits", *logitsBacking);
            auto result = co_await models_.decode.predictionAsync(inputs, std::move(backed));
            if (result) {
                if (auto read = logitsBacking->readFloats(0, logits); !read) co_return platform::fail(read.error());
                if (!loggedFastPath_) {
                    logger().info("LLM-Decode outputBackings accepted; double-buffered AR loop active");
                    loggedFastPath_ = true;
                }
                stepDone = true;
            } else {
                useOutputBackings_ = false;
                logger().warning("LLM-Decode outputBackings rejected (" + result.error().description +
                                 "); switching to fresh-alloc fallback for the rest of the run");
            }
        }
        // Fallback path: the outputs are freshly allocated, and the caches are copied into output
        // so the rotation below finds them where the fast path would have written them.
        if (!stepDone) {
            auto result = co_await models_.decode.predictionAsync(inputs);
            if (!result) co_return platform::fail(result.error());
            const auto stepLogits = arrayOf(*result, "speech_logits");
            const auto kOut = arrayOf(*result, "kv_k_out");
            const auto vOut = arrayOf(*result, "kv_v_out");
            if (!stepLogits || !kOut || !vOut)
                co_return predictionFailed("decode: missing speech_logits / kv_k_out / kv_v_out");
            if (auto copied = copyCache(*kOut, output.k, "kv_k_out"); !copied) co_return platform::fail(copied.error());
            if (auto copied = copyCache(*vOut, output.v, "kv_v_out"); !copied) co_return platform::fail(copied.error());
            if (auto read = stepLogits->readFloats(0, logits); !read) co_return platform::fail(read.error());
        }

        // The sampler receives the step's logits together with the tokens decoded so far.
        auto next = sampler.sample(logits, decoded);
        if (!next) co_return platform::fail(next.error());
        // A stop token is not appended to decoded, but steps counts this step; a stop at i = 4
        // reports 5 steps.
        if (stopTokenRange.contains(*next)) {
            logger().info(fmt::format("EOS at step {} (token={})", i + 1, *next));
            outcome.endedOnStop = true;
            outcome.steps = i + 1;
            co_return outcome;
        }
        decoded.push_back(*next);
        // Budget reached: decoded now holds budget tokens, budget - 1 of them produced by this
        // loop.
        if (static_cast<std::int64_t>(decoded.size()) >= budget) {
            outcome.steps = budget - 1;
            co_return outcome;
        }
        // Rotation: this step's output becomes the next input, the spare becomes the next write
        // target, and the input just read becomes the spare. After the first rotation the spare is
        // the prefill's cache pair, which a later step then writes into.
        CachePair used = input;
        input = output;
        output = spare;
        spare = used;
    }
}

platform::Task<platform::Result<CosyVoice3Synthesizer::PrefillOutputs>> CosyVoice3Synthesizer::runPrefill(
    const CosyVoice3FrontendFixture& fixture) {
    const int tPre = fixture.tPre;
    // tPre must lie in [1, prefillLength], because the model takes a fixed prefillLength rows.
    if (tPre > prefillLength || tPre < 1) co_return cosyVoice3Failure(CosyVoice3Error::prefillTooLong(tPre));
    const auto needed = static_cast<std::size_t>(tPre) * hiddenSize;
    if (fixture.lmInputEmbeds.size() < needed)
        co_return invalidShape(fmt::format("lmInputEmbeds holds {} values, {} needed", fixture.lmInputEmbeds.size(), needed));

    // Rows from tPre onward stay zero, and input_len tells the model how many rows are real.
    auto embeds = zeroed({1, prefillLength, hiddenSize}, ml::DataType::float32);
    auto length = zeroed({1}, ml::DataType::int32);
    if (!embeds) co_return platform::fail(embeds.error());
    if (!length) co_return platform::fail(length.error());
    const auto& strides = embeds->strides();
    float* base = embeds->dataAs<float>();
    // Copies the row-major fixture values by the array's strides; element (p, j) comes from index
    // p × hiddenSize + j.
    for (int p = 0; p < tPre; ++p)
        for (int j = 0; j < hiddenSize; ++j)
            base[p * strides[1] + j * strides[2]] = fixture.lmInputEmbeds[static_cast<std::size_t>(p) * hiddenSize + j];
    length->set(0, tPre);

    const ml::DictionaryFeatureProvider inputs{{"inputs_embeds", *embeds}, {"input_len", *length}};
    auto outputs = co_await models_.prefill.predictionAsync(inputs);
    if (!outputs) co_return platform::fail(outputs.error());
    auto logits = arrayOf(*outputs, "speech_logits");
    auto k = arrayOf(*outputs, "kv_k");
    auto v = arrayOf(*outputs, "kv_v");
    if (!logits || !k || !v) co_return predictionFailed("prefill: missing outputs");
    co_return PrefillOutputs{std::move(*logits), std::move(*k), std::move(*v)};
}

platform::Task<platform::Result<std::pair<ml::MultiArray, std::int64_t>>> CosyVoice3Synthesizer::runFlow(
    std::vector<std::int32_t> promptSpeechIds, std::vector<std::int32_t> speechTokens, std::vector<float> promptMel,
    int promptMelFrames, std::vector<float> speakerEmbedding) {
    const auto promptCount = static_cast<std::int64_t>(promptSpeechIds.size());
    const auto total = promptCount + static_cast<std::int64_t>(speechTokens.size());
    if (total > flowMaxTokens) co_return cosyVoice3Failure(CosyVoice3Error::sequenceTooLong(total));
    // Clamps promptMelFrames into [0, hiftMaxFrames]. A negative count is refused just below,
    // while frames beyond hiftMaxFrames are dropped rather than refused.
    const int frames = std::min(std::max(promptMelFrames, 0), hiftMaxFrames);
    if (promptMelFrames < 0 || promptMel.size() < static_cast<std::size_t>(frames) * melBins)
        co_return invalidShape(fmt::format("promptMel holds {} values for {} frames", promptMel.size(), promptMelFrames));
    // A shorter speaker embedding is accepted; its remaining slots stay zero.
    if (speakerEmbedding.size() > static_cast<std::size_t>(speakerEmbeddingDim))
        co_return invalidShape(fmt::format("spkEmbedding holds {} values", speakerEmbedding.size()));

    // Token slots past the prompt and generated tokens stay zero.
    auto tokens = zeroed({1, flowMaxTokens}, ml::DataType::int32);
    auto promptTokens = zeroed({1}, ml::DataType::int32);
    auto feat = zeroed({1, hiftMaxFrames, melBins}, ml::DataType::float32);
    auto embedding = zeroed({1, speakerEmbeddingDim}, ml::DataType::float32);
    if (!tokens) co_return platform::fail(tokens.error());
    if (!promptTokens) co_return platform::fail(promptTokens.error());
    if (!feat) co_return platform::fail(feat.error());
    if (!embedding) co_return platform::fail(embedding.error());

    std::int64_t position = 0;
    // Prompt tokens come first, then generated ones, with num_prompt_tokens marking the split. The
    // total was checked above, so position stays below flowMaxTokens.
    for (const auto id : promptSpeechIds) tokens->setAt({0, position++}, id);
    for (const auto id : speechTokens) tokens->setAt({0, position++}, id);
    promptTokens->set(0, static_cast<double>(promptCount));
    const auto& featStrides = feat->strides();
    float* featData = feat->dataAs<float>();
    for (int f = 0; f < frames; ++f)
        for (int b = 0; b < melBins; ++b)
            featData[f * featStrides[1] + b * featStrides[2]] = promptMel[static_cast<std::size_t>(f) * melBins + b];
    for (std::size_t i = 0; i < speakerEmbedding.size(); ++i)
        embedding->setAt({0, static_cast<std::int64_t>(i)}, speakerEmbedding[i]);

    const ml::DictionaryFeatureProvider inputs{
        {"token_total", *tokens}, {"num_prompt_tokens", *promptTokens}, {"prompt_feat", *feat}, {"embedding", *embedding}};
    auto outputs = co_await models_.flow.predictionAsync(inputs);
    if (!outputs) co_return platform::fail(outputs.error());
    auto mel = arrayOf(*outputs, "mel");
    // num_prompt_mel may arrive as an array or as a plain integer.
    const auto promptMelCount = integerOutputOf(*outputs, "num_prompt_mel");
    if (!mel || !promptMelCount) co_return predictionFailed("flow: missing outputs");
    co_return std::pair{std::move(*mel), *promptMelCount};
}

platform::Task<platform::Result<std::vector<float>>> CosyVoice3Synthesizer::runHiFT(ml::MultiArray mel,
                                                                                    std::int64_t newMelStart,
                                                                                    std::int64_t frameCount) {
    // Frames lie on axis 2 of a [batch, bins, frames] mel. A lower-rank mel falls back to
    // hiftMaxFrames here and is refused below if any frame is needed.
    const std::int64_t available = mel.rank() >= 3 ? mel.shape()[2] : hiftMaxFrames;
    if (newMelStart < 0 || newMelStart > available)
        co_return invalidShape(fmt::format("runHiFT: newMelStart={} out of range [0, {}]", newMelStart, available));
    // Takes the smallest of the requested frames, the frames left after newMelStart and the window
    // width, never below 0. With 400 available, start 150, a request of 300 and width 500, the
    // result is 250.
    const std::int64_t frames =
        std::max<std::int64_t>(0, std::min({frameCount, available - newMelStart, std::int64_t{hiftMaxFrames}}));
    const auto type = mel.dataType();
    if (type != ml::DataType::float16 && type != ml::DataType::float32)
        co_return predictionFailed(
            fmt::format("runHiFT: unexpected Flow mel dtype {} (expected fp16 or fp32)", ml::rawValue(type)));

    // HiFT reads a fixed-width window: columns past frames stay zero, and num_valid_frames says
    // how many are real.
    auto window = zeroed({1, melBins, hiftMaxFrames}, ml::DataType::float32);
    auto valid = zeroed({1}, ml::DataType::int32);
    if (!window) co_return platform::fail(window.error());
    if (!valid) co_return platform::fail(valid.error());
    // With zero frames the mel's shape is never checked, and an all-zero window is sent.
    if (frames > 0) {
        if (mel.rank() != 3 || mel.shape()[1] < melBins)
            co_return predictionFailed("runHiFT: unexpected Flow mel shape " + ml::shapeText(mel.shape()));
        // Each source value is read with getFloat at a flat offset built from the mel's strides,
        // shifted in time by newMelStart.
        const auto& src = mel.strides();
        const auto& dst = window->strides();
        float* out = window->dataAs<float>();
        for (std::int64_t b = 0; b < melBins; ++b)
            for (std::int64_t t = 0; t < frames; ++t)
                out[b * dst[1] + t * dst[2]] = mel.getFloat(b * src[1] + (newMelStart + t) * src[2]);
    }
    valid->set(0, static_cast<double>(frames));

    const ml::DictionaryFeatureProvider inputs{{"mel", *window}, {"num_valid_frames", *valid}};
    auto outputs = co_await models_.hift.predictionAsync(inputs);
    if (!outputs) co_return platform::fail(outputs.error());
    const auto audio = arrayOf(*outputs, "audio");
    const auto reported = integerOutputOf(*outputs, "audio_length_samples");
    if (!audio || !reported) co_return predictionFailed("hift: missing outputs");
    if (audio->rank() < 2 || (audio->dataType() != ml::DataType::float32 && audio->dataType() != ml::DataType::float16))
        co_return predictionFailed("hift: audio is " + std::string(ml::dataTypeName(audio->dataType())) + " " +
                                   ml::shapeText(audio->shape()) + ", expected a float array of rank 2 or more");
    // The reported length is never trusted beyond what "audio" holds.
    const std::int64_t count = std::clamp<std::int64_t>(*reported, 0, audio->shape()[1]);
    // A reported length above the audio's axis-1 size is cut to that size, and a negative one
    // gives an empty result.
    std::vector<float> samples(static_cast<std::size_t>(count));
    // inner is the product of the dimensions after the sample axis. When it is 1, samples are read
    // in one readFloats from the start; otherwise only the first element of each sample's inner
    // block is taken, stepping by the axis-1 stride.
    std::int64_t inner = 1;
    for (std::size_t d = 2; d < audio->rank(); ++d) inner *= audio->shape()[d];
    if (inner == 1) {
        if (auto read = audio->readFloats(0, samples); !read) co_return platform::fail(read.error());
    } else {
        for (std::int64_t k = 0; k < count; ++k) samples[static_cast<std::size_t>(k)] = audio->getFloat(k * audio->strides()[1]);
    }
    co_return samples;
}

}  // namespace auralith
