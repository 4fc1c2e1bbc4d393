/*
 * Reads text aloud with an on-device voice, one sentence at a time, and starts the model behind
 * it. ensureManager launches a single shared start-up on the worker executor and races it against
 * a deadline measured on a clock that keeps counting during sleep. startKokoroVoiceModel checks
 * and fills in KokoroVoiceAvailability so models known not to run here are not fetched again.
 * speak splits the text into sentences, and speakCurrent spawns a consumer on the main executor
 * that plays each WAV; the player's finish report moves on to the next sentence. Coroutines take
 * the engine as a raw pointer plus a weak lifetime token and check that token after each
 * suspension.
 */
#include "Parlowen/kokoro/KokoroEngine.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <cmath>
#include <set>
#include <system_error>

#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "platform/ml/MultiArray.h"
#include "Parlowen/kokoro/KokoroVoiceCatalog.h"
#include "Parlowen/kokoro/KokoroWav.h"
#include "Parlowen/listenlater/queue/WordGroupSplitter.h"
#include "platform/runtime/Resources.h"
#include "platform/text/Unicode.h"

namespace parlowen {

// Written only by runStartUp and read by every awaitStartUp; the result stays empty when the
// start-up task ends before finishing, and awaiters treat that as cancellation.
struct KokoroStartUpOutcome {
    std::optional<platform::Result<KokoroEngine::Model>> result;
};

namespace {

using platform::Bytes;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;
using Model = KokoroEngine::Model;
using AneCase = auralith::KokoroAneError::Case;

const platform::Logger& engineLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "engine.tts.kokoro");
    return log;
}

// Left out of the background prewarm in prewarmVoicePacks.
constexpr const char* kDefaultVoice = "af_heart";

// Reads the running coroutine's stop token, so work can end quietly after a cancel that lands
// while it is suspended.
Task<bool> stopRequested() {
    auto stop = co_await platform::currentStopToken();
    co_return stop.stop_requested();
}

// The start-up's wait for the deadline, in short steps read against the
// continuous clock: the executor's timers may stand still while the
// computer sleeps, the clock does not.
Task<Result<Model>> deadline(const ContinuousClock* clock, platform::Duration limit) {
    // The end is fixed once, and each pass sleeps at most five seconds before rereading the clock;
    // a 12 s limit sleeps 5, 5, then 2 s and fails with downloadTimedOut. It never succeeds: it
    // returns either that timeout or the sleep's own error.
    const auto end = clock->now() + limit;
    while (true) {
        const auto now = clock->now();
        if (now >= end) co_return platform::fail(KokoroEngineError::downloadTimedOut());
        Status slept = co_await platform::sleepFor(std::min<platform::Duration>(end - now, std::chrono::seconds(5)));
        if (!slept) co_return platform::fail(slept.error());
    }
}

// Joins the shared task, then reads the outcome, so several waiters can join the same start-up and
// each one sees the same result.
Task<Result<Model>> awaitStartUp(platform::JoinHandle<void> task, std::shared_ptr<KokoroStartUpOutcome> outcome) {
    co_await task;
    if (!outcome->result) co_return platform::fail(Error::cancelled());
    co_return *outcome->result;
}

// Returns nothing itself and leaves the result in the shared outcome for every waiter to read
// after joining.
Task<void> runStartUp(KokoroVoiceModelFactory* models, KokoroVoiceAvailability* availability,
                      std::optional<std::string> voice, std::shared_ptr<KokoroStartUpOutcome> outcome) {
    outcome->result = co_await startKokoroVoiceModel(*models, availability, std::move(voice));
}

// The result of the preload is ignored: a failure still logs "finished" and affects nothing else.
Task<void> prewarmPacks(Model model, std::set<std::string> voices) {
    engineLog().info("kokoro: prewarming {} voice packs in background", voices.size());
    (void)co_await model->initialize(std::move(voices));
    engineLog().info("kokoro: voice pack prewarm finished");
}

}  // namespace

// Walks the error and its chain of underlying errors, so a runtime-unavailable ML error wrapped
// inside, for example, a download failure still counts.
bool isCannotRunHere(const Error& error) {
    for (const Error* e = &error; e; e = e->underlying.get())
        if (e->is(platform::ml::kMLErrorDomain, static_cast<int>(platform::ml::MLErrorCode::runtimeUnavailable)))
            return true;
    return false;
}

