/*
 * Wraps a whole-utterance Qwen3AsrManager so it can take audio in pieces. addAudio appends to
 * audioBuffer_ and counts the new samples. Once both the buffered and the new audio reach their
 * configured lengths, it trims the buffer to its newest maxAudioSeconds and transcribes a copy
 * through transcribeSnapshot, which awaits the recogniser off the strand and returns to it before
 * any member is touched. finish transcribes again only if audio arrived since the last update,
 * then returns the final result and empties the state. Each public coroutine holds a
 * shared_from_this reference across its suspensions, which create's shared_ptr makes possible.
 */
#include "Auralith/asr/qwen3/Qwen3StreamingManager.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/text/Unicode.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

constexpr double kSampleRate = Qwen3AsrConfig::sampleRate;
// Durations beyond this many seconds would not count in 64-bit samples.
constexpr double kLongestDurationSeconds = 9.0e18 / kSampleRate;

// isfinite rejects NaN and both infinities first. The upper bound keeps samplesOf within int64, so
// 1e300 fails here while 0 passes.
Status checkDuration(const char* name, double seconds) {
    if (std::isfinite(seconds) && seconds >= 0 && seconds <= kLongestDurationSeconds) return platform::ok();
    return platform::fail(platform::Error::make(kQwen3StreamingErrorDomain, 1, "invalidConfiguration",
                                                fmt::format("Invalid streaming setting {}: {}", name, seconds)));
}

// Truncates toward zero: at 16000 samples a second, 30.0 s gives 480000 samples.
std::int64_t samplesOf(double seconds) { return static_cast<std::int64_t>(seconds * kSampleRate); }

}  // namespace

Status Qwen3StreamingConfig::validate() const {
    // Checked in this order, and only the first bad duration is reported.
    if (auto s = checkDuration("minAudioSeconds", minAudioSeconds); !s) return s;
    if (auto s = checkDuration("chunkSeconds", chunkSeconds); !s) return s;
    return checkDuration("maxAudioSeconds", maxAudioSeconds);
}

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config,
                                             platform::Executor& executor)
    : asrManager_(std::move(asrManager)), strand_(executor), config_(std::move(config)) {}

Result<std::shared_ptr<Qwen3StreamingManager>> Qwen3StreamingManager::create(std::shared_ptr<Qwen3AsrManager> asrManager,
                                                                             Qwen3StreamingConfig config) {
    return create(std::move(asrManager), std::move(config), ml::predictionExecutor());
}

Result<std::shared_ptr<Qwen3StreamingManager>> Qwen3StreamingManager::create(std::shared_ptr<Qwen3AsrManager> asrManager,
                                                                             Qwen3StreamingConfig config,
                                                                             platform::Executor& executor) {
    if (auto valid = config.validate(); !valid) return platform::fail(valid.error());
    // The constructor is private, so the shared_ptr is built from new rather than make_shared.
    // Validation runs first, so a bad configuration never reaches the constructor.
    return std::shared_ptr<Qwen3StreamingManager>(
        new Qwen3StreamingManager(std::move(asrManager), std::move(config), executor));
}

const platform::Logger& Qwen3StreamingManager::logger() {
    static const platform::Logger instance("Auralith", "Qwen3StreamingManager");
    return instance;
}

double Qwen3StreamingManager::bufferedSeconds() const { return static_cast<double>(audioBuffer_.size()) / kSampleRate; }

Task<Status> Qwen3StreamingManager::updateConfig(Qwen3StreamingConfig config) {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    // A refused configuration leaves the current one in place. The buffer and transcript are not
    // touched either way.
    if (auto valid = config.validate(); !valid) co_return valid;
    config_ = std::move(config);
    co_return platform::ok();
}

Task<void> Qwen3StreamingManager::reset() {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    audioBuffer_.clear();
    lastTranscript_.clear();
    samplesSinceLastTranscribe_ = 0;
}

Task<std::string> Qwen3StreamingManager::currentTranscript() {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return lastTranscript_;
}

Task<double> Qwen3StreamingManager::bufferedDuration() {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return bufferedSeconds();
}

Task<Result<std::string>> Qwen3StreamingManager::transcribeSnapshot(std::vector<float> snapshot,
                                                                    std::optional<Qwen3AsrConfig::Language> language) {
    // The parameter is a copy, so appends made while this awaits land only in audioBuffer_. No
    // self reference is taken here because both callers already hold one.
    auto result = co_await asrManager_->transcribe(std::move(snapshot), language, kMaxNewTokens);
    // Resumes on the strand before returning, so the caller's member updates stay serialised.
    co_await platform::resumeOn(strand_);
    co_return result;
}

Task<Result<std::optional<Qwen3StreamingResult>>> Qwen3StreamingManager::addAudio(std::vector<float> samples) {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    samplesSinceLastTranscribe_ += static_cast<std::int64_t>(samples.size());
    // Both thresholds must hold. With the defaults, 0.5 s pieces first transcribe on the fourth
    // call, at 2.0 s buffered and 2.0 s new.
    if (bufferedSeconds() < config_.minAudioSeconds ||
        static_cast<double>(samplesSinceLastTranscribe_) / kSampleRate < config_.chunkSeconds)
        co_return std::optional<Qwen3StreamingResult>{};

    const std::int64_t limit = samplesOf(config_.maxAudioSeconds);
    // Drops the oldest samples: 31 s buffered against a 30 s limit removes 16000.
    if (static_cast<std::int64_t>(audioBuffer_.size()) > limit) {
        const std::int64_t removed = static_cast<std::int64_t>(audioBuffer_.size()) - limit;
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + removed);
        logger().debug("Trimmed {} samples to stay under {:f}s limit", removed, config_.maxAudioSeconds);
    }

    auto text = co_await transcribeSnapshot(audioBuffer_, config_.language);
    // Returns before the count is reset, so the same audio still counts as new on the next call.
    if (!text) co_return platform::fail(text.error());
    lastTranscript_ = std::move(*text);
    // Also resets the count for audio that arrived during the await, which this transcription did
    // not see.
    samplesSinceLastTranscribe_ = 0;
    // Measured after the await, so it includes any audio added meanwhile.
    const double duration = bufferedSeconds();
    logger().debug("Streaming update: {:.1f}s audio -> \"{}...\"", duration,
                   platform::text::graphemePrefix(lastTranscript_, 50));
    co_return std::optional<Qwen3StreamingResult>{Qwen3StreamingResult{lastTranscript_, duration, false}};
}

Task<Result<Qwen3StreamingResult>> Qwen3StreamingManager::finish() {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    const std::int64_t count = static_cast<std::int64_t>(audioBuffer_.size());
    // With no new audio, the last update's transcript is reused. With less than minAudioSeconds
    // buffered, that transcript is kept as well, and it is empty after an earlier finish or reset.
    if (samplesSinceLastTranscribe_ > 0 && count >= samplesOf(config_.minAudioSeconds)) {
        auto text = co_await transcribeSnapshot(audioBuffer_, config_.language);
        if (!text) co_return platform::fail(text.error());
        lastTranscript_ = std::move(*text);
    }
    // Uses the size taken before any await.
    const double duration = static_cast<double>(count) / kSampleRate;
    logger().info("Streaming finished: {:.1f}s audio", duration);
    Qwen3StreamingResult result{lastTranscript_, duration, true};
    // Cleared only after the result is built, so the next utterance starts from an empty buffer,
    // transcript and count.
    audioBuffer_.clear();
    lastTranscript_.clear();
    samplesSinceLastTranscribe_ = 0;
    co_return result;
}

}  // namespace auralith
