/*
 * Turns one published Kokoro graph into the application's voice. KokoroGraphInterface::of decides
 * which of the model's features play ids, style, speed and audio, and checks their element types.
 * KokoroSingleGraph::predict fills arrays of those types, runs the model asynchronously and
 * flattens whichever output is the audio. KokoroPublishedVoice loads the graph and vocabulary once
 * and caches voice packs by cleaned name, both under one mutex. Its synthesis path hops onto the
 * worker executor, loads what it needs, encodes the phonemes, picks the style row from the padded
 * id count, predicts, and optionally wraps the samples as WAV.
 */
#include "Auralith/tts/kokoro-ane/KokoroSingleGraph.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/TtsCore.h"

namespace auralith {

namespace ml = platform::ml;

namespace {

// Stage name carried by every prediction error raised here.
constexpr const char* kStage = "kokoro";

// Interface problems are reported as predictionFailed of this stage, wrapping an
// "unsupportedGraph" error with code 1.
platform::Error graphError(std::string message) {
    return toError(KokoroAneError::predictionFailed(
        kStage, platform::Error::make("KokoroSingleGraph", 1, "unsupportedGraph", std::move(message))));
}

// The order of `names` is the priority. A graph that has both "tokens" and "input_ids" gets
// "input_ids", whatever the feature order.
const ml::FeatureDescription* named(const std::vector<ml::FeatureDescription>& features,
                                    std::initializer_list<std::string_view> names) {
    for (const auto name : names)
        for (const auto& f : features)
            if (f.name == name) return &f;
    return nullptr;
}

// A feature without a multi-array constraint is treated as float32.
ml::DataType typeOf(const ml::FeatureDescription& feature) {
    return feature.multiArrayConstraint ? feature.multiArrayConstraint->dataType : ml::DataType::float32;
}

bool isInteger(ml::DataType type) { return type == ml::DataType::int32 || type == ml::DataType::int64; }

// Voice names become file names: letters, digits and "_" only.
std::string safeVoiceName(const std::string& voice) {
    std::string out;
    for (const char c : voice)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out += c;
    return out;
}

}  // namespace

platform::Result<KokoroGraphInterface> KokoroGraphInterface::of(const ml::ModelDescription& description) {
    const auto& inputs = description.inputs;
    // At least three inputs are needed; any extra ones are ignored.
    if (inputs.size() < 3) return platform::fail(graphError(fmt::format("the graph takes {} inputs, not 3", inputs.size())));
    if (description.outputs.empty()) return platform::fail(graphError("the graph gives no output"));
    // By name where the graph uses a published one, else by position.
    const auto* ids = named(inputs, {"input_ids", "tokens"});
    const auto* style = named(inputs, {"style"});
    const auto* speed = named(inputs, {"speed"});
    // If any one of the three names is missing, all three switch to positions 0, 1 and 2, even
    // those found by name. With "input_ids", "style" and a speed named "s", the ids are still
    // taken from input 0.
    if (!ids || !style || !speed) {
        ids = &inputs[0];
        style = &inputs[1];
        speed = &inputs[2];
    }
    const auto* audio = named(description.outputs, {"waveform", "audio"});
    // A graph whose outputs carry neither published name plays its first output as the audio.
    if (!audio) audio = &description.outputs.front();
    // The style's type is only checked here, not stored, because predict always builds it as
    // float32.
    KokoroGraphInterface out{ids->name, style->name, speed->name, audio->name, typeOf(*ids), typeOf(*speed)};
    if (!isInteger(out.idsType)) return platform::fail(graphError("the graph's ids \"" + out.ids + "\" are not integers"));
    if (typeOf(*style) != ml::DataType::float32)
        return platform::fail(graphError("the graph's style \"" + out.style + "\" is not float32"));
    if (out.speedType != ml::DataType::float32 && !isInteger(out.speedType))
        return platform::fail(graphError("the graph's speed \"" + out.speed + "\" is neither float32 nor an integer"));
    return out;
}

platform::Result<KokoroSingleGraph> KokoroSingleGraph::fromModel(ml::Model model) {
    auto interface = KokoroGraphInterface::of(model.modelDescription());
    if (!interface) return platform::fail(interface.error());
    return KokoroSingleGraph(std::move(model), std::move(*interface));
}

platform::Task<platform::Result<std::vector<float>>> KokoroSingleGraph::predict(std::vector<std::int32_t> ids,
                                                                                std::vector<float> style,
                                                                                float speed) const {
    // T counts the two pad ids that encode adds.
    const auto T = static_cast<std::int64_t>(ids.size());
    auto idsArray = ml::MultiArray::make({1, T}, interface_.idsType);
    // The style array's width follows the row given, 256 values for a publishedStyle row.
    auto styleArray = ml::MultiArray::make({1, static_cast<std::int64_t>(style.size())}, ml::DataType::float32);
    auto speedArray = ml::MultiArray::make({1}, interface_.speedType);
    // Reports the first of the three allocations that failed.
    if (!idsArray || !styleArray || !speedArray)
        co_return platform::fail(toError(KokoroAneError::predictionFailed(
            kStage, !idsArray ? idsArray.error() : !styleArray ? styleArray.error() : speedArray.error())));
    // Ids are widened to int64 when the graph wants that; otherwise they are copied as int32.
    if (interface_.idsType == ml::DataType::int64)
        std::copy(ids.begin(), ids.end(), idsArray->dataAs<std::int64_t>());
    else
        std::copy(ids.begin(), ids.end(), idsArray->dataAs<std::int32_t>());
    std::copy(style.begin(), style.end(), styleArray->dataAs<float>());
    // A whole-number speed is what such a graph can take: the nearest, never 0.
    if (interface_.speedType == ml::DataType::float32)
        speedArray->set(0, speed);
    else
        speedArray->set(0, std::max(1.0, std::round(static_cast<double>(speed))));
    const ml::DictionaryFeatureProvider inputs{
        {interface_.ids, *idsArray}, {interface_.style, *styleArray}, {interface_.speed, *speedArray}};
    auto outputs = co_await model_.predictionAsync(inputs);
    if (!outputs) co_return platform::fail(toError(KokoroAneError::predictionFailed(kStage, outputs.error())));
    // An audio feature that is absent or not a multi-array is reported as an unexpected output
    // shape of "nothing".
    const auto audio = ml::multiArrayFeature(*outputs, interface_.audio);
    if (!audio)
        co_return platform::fail(toError(KokoroAneError::unexpectedOutputShape(kStage, interface_.audio, "nothing")));
    // Any rank: the samples are every element in order.
    co_return audio->toFloats();
}

// ---- The voice

KokoroPublishedVoice::KokoroPublishedVoice(platform::Executor& workers, Files files)
    : workers_(workers), files_(std::move(files)) {}

// Readiness covers only the graph and vocabulary, not any voice pack.
bool KokoroPublishedVoice::isReady() const {
    std::lock_guard lock(mutex_);
    return loaded_.has_value();
}

// The slow loading happens outside the lock so other callers are not blocked. Two concurrent first
// calls may both load; the first to store wins, and both return the stored value.
platform::Result<KokoroPublishedVoice::Loaded> KokoroPublishedVoice::loaded() {
    {
        std::lock_guard lock(mutex_);
        if (loaded_) return *loaded_;
    }
    auto model = ml::Model::loadGraph(files_.graph, files_.configuration);
    if (!model) return platform::fail(model.error());
    auto graph = KokoroSingleGraph::fromModel(std::move(*model));
    if (!graph) return platform::fail(graph.error());
    auto vocabulary = KokoroAneVocab::fromPublishedFile(files_.vocabulary);
    if (!vocabulary) return platform::fail(vocabulary.error());
    const auto& i = graph->interface();
    logger_.info(fmt::format("Loaded {} (ids \"{}\", speed {}, audio \"{}\") with {} phonemes",
                             files_.graph.filename().string(), i.ids, ml::dataTypeName(i.speedType), i.audio,
                             vocabulary->map().size()));
    Loaded fresh{std::make_shared<const KokoroSingleGraph>(std::move(*graph)),
                 std::make_shared<const KokoroAneVocab>(std::move(*vocabulary))};
    std::lock_guard lock(mutex_);
    // Keeps an earlier result so every caller shares the same graph and vocabulary.
    if (!loaded_) loaded_ = std::move(fresh);
    return *loaded_;
}

// Packs are cached under the cleaned name. Failures are not cached, so a failing voice is read
// again on every request.
platform::Result<std::shared_ptr<const KokoroAneVoicePack>> KokoroPublishedVoice::voicePack(const std::string& voice) {
    const std::string name = safeVoiceName(voice);
    if (name.empty()) return platform::fail(toError(KokoroAneError::downloadFailed("Invalid voice name: " + voice)));
    {
        std::lock_guard lock(mutex_);
        if (auto found = packs_.find(name); found != packs_.end()) return found->second;
    }
    // With no locator, or a locator that does not know the voice, the result is voicePackMissing
    // naming "<name>.bin".
    const auto file = files_.voices ? files_.voices(name) : std::nullopt;
    if (!file) return platform::fail(toError(KokoroAneError::voicePackMissing(name + ".bin")));
    // A speaker index selects one pack from a multi-speaker file; without one, the whole file must
    // be exactly one pack.
    auto pack = file->speaker ? KokoroAneVoicePack::fromSpeakerFile(file->path, *file->speaker)
                              : KokoroAneVoicePack::fromContentsOf(file->path);
    if (!pack) return platform::fail(pack.error());
    auto shared = std::make_shared<const KokoroAneVoicePack>(std::move(*pack));
    std::lock_guard lock(mutex_);
    // try_emplace keeps a pack another caller stored first, so all callers share one instance.
    return packs_.try_emplace(name, std::move(shared)).first->second;
}

platform::Task<platform::Status> KokoroPublishedVoice::initialize(std::optional<std::set<std::string>> preloadVoices) {
    // Everything after this runs on the workers, including the blocking file reads in loaded and
    // voicePack.
    co_await platform::resumeOn(workers_);
    // Order: graph and vocabulary, then the default voice, then the preloads. The first failure
    // stops the rest.
    if (auto ready = loaded(); !ready) co_return platform::fail(ready.error());
    if (auto pack = voicePack(files_.defaultVoice); !pack) co_return platform::fail(pack.error());
    if (preloadVoices)
        for (const auto& voice : *preloadVoices)
            if (auto pack = voicePack(voice); !pack) co_return platform::fail(pack.error());
    co_return platform::ok();
}

platform::Task<platform::Result<KokoroAneSynthesisResult>> KokoroPublishedVoice::synthesizePhonemes(
    std::string phonemes, std::optional<std::string> voice, float speed) {
    co_await platform::resumeOn(workers_);
    auto ready = loaded();
    if (!ready) co_return platform::fail(ready.error());
    // A missing voice means the configured default voice.
    auto pack = voicePack(voice ? *voice : files_.defaultVoice);
    if (!pack) co_return platform::fail(pack.error());
    // Adds the two pads and fails on more than 510 characters.
    auto ids = ready->vocabulary->encode(phonemes);
    if (!ids) co_return platform::fail(ids.error());
    const auto idCount = static_cast<std::int64_t>(ids->size());
    // idCount includes the pads, so 5 phonemes give 7 ids and row 5.
    auto style = (*pack)->publishedStyle(idCount);
    auto samples = co_await ready->graph->predict(std::move(*ids), std::move(style), speed);
    if (!samples) co_return platform::fail(samples.error());
    KokoroAneSynthesisResult result;
    result.samples = std::move(*samples);
    result.sampleRate = KokoroAneConstants::sampleRate;
    // Reports the padded id count, not the phoneme count.
    result.encoderTokens = static_cast<int>(idCount);
    co_return result;
}

platform::Task<platform::Result<platform::Bytes>> KokoroPublishedVoice::synthesizeWavPhonemes(
    std::string phonemes, std::optional<std::string> voice, float speed) {
    auto result = co_await synthesizePhonemes(std::move(phonemes), std::move(voice), speed);
    if (!result) co_return platform::fail(result.error());
    // The samples are encoded at the fixed Kokoro sample rate; a conversion failure becomes
    // audioConversionFailed.
    auto wav = AudioWAV::data(result->samples, static_cast<double>(result->sampleRate));
    if (!wav) co_return platform::fail(toError(KokoroAneError::audioConversionFailed(wav.error().description)));
    co_return std::move(*wav);
}

}  // namespace auralith