Task<Result<Model>> startKokoroVoiceModel(KokoroVoiceModelFactory& models, KokoroVoiceAvailability* availability,
                                          std::optional<std::string> voice) {
    // With no availability record, every start-up asks the hub and nothing is remembered.
    if (availability)
        if (auto known = availability->cannotRunHere()) {
            engineLog().debug("kokoro: known not to run here; the model hub is not asked again");
            co_return platform::fail(KokoroEngineError::cannotRunHere(*known));
        }
    // A new model is made on every call; caching the started model is left to the engine.
    Model model = models.makeEnglishStartingWith(voice);
    Status started = co_await model->initialize(std::nullopt);
    // Only a failure of the model's own start-up reaches the lines below.
    if (started) co_return model;
    // Network and other failures are not recorded, so the next launch tries again.
    if (!isCannotRunHere(started.error())) co_return platform::fail(started.error());
    // Said once: later start-ups stop at the record until the user asks or the models folder changes.
    engineLog().error(
        "kokoro: the voice's models cannot run on this computer ({}); the system voice reads aloud until the "
        "voice is chosen again or the models folder changes",
        started.error().description);
    // The stored description comes back from cannotRunHere on later launches and becomes the
    // reason in the error above.
    if (availability) availability->remember(started.error().description);
    co_return platform::fail(KokoroEngineError::cannotRunHere(started.error().description));
}

// ---- Errors

Error KokoroEngineError::audioInitFailed() {
    return Error::make(kDomain, 0, "audioInitFailed", "AVAudioPlayer.play() returned false on synthesized WAV");
}

Error KokoroEngineError::downloadTimedOut() {
    return Error::make(kDomain, 1, "downloadTimedOut",
                       "Kokoro model download from HuggingFace exceeded the 10-minute deadline");
}

Error KokoroEngineError::cannotRunHere(const std::string& reason) {
    return Error::make(kDomain, 2, "cannotRunHere", "The on-device voice cannot run on this computer: " + reason);
}

// Compares only domain and numeric code, so an error made above is recognised only when its code
// equals the matching Case value cast to int.
bool KokoroEngineError::is(const Error& error, Case kind) {
    return error.domain == kDomain && error.code == static_cast<int>(kind);
}

std::string_view rawValue(KokoroEngine::InitializationStatus status) {
    switch (status) {
        case KokoroEngine::InitializationStatus::notStarted: return "notStarted";
        case KokoroEngine::InitializationStatus::downloading: return "downloading";
        case KokoroEngine::InitializationStatus::ready: return "ready";
        case KokoroEngine::InitializationStatus::failed: return "failed";
    }
    // Reached only for a value outside the listed enumerators.
    return "notStarted";
}

