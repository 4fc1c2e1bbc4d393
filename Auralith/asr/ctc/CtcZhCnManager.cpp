/*
 * Implements the Mandarin CTC recogniser as a thin handle around a shared, immutable Impl that
 * holds the models, the sample limit, the rate and a strand. Impl::transcribe pads or truncates
 * the audio to maxAudioSamples. It then runs the preprocessor, the encoder and the decoder in that
 * order and decodes the logits greedily, returning the first failure unchanged. Both public
 * transcribe overloads first move onto the Impl's strand, so work is serialised across every copy
 * that shares that Impl. load downloads the set, loads it and builds a manager with the default
 * limit and rate.
 */
#include "Auralith/asr/ctc/CtcZhCnManager.h"

#include <algorithm>

#include <fmt/format.h>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/ctc/CtcDecoding.h"
#include "Auralith/foundation/AudioConverter.h"
#include "platform/runtime/Strand.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Task;

namespace {

// The output `name` of one prediction; `missing` is the processing error when
// the model does not give it.
Result<ml::MultiArray> predictArray(const ml::Model& model, const ml::FeatureProvider& inputs, std::string_view name,
                                    std::string missing) {
    // An error from the prediction itself is passed through as is; only a missing output becomes
    // the processing error carrying `missing`.
    auto output = model.prediction(inputs);
    if (!output) return platform::fail(output.error());
    auto array = ml::multiArrayFeature(*output, name);
    if (!array) return platform::fail(toError(ASRError::processingFailed(std::move(missing))));
    return std::move(*array);
}

}  // namespace

// Held as const through a shared_ptr; the strand is mutable so that resumeOn can use it from const
// members.
struct CtcZhCnManager::Impl {
    Impl(CtcZhCnModels m, int maxSamples, int rate, platform::Executor& executor)
        : models(std::move(m)), maxAudioSamples(maxSamples), sampleRate(rate), strand(executor) {}

    CtcZhCnModels models;
    int maxAudioSamples;
    int sampleRate;
    mutable platform::Strand strand;

    Result<std::pair<ml::MultiArray, ml::MultiArray>> runPreprocessor(std::span<const float> samples,
                                                                      int length) const {
        // The input is always [1, maxAudioSamples]; only min(span size, maxAudioSamples) values
        // are copied in, and transcribe always passes exactly maxAudioSamples.
        auto signal = ml::MultiArray::make({1, maxAudioSamples}, ml::DataType::float32);
        if (!signal) return platform::fail(signal.error());
        const std::size_t copied = std::min(samples.size(), static_cast<std::size_t>(maxAudioSamples));
        std::copy_n(samples.begin(), copied, signal->dataAs<float>());
        auto audioLength = ml::MultiArray::make({1}, ml::DataType::int32);
        if (!audioLength) return platform::fail(audioLength.error());
        // The reported length is clamped to [0, maxAudioSamples]: with 240000, a length of 300000
        // is sent as 240000 and -5 as 0.
        audioLength->dataAs<std::int32_t>()[0] = std::clamp(length, 0, maxAudioSamples);

        auto output = models.preprocessor.prediction(
            ml::DictionaryFeatureProvider({{"audio_signal", *signal}, {"audio_length", *audioLength}}));
        if (!output) return platform::fail(output.error());
        auto mel = ml::multiArrayFeature(*output, "mel");
        auto melLength = ml::multiArrayFeature(*output, "mel_length");
        // Both outputs are needed for the encoder, so a missing one fails the whole step.
        if (!mel || !melLength)
            return platform::fail(toError(
                ASRError::processingFailed("Failed to extract mel or mel_length from preprocessor output")));
        return std::pair{std::move(*mel), std::move(*melLength)};
    }

    Result<ml::MultiArray> runEncoder(const ml::MultiArray& mel, const ml::MultiArray& melLength) const {
        return predictArray(models.encoder, ml::DictionaryFeatureProvider({{"audio_signal", mel}, {"length", melLength}}),
                            "encoder_output", "Failed to extract encoder_output from encoder");
    }

    Result<ml::MultiArray> runDecoder(const ml::MultiArray& encoderOutput) const {
        return predictArray(models.decoder, ml::DictionaryFeatureProvider({{"encoder_output", encoderOutput}}),
                            "ctc_logits", "Failed to extract ctc_logits from decoder");
    }

    Result<std::string> decodeLogits(const ml::MultiArray& logits) const {
        // Uses the blank id of the loaded set; the resulting pieces text is trimmed before it is
        // returned.
        auto ids = ctcGreedyTokenIds(logits, models.blankId);
        if (!ids) return platform::fail(ids.error());
        return platform::text::trim(ctcPiecesText(*ids, models.vocabulary));
    }