platform::TimePoint BootTimeClock::now() const {
    timespec ts{};
    // CLOCK_BOOTTIME keeps counting while the system is suspended, which the start-up deadline
    // relies on.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return platform::TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// ---- Voice-pack staging

KokoroVoicePackStaging KokoroVoicePackStaging::forEnvironment(const platform::Environment& environment) {
    // Without HOME, the folder falls back under the root directory.
    const std::filesystem::path home = environment.get("HOME").value_or("/");
    return KokoroVoicePackStaging(home / ".cache/auralith/Models/kokoro-82m-coreml/ANE",
                                  [environment](const std::string& name) {
                                      return platform::resourcePath(name, environment);
                                  });
}

namespace {

namespace fs = std::filesystem;

// Whether `target` is a link to `source`.
bool packLinksTo(const fs::path& target, const fs::path& source) {
    std::error_code ec;
    // symlink_status does not follow the link, so a regular file or a missing target answers false
    // here.
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return false;
    // Compares the link's stored text with source exactly; a link spelled differently to the same
    // file does not match and is replaced.
    return fs::read_symlink(target, ec) == source && !ec;
}

bool samePackContent(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // An error reading either size, or differing sizes, ends the check before any bytes are read.
    const auto size = fs::file_size(a, ec);
    if (ec || fs::file_size(b, ec) != size || ec) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::array<char, 1 << 16> bx{}, by{};
    while (x && y) {
        x.read(bx.data(), bx.size());
        y.read(by.data(), by.size());
        // Compares 64 KiB chunks; a short read on one side only, or any differing byte, means
        // different content.
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
    // Both streams must reach end-of-file together; a read error that stops the loop without eof
    // counts as different.
    return x.eof() && y.eof();
}

// Puts a link to `source` (else, on a file system without links, a copy)
// at `target`, made beside it and renamed over it, so that no moment sees
// a half-made pack.
std::error_code placePack(const fs::path& source, const fs::path& target) {
    // Made in the target's directory so the rename stays within one file system; for example,
    // af_heart.bin is built as af_heart.bin.partial.
    const fs::path partial = target.parent_path() / (target.filename().string() + ".partial");
    std::error_code ec, ignored;
    // A leftover partial from an interrupted run would make create_symlink fail.
    fs::remove(partial, ignored);
    fs::create_symlink(source, partial, ec);
    if (ec) {
        // When links cannot be made and the target is already a regular file with identical bytes,
        // it is kept and no copy is made.
        if (fs::is_regular_file(fs::symlink_status(target, ignored)) && samePackContent(source, target)) return {};
        ec.clear();
        fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
    }
    // The rename replaces any existing target in one step.
    if (!ec) fs::rename(partial, target, ec);
    // On any failure the partial is removed and the target keeps what it had.
    if (ec) fs::remove(partial, ignored);
    return ec;
}

}  // namespace

void KokoroVoicePackStaging::stageOnce(const platform::Logger& log) {
    if (didStage_) return;
    // Set first: a failure below is not retried in this process.
    didStage_ = true;
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    // create_directories can report no error when the path already exists as a file, so the
    // directory itself is checked, and then not_a_directory supplies the message.
    if (ec || !std::filesystem::is_directory(folder_)) {
        log.error("kokoro: failed to create voice-pack cache dir at {}: {}", folder_.string(),
                  ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message());
        return;
    }
    // The package reads each pack through a link to the installed one, so an
    // upgrade's packs are read at once and no user keeps a copy of each.
    // Copies staged by older versions, which may differ from what is
    // installed now, become links too.
    const auto& voices = KokoroVoiceCatalog::voices();
    // found counts packs located in the installation, present counts packs already linked
    // correctly, and copied counts packs newly placed as a link or a copy.
    std::size_t found = 0, copied = 0, present = 0;
    for (const auto& voice : voices) {
        const std::string file = std::string(voice.id) + ".bin";
        const auto target = folder_ / file;
        // Without a locator, every pack is treated as missing.
        const auto located = locate_ ? locate_("voices/" + file) : std::nullopt;
        if (!located) {
            log.error("kokoro: bundled voice pack missing: {}.bin", voice.id);
            // A link to a pack that is gone would stop the package fetching it.
            if (fs::is_symlink(fs::symlink_status(target, ec)) && !fs::exists(target, ec)) fs::remove(target, ec);
            continue;
        }
        ++found;
        // Made absolute so the link does not depend on the working directory and compares equal in
        // packLinksTo on later runs.
        const fs::path source = fs::absolute(*located, ec);
        if (packLinksTo(target, source)) {
            ++present;
            continue;
        }
        if (const auto failed = placePack(source, target)) {
            log.error("kokoro: failed to stage {}.bin: {}", voice.id, failed.message());
            continue;
        }
        ++copied;
    }
    log.info("kokoro: voice pack staging — found {}/{}, copied {}, already present {}", found, voices.size(), copied,
             present);
}

// ---- Engine

KokoroEngine::KokoroEngine(KokoroEngineServices services) : services_(services) {}

// Expires the weak tokens held by coroutines and finish handlers, so any that resume later return
// without touching the engine.
KokoroEngine::~KokoroEngine() { lifetime_.end(); }

void KokoroEngine::setInitializationStatus(InitializationStatus status) {
    // A repeated status does not notify the listener.
    if (status == initializationStatus_) return;
    initializationStatus_ = status;
    if (onInitializationStatusChange) onInitializationStatusChange(status);
}

std::vector<std::int64_t> KokoroEngine::pendingSyntheses() const {
    std::vector<std::int64_t> out;
    for (const auto& [index, task] : sentenceSyntheses_) out.push_back(index);
    return out;
}

void KokoroEngine::speak(std::string_view text, std::optional<std::string> voice, float rate) {
    PARLOWEN_ASSERT_ON(services_.main);
    // Cancels the previous reading, its syntheses and its player before the new voice and rate are
    // taken.
    stop();
    voiceIdentifier = std::move(voice);
    rate_ = rate;
    sentences_ = makeSentences(text);
    // Text with no sentences goes from idle straight to finished.
    if (sentences_.empty()) {
        setState(SpeechSynthesisState::finished());
        return;
    }
    currentIndex_ = 0;
    speakCurrent();
}

void KokoroEngine::speakCurrent() {
    const auto count = static_cast<std::int64_t>(sentences_.size());
    // An index outside the sentences ends the reading; restartSentence and skips rely on this
    // instead of checking the range themselves.
    if (currentIndex_ < 0 || currentIndex_ >= count) {
        stop();
        setState(SpeechSynthesisState::finished());
        return;
    }
    if (currentSentenceTask_) currentSentenceTask_->cancel();
    if (player_) player_->stop();
    player_.reset();
    // Keeps syntheses for the current sentence and the next two only; with currentIndex_ 3,
    // entries 3 to 5 survive, and 0 to 2 and 6 onward are cancelled.
    for (auto it = sentenceSyntheses_.begin(); it != sentenceSyntheses_.end();) {
        if (it->first < currentIndex_ || it->first > currentIndex_ + 2) {
            it->second.cancel();
            it = sentenceSyntheses_.erase(it);
        } else {
            ++it;
        }
    }
    const Sentence& sentence = sentences_[static_cast<std::size_t>(currentIndex_)];
    setState(SpeechSynthesisState::loading(currentIndex_, count, sentence.text));
    // Reuses a prefetched synthesis for this sentence when one is cached.
    Synthesis synthesis = sentenceSynthesisTask(currentIndex_);
    currentSentenceTask_ =
        platform::spawn(services_.main, consume(this, lifetime_.weak(), currentIndex_, synthesis, sentence.text));
}

KokoroEngine::Synthesis KokoroEngine::sentenceSynthesisTask(std::int64_t index) {
    if (auto found = sentenceSyntheses_.find(index); found != sentenceSyntheses_.end()) return found->second;
    return startSynthesis(index);
}

KokoroEngine::Synthesis KokoroEngine::startSynthesis(std::int64_t index) {
    // Speed and voice are fixed for the task: new settings reach a sentence only through a new task.
    Synthesis task = platform::spawn(services_.main,
                                     sentenceSynthesisBody(this, lifetime_.weak(), index,
                                                           sentences_[static_cast<std::size_t>(index)].text,
                                                           kokoroSpeed(rate_), voiceIdentifier));
    // The same task is both cached and handed back, so the consumer and the cache wait on one
    // synthesis.
    sentenceSyntheses_[index] = task;
    return task;
}

void KokoroEngine::prefetchUpcoming() {
    // Starts at most two sentences ahead and stops at the last sentence.
    for (std::int64_t k = 1; k <= 2; ++k) {
        const std::int64_t j = currentIndex_ + k;
        if (j < 0 || j >= static_cast<std::int64_t>(sentences_.size())) return;
        if (!sentenceSyntheses_.contains(j)) startSynthesis(j);
    }
}

Task<void> KokoroEngine::consume(KokoroEngine* self, std::weak_ptr<void> alive, std::int64_t index,
                                 Synthesis synthesis, std::string text) {
    if (alive.expired()) co_return;
    self->log_.info("kokoro: speakCurrent awaiting synthesis (sentence={})", index);
    // The synthesis may finish after the engine is gone, so alive is checked again below.
    Result<Bytes> bytes = co_await synthesis;
    if (alive.expired()) co_return;
    // Read after the await, so a stop that arrives during synthesis is seen even when bytes came
    // back.
    const bool cancelled = co_await stopRequested();
    Error failure;
    // Audio that arrives for a cancelled consumer is dropped as a cancellation and never played.
    if (bytes && cancelled) {
        failure = Error::cancelled();
    } else if (!bytes) {
        failure = bytes.error();
    } else {
        self->log_.info("kokoro: synthesis ready (sentence={} bytes={}); transitioning to .speaking + playing", index,
                        bytes->size());
        self->setState(SpeechSynthesisState::speaking(index, static_cast<std::int64_t>(self->sentences_.size()), text));
        Status played = self->playAudio(std::move(*bytes));
        if (played) {
            // The cache holds only unconsumed work.
            self->sentenceSyntheses_.erase(index);
            // Prefetching starts only once a sentence is playing, keeping up to two syntheses
            // ahead of playback.
            self->prefetchUpcoming();
            self->log_.info("kokoro: playAudio invoked, player started (sentence={})", index);
            co_return;
        }
        failure = played.error();
    }
    if (failure.isCancellation()) {
        self->log_.info("kokoro: consumer task cancelled (sentence={})", index);
        // Not cancelled itself, so still current: a voice or rate change
        // dropped the synthesis it waited for. Ask for the sentence again
        // with the new settings rather than stay loading.
        if (!cancelled && self->state().kind == SpeechSynthesisState::Case::loading && self->currentIndex_ == index)
            self->speakCurrent();
        co_return;
    }
    self->log_.error("kokoro synthesize/play failed (sentence={}): {}", index, failure.description);
    self->sentenceSyntheses_.erase(index);
    // Failures on the first sentence, and failures of other kinds, are never skipped: they stop
    // the reading and are reported.
    if (index != 0 && isRecoverableSentenceError(failure)) {
        self->log_.error("kokoro: skipping sentence {} after recoverable per-sentence error; continuing in Kokoro",
                         index);
        // Skipping past the last sentence lets speakCurrent finish the reading.
        self->currentIndex_ = index + 1;
        self->speakCurrent();
        co_return;
    }
    self->stop();
    // The idle report may have led the owner to let the engine go.
    if (!alive.expired() && self->onError) self->onError(failure);
}

Status KokoroEngine::playAudio(Bytes bytes) {
    auto created = services_.players.openData(std::move(bytes));
    // The player is stored only after play succeeds; on any failure before that, the new player is
    // dropped and player_ stays empty.
    if (!created) return platform::fail(created.error());
    std::unique_ptr<platform::AudioFilePlayer> player = std::move(*created);
    const std::uint64_t id = ++playerId_;
    // Reports come from the player's thread; each carries the player's
    // identity, so the end of a replaced player is ignored.
    player->setFinishHandler([alive = lifetime_.weak(), main = &services_.main, self = this, id](bool successfully) {
        // Handled on the main executor, after checking that the engine still exists.
        main->post([alive, self, id, successfully] {
            if (!alive.expired()) self->playerFinished(id, successfully);
        });
    });
    const bool prepared = player->prepareToPlay();
    log_.info("kokoro: AVAudioPlayer init ok — duration={:f}s volume={:f} numberOfChannels={} prepared={}",
              player->duration(), 1.0, 1, prepared);
    if (!player->play()) {
        log_.error("AVAudioPlayer.play() returned false (duration={:f})", player->duration());
        return platform::fail(KokoroEngineError::audioInitFailed());
    }
    log_.info("kokoro: player.play() returned true — isPlaying={} currentTime={:f}", player->isPlaying(),
              player->currentTime());
    player_ = std::move(player);
    return {};
}

void KokoroEngine::playerFinished(std::uint64_t playerId, bool successfully) {
    // A player reports a failed read as an end without success.
    if (!successfully) log_.error("kokoro: AVAudioPlayer decode error: {}", "the audio could not be read to its end");
    log_.info("kokoro: audioPlayerDidFinishPlaying fired (success={}, currentIndex={})", successfully, currentIndex_);
    // Ignores reports from a stopped player (player_ is empty) or a replaced one (its id is
    // stale).
    if (!player_ || playerId != playerId_) return;
    // A report that arrives while paused or loading does not advance the reading.
    if (state().kind != SpeechSynthesisState::Case::speaking) return;
    if (currentIndex_ + 1 < static_cast<std::int64_t>(sentences_.size())) {
        ++currentIndex_;
        speakCurrent();
    } else {
        setState(SpeechSynthesisState::finished());
    }
}

void KokoroEngine::pause() {
    PARLOWEN_ASSERT_ON(services_.main);
    // Does nothing unless audio is playing; the paused state keeps the sentence index, total and
    // text.
    if (!player_ || !player_->isPlaying()) return;
    player_->pause();
    if (state().kind == SpeechSynthesisState::Case::speaking) {
        auto s = state();
        setState(SpeechSynthesisState::paused(s.sentenceIndex, s.totalSentences, s.currentText));
    }
}

void KokoroEngine::resume() {
    PARLOWEN_ASSERT_ON(services_.main);
    if (!player_ || player_->isPlaying()) return;
    // The return value of play is ignored here; the state switches back to speaking regardless.
    player_->play();
    if (state().kind == SpeechSynthesisState::Case::paused) {
        auto s = state();
        setState(SpeechSynthesisState::speaking(s.sentenceIndex, s.totalSentences, s.currentText));
    }
}

void KokoroEngine::stop() {
    PARLOWEN_ASSERT_ON(services_.main);
    if (currentSentenceTask_) currentSentenceTask_->cancel();
    currentSentenceTask_.reset();
    cancelPendingSyntheses();
    if (player_) player_->stop();
    player_.reset();
    sentences_.clear();
    currentIndex_ = 0;
    // Leaves the reading idle with no sentences, which is why callers that want finished set it
    // afterwards.
    setState(SpeechSynthesisState::idle());
}

void KokoroEngine::cancelPendingSyntheses() {
    PARLOWEN_ASSERT_ON(services_.main);
    for (auto& [index, task] : sentenceSyntheses_) task.cancel();
    sentenceSyntheses_.clear();
}

void KokoroEngine::restartSentence(std::int64_t index) {
    currentIndex_ = index;
    speakCurrent();
}

void KokoroEngine::finishAfterSkip() {
    stop();
    setState(SpeechSynthesisState::finished());
}

void KokoroEngine::setRate(float rate) {
    PARLOWEN_ASSERT_ON(services_.main);
    // NaN or values above 1 become 1 and values below 0 become 0; for example, 1.4 gives 1.0 and
    // -0.2 gives 0.0.
    const float clamped = std::isnan(rate) || rate > 1.0f ? 1.0f : (rate < 0.0f ? 0.0f : rate);
    // Each synthesis fixes its speed when it starts, so a real change cancels the cached ones, and
    // the waiting consumer asks for the sentence again.
    if (std::fabs(clamped - rate_) > 0.001f) cancelPendingSyntheses();
    rate_ = clamped;
}

std::string KokoroEngine::voiceDisplayName(const std::optional<std::string>& id) {
    if (id)
        if (auto voice = KokoroVoiceCatalog::voice(*id)) return std::string(voice->displayName);
    // Used for an absent id or one missing from the catalog.
    return "Heart";
}

bool KokoroEngine::isRecoverableSentenceError(const Error& error) {
    // These failures affect a single sentence, so consume skips that sentence instead of ending
    // the reading.
    return auralith::isKokoroAneError(error, AneCase::phonemeSequenceTooLong) ||
           auralith::isKokoroAneError(error, AneCase::acousticFramesExceedCap) ||
           auralith::isKokoroAneError(error, AneCase::predictionFailed);
}

bool KokoroEngine::isOverCapError(const Error& error) {
    // Only these errors lead synthesizeWithRechunking to split text that the model rejected.
    return auralith::isKokoroAneError(error, AneCase::phonemeSequenceTooLong) ||
           auralith::isKokoroAneError(error, AneCase::acousticFramesExceedCap);
}

// ---- Sentence synthesis

Task<Result<Bytes>> KokoroEngine::sentenceSynthesisBody(KokoroEngine* self, std::weak_ptr<void> alive,
                                                         std::int64_t index, std::string text, float speed,
                                                         std::optional<std::string> voice) {
    if (alive.expired()) co_return platform::fail(Error::cancelled());
    Result<Model> model = co_await self->ensureManager();
    // The engine may be destroyed while the start-up is being awaited.
    if (alive.expired()) co_return platform::fail(Error::cancelled());
    if (!model) co_return platform::fail(model.error());
    if (co_await stopRequested()) co_return platform::fail(Error::cancelled());
    KokoroPhonemes* phonemizer = &self->services_.phonemizer;
    engineLog().info("kokoro synthesize start: sentence={} chars={} speed={:f}", index,
                     platform::text::graphemeCount(text), speed);
    Result<Bytes> bytes =
        co_await synthesizeWithRechunking(std::move(text), std::move(voice), *model, phonemizer, kFirstBudget, 0, speed);
    if (!bytes) co_return platform::fail(bytes.error());
    if (co_await stopRequested()) co_return platform::fail(Error::cancelled());
    // A result no larger than kEmptyWavSize means every piece was dropped; it is reported as
    // phonemeSequenceTooLong(0) so consume can skip the sentence as recoverable.
    if (bytes->size() > kEmptyWavSize) {
        engineLog().info("kokoro: synthesized {} bytes (sentence={})", bytes->size(), index);
        co_return std::move(*bytes);
    }
    co_return platform::fail(auralith::toError(auralith::KokoroAneError::phonemeSequenceTooLong(0)));
}

Task<Result<Bytes>> KokoroEngine::synthesizeWithRechunking(std::string text, std::optional<std::string> voice,
                                                             Model model, KokoroPhonemes* phonemizer, int budget,
                                                             int depth, float speed) {
    if (co_await stopRequested()) co_return platform::fail(Error::cancelled());
    // The whole text is phonemized again at each level to measure its phoneme count.
    Result<std::string> phonemes = co_await phonemizer->phonemize(text);
    if (!phonemes) co_return platform::fail(phonemes.error());
    // The budget halves down to a floor of 80: 400 gives 200, then 100, then 80, and 80 stays at
    // 80.
    const int sub = budget >= 160 ? budget / 2 : 80;
    const std::vector<std::string> pieces = splitIntoWordGroups(text, sub);
    const bool canSplit = pieces.size() >= 2 && depth <= kDeepestSplit;
    const auto n = static_cast<std::int64_t>(platform::text::graphemeCount(*phonemes));
    // Synthesized directly when within the cap and the budget, or within the cap but unsplittable;
    // 120 phonemes against a budget of 100 split when there are at least two pieces.
    if (n <= kPhonemeCap && (n <= budget || !canSplit)) {
        Result<Bytes> wav = co_await model->synthesizeWav(*phonemes, voice, speed);
        if (wav) co_return wav;
        // Any error other than an over-cap error fails the sentence without splitting.
        if (!isOverCapError(wav.error())) co_return platform::fail(wav.error());
        if (!canSplit) {
            engineLog().error("kokoro: dropping a piece over the frame cap that can't be split (phonemes={}): \"{}\"",
                              n, platform::text::graphemePrefix(text, 48));
            // An empty result marks a dropped piece, which callers filter out by size.
            co_return Bytes{};
        }
    } else if (!canSplit) {
        engineLog().error("kokoro: dropping an over-cap piece that can't be split (phonemes={}): \"{}\"", n,
                          platform::text::graphemePrefix(text, 48));
        co_return Bytes{};
    }
    engineLog().info("kokoro: re-chunked into {} pieces (budget={}, depth={})", pieces.size(), sub, depth + 1);
    std::vector<Bytes> kept;
    for (const auto& piece : pieces) {
        Result<Bytes> part = co_await synthesizeWithRechunking(piece, voice, model, phonemizer, sub, depth + 1, speed);
        // One failed piece fails the whole sentence.
        if (!part) co_return platform::fail(part.error());
        // Dropped pieces are left out, so the joined WAV skips them.
        if (part->size() > kEmptyWavSize) kept.push_back(std::move(*part));
    }
    if (kept.empty()) co_return Bytes{};
    // A single surviving part is returned as it is, without concatenation.
    if (kept.size() == 1) co_return std::move(kept.front());
    co_return concatenateWavs(kept);
}

// ---- Start-up

Task<void> KokoroEngine::prewarm() {
    (void)platform::spawn(services_.main, prewarmBody(this, lifetime_.weak()));
    co_return;
}

Task<void> KokoroEngine::prewarmBody(KokoroEngine* self, std::weak_ptr<void> alive) {
    if (alive.expired()) co_return;
    (void)co_await self->ensureManager();
}

void KokoroEngine::stageVoicePacksFromAppBundle() { services_.voicePacks.stageOnce(log_); }

void KokoroEngine::prewarmVoicePacks(const Model& model) {
    std::set<std::string> voices;
    for (const auto& voice : KokoroVoiceCatalog::voices()) voices.emplace(voice.id);
    // Only the other catalog voices are preloaded, on the worker executor and detached.
    voices.erase(kDefaultVoice);
    if (voices.empty()) return;
    (void)platform::spawn(services_.workers, prewarmPacks(model, std::move(voices)));
}

Task<Result<Model>> KokoroEngine::ensureManager() { return ensureManagerBody(this, lifetime_.weak()); }

Task<Result<Model>> KokoroEngine::ensureManagerBody(KokoroEngine* self, std::weak_ptr<void> alive) {
    // Once a model exists, later calls return it without staging voice packs or changing the
    // status.
    if (self->manager_) co_return self->manager_;
    // Staging runs once per process; later calls return at once.
    self->stageVoicePacksFromAppBundle();
    self->initializationFailure_.reset();
    // Every caller without a model sets downloading, including those that join a start-up already
    // running.
    self->setInitializationStatus(InitializationStatus::downloading);
    if (alive.expired()) co_return platform::fail(Error::cancelled());
    // Only one start-up runs at a time; later callers wait on the same task.
    if (!self->initTask_) {
        self->log_.info(
            "kokoro: initializing KokoroAneManager (cold start; this can take a minute on first ever use as models "
            "download from HuggingFace)");
        auto outcome = std::make_shared<KokoroStartUpOutcome>();
        // Not tied to the engine: it ends even when the engine or its waiters go away.
        self->initTask_ = StartUp{platform::spawn(self->services_.workers,
                                                  runStartUp(&self->services_.models, self->services_.availability,
                                                             self->voiceIdentifier, outcome)),
                                  outcome, ++self->startUpIds_};
    }
    const StartUp startUp = *self->initTask_;
    std::vector<Task<Result<Model>>> racers;
    racers.push_back(awaitStartUp(startUp.task, startUp.outcome));
    racers.push_back(deadline(&self->services_.clock, kStartupDeadline));
    // Racer 0 is the start-up and racer 1 is the deadline; which is the index of the one that
    // finished first.
    auto [which, result] = co_await platform::firstOf(std::move(racers));
    if (alive.expired()) co_return platform::fail(Error::cancelled());
    // A waiter clears initTask_ only if it is still its own start-up, so a newer start-up begun
    // after a reset is left running.
    const bool current = self->initTask_ && self->initTask_->id == startUp.id;
    if (which == 1 && !result && KokoroEngineError::is(result.error(), KokoroEngineError::Case::downloadTimedOut)) {
        self->log_.error("kokoro: model download exceeded {} — cancelling and falling back", "600.0 seconds");
        // After the timeout the start-up is cancelled, so a later call starts a new one.
        startUp.task.cancel();
        if (current) self->initTask_.reset();
        self->initializationFailure_ = result.error();
        self->setInitializationStatus(InitializationStatus::failed);
        co_return result;
    }
    // A cancelled waiter leaves the status, the failure and initTask_ as they were.
    if (!result && result.error().isCancellation()) co_return result;
    if (!result) {
        // Models that cannot run here were reported by the start-up itself, once.
        if (!KokoroEngineError::is(result.error(), KokoroEngineError::Case::cannotRunHere))
            self->log_.error("kokoro: initialize failed: {}", result.error().description);
        // Clearing the task lets the next ensureManager start again, so an unreachable hub is
        // retried on a later launch.
        if (current) self->initTask_.reset();
        self->initializationFailure_ = result.error();
        self->setInitializationStatus(InitializationStatus::failed);
        co_return result;
    }
    self->log_.info("kokoro: manager initialized");
    self->initializationFailure_.reset();
    self->manager_ = *result;
    if (current) self->initTask_.reset();
    self->setInitializationStatus(InitializationStatus::ready);
    // Once ready, the remaining voice packs load in the background.
    self->prewarmVoicePacks(self->manager_);
    co_return self->manager_;
}

}  // namespace parlowen