    Result<std::string> transcribe(std::vector<float> audio, std::optional<int> audioLength) const {
        // Computed before padding, so a 10 s clip of 160000 samples is padded to 240000 while the
        // preprocessor is still told 160000; the cap keeps the count within int.
        const int length = audioLength ? *audioLength : static_cast<int>(std::min<std::size_t>(audio.size(), INT32_MAX));
        if (audio.size() > static_cast<std::size_t>(maxAudioSamples)) {
            // For 20 s at 16 kHz, that is 320000 samples against 240000, so dropped = 80000 /
            // 16000 = 5.00 s and the message reports a 15 s limit.
            const double dropped = static_cast<double>(audio.size() - static_cast<std::size_t>(maxAudioSamples)) /
                                   static_cast<double>(sampleRate);
            logger().warning(fmt::format("Audio is longer than the {:.0f} s the model takes; the last {:.2f} s are not "
                                         "recognised",
                                         static_cast<double>(maxAudioSamples) / sampleRate, dropped));
        }
        const std::vector<float> samples = padOrTruncate(std::move(audio), maxAudioSamples);
        auto features = runPreprocessor(samples, length);
        if (!features) return platform::fail(features.error());
        auto encoded = runEncoder(features->first, features->second);
        if (!encoded) return platform::fail(encoded.error());
        auto logits = runDecoder(*encoded);
        if (!logits) return platform::fail(logits.error());
        return decodeLogits(*logits);
    }
};

// A null executor selects the shared prediction executor; the strand is built on whichever
// executor is chosen.
CtcZhCnManager::CtcZhCnManager(CtcZhCnModels models, int maxAudioSamples, int sampleRate,
                               platform::Executor* executor)
    : impl_(std::make_shared<const Impl>(std::move(models), maxAudioSamples, sampleRate,
                                         executor ? *executor : ml::predictionExecutor())) {}

const AppLogger& CtcZhCnManager::logger() {
    // A function-local static, created once on the first call.
    static const AppLogger instance("CtcZhCnManager");
    return instance;
}

Task<Result<CtcZhCnManager>> CtcZhCnManager::load(LanguageModelSource source, bool useInt8Encoder,
                                                  std::optional<ml::ModelConfiguration> configuration,
                                                  DownloadUtils::ProgressHandler progress,
                                                  platform::Executor* executor) {
    // Downloads first and then loads from the returned folder; a failure at either stage ends load
    // with that stage's error.
    auto folder = co_await CtcZhCnModels::download(source, std::nullopt, useInt8Encoder, false, false, progress);
    if (!folder) co_return platform::fail(folder.error());
    auto models = co_await CtcZhCnModels::load(std::move(source), std::move(*folder), useInt8Encoder,
                                               std::move(configuration), std::move(progress));
    if (!models) co_return platform::fail(models.error());
    co_return CtcZhCnManager(std::move(*models), kMaxAudioSamples, kSampleRate, executor);
}

Task<Result<std::string>> CtcZhCnManager::transcribe(std::vector<float> audio, std::optional<int> audioLength) const {
    // impl_ is passed by value, so the coroutine keeps the Impl alive even if this manager is
    // destroyed before the transcription runs.
    return transcribeSamples(impl_, std::move(audio), audioLength);
}

Task<Result<std::string>> CtcZhCnManager::transcribe(fs::path audioURL) const {
    return transcribeFile(impl_, std::move(audioURL));
}

Task<Result<std::string>> CtcZhCnManager::transcribeSamples(std::shared_ptr<const Impl> impl, std::vector<float> audio,
                                                            std::optional<int> audioLength) {
    // The whole transcription runs on the strand without suspending, so
    // callers queue behind it.
    co_await platform::resumeOn(impl->strand);
    co_return impl->transcribe(std::move(audio), audioLength);
}

Task<Result<std::string>> CtcZhCnManager::transcribeFile(std::shared_ptr<const Impl> impl, fs::path path) {
    // Decoding and resampling the file also happen on the strand, so they queue with other
    // transcriptions.
    co_await platform::resumeOn(impl->strand);
    auto samples = AudioConverter(platform::PcmFormat::float32(impl->sampleRate, 1)).resampleAudioFile(path);
    if (!samples) co_return platform::fail(samples.error());
    // The length is the converted sample count; a file longer than the limit is still truncated,
    // and the overflow is logged, inside Impl::transcribe.
    const int length = static_cast<int>(std::min<std::size_t>(samples->size(), INT32_MAX));
    co_return impl->transcribe(std::move(*samples), length);
}

Result<std::pair<ml::MultiArray, ml::MultiArray>> CtcZhCnManager::runPreprocessor(std::span<const float> samples,
                                                                                  int length) const {
    return impl_->runPreprocessor(samples, length);
}

Result<ml::MultiArray> CtcZhCnManager::runEncoder(const ml::MultiArray& mel, const ml::MultiArray& melLength) const {
    return impl_->runEncoder(mel, melLength);
}

Result<ml::MultiArray> CtcZhCnManager::runDecoder(const ml::MultiArray& encoderOutput) const {
    return impl_->runDecoder(encoderOutput);
}

Result<std::string> CtcZhCnManager::decodeLogits(const ml::MultiArray& logits) const {
    return impl_->decodeLogits(logits);
}

std::vector<float> CtcZhCnManager::padOrTruncate(std::vector<float> samples, int targetLength) {
    // A negative target becomes 0 and yields an empty vector; three samples with a target of 5
    // give [a, b, c, 0, 0], and with a target of 2 give [a, b].
    samples.resize(static_cast<std::size_t>(std::max(targetLength, 0)), 0.0f);
    return samples;
}

// The returned reference points into the shared Impl and stays valid while any copy of this
// manager or a pending transcription holds it.
const CtcZhCnModels& CtcZhCnManager::models() const { return impl_->models; }
int CtcZhCnManager::maxAudioSamples() const { return impl_->maxAudioSamples; }
int CtcZhCnManager::sampleRate() const { return impl_->sampleRate; }

}  // namespace auralith
