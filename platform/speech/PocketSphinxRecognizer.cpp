#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/speech/SpeechAudioRing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <err.h>
#include <malloc.h>
#include <pocketsphinx.h>

#include "platform/audio/PcmConverter.h"
#include "platform/log/Log.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr double kDecoderRate = 16000;
// Input frames taken from a request in one pass.
constexpr std::uint32_t kChunkFrames = 8192;
// Utterances up to this long get a final pass over their whole audio. The
// pass runs at about a third of real time on a slow machine, while the next
// words wait in the request: longer ones keep the streaming hypothesis.
constexpr double kMaxFinalPassSeconds = 8;
// The final pass normalises the utterance with its own cepstral mean; the
// streaming pass used the running estimate the decoder had when the
// utterance began. Where the two differ by less than this (the largest
// difference of one coefficient), both passes hear the same words (measured
// on speech from several voices, levels and channels), and the final pass is
// left out. A new microphone, speaker or level moves the mean further.
constexpr double kFinalPassMeanOffset = 12;

const Logger& speechLog() {
    static const Logger log("com.kelvatrum.Parlowen", "speech");
    return log;
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "en_US.UTF-8@euro" -> "en-us"
std::string localeTag(const std::string& locale) {
    std::string s = locale.substr(0, locale.find_first_of(".@"));
    std::replace(s.begin(), s.end(), '_', '-');
    return lowerAscii(s);
}

// "en-us" -> "en-US"
std::string displayIdentifier(const std::string& tag) {
    auto dash = tag.find('-');
    if (dash == std::string::npos) return tag;
    std::string region = tag.substr(dash + 1);
    for (char& c : region)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return tag.substr(0, dash) + "-" + region;
}

// The file in `dir` whose name is `preferred`, else the first (by name) that ends with `suffix`.
std::optional<fs::path> pickFile(const fs::path& dir, const std::string& preferred, const std::string& suffix,
                                 const std::string& avoid) {
    std::error_code ec;
    if (fs::is_regular_file(dir / preferred, ec)) return dir / preferred;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(suffix) && (avoid.empty() || name.find(avoid) == std::string::npos)) found.push_back(entry.path());
    }
    if (found.empty()) return std::nullopt;
    std::sort(found.begin(), found.end());
    return found.front();
}

// What loading each model gave, for the permission and later recognisers.
struct LoadRegistry {
    std::mutex mutex;
    std::map<std::string, bool> results;
    static LoadRegistry& shared() {
        static LoadRegistry r;
        return r;
    }
};

std::string modelKey(const PocketSphinxModel& m) {
    return m.acousticModel.string() + "|" + m.dictionary.string() + "|" + m.languageModel.string() + "|" +
           (m.grammar ? m.grammar->string() : "");
}

// The decoder's many blocks, once freed, would stay with the allocator:
// hand the free pages back to the system.
void returnFreedMemory() { ::malloc_trim(0); }

void silencePocketSphinxLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

ps_decoder_t* loadDecoder(const PocketSphinxModel& m) {
    silencePocketSphinxLog();
    if (!m.isInstalled()) return nullptr;
    std::string hmm = m.acousticModel.string(), dict = m.dictionary.string();
    std::string lm = m.grammar ? m.grammar->string() : m.languageModel.string();
    // No flat second search over each utterance at its end: on speech from
    // several voices, levels and channels it heard no more words than the
    // rescoring of the word lattice alone, and it was most of what a
    // dictation waited for after the speaker stopped.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(),
                                   m.grammar ? "-jsgf" : "-lm", lm.c_str(), "-fwdflat", "no", nullptr);
    if (!config) return nullptr;
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);
    std::lock_guard lock(LoadRegistry::shared().mutex);
    LoadRegistry::shared().results[modelKey(m)] = decoder != nullptr;
    return decoder;
}

}  // namespace

std::string PocketSphinxRecognizer::settledWords(const std::string& streamed, const std::string& reheard) {
    // The second pass finds words the streaming pass lost, and often hears a
    // word right that the streaming pass did not. Both passes, though, can
    // hear the end of one word as the next word again ("world world" for
    // "hello world", "second second" for "second sentence"), on audio the
    // other pass hears right; a word really said twice is heard twice by both.
    // So the second pass holds, unless it doubles words the streaming pass did not.
    const auto doubled = [](const std::string& text) {
        const auto words = platform::text::whiteSpaceSeparatedWords(text);
        std::size_t n = 0;
        for (std::size_t i = 1; i < words.size(); ++i) n += words[i] == words[i - 1];
        return n;
    };
    return doubled(reheard) > doubled(streamed) ? streamed : reheard;
}

// ------------------------------------------------------------------ model

std::optional<PocketSphinxModel> PocketSphinxModel::forLocale(const std::string& locale, const fs::path& root) {
    std::string tag = localeTag(locale);
    if (tag.empty()) return std::nullopt;
    std::vector<std::string> candidates;
    std::error_code ec;
    if (tag.find('-') != std::string::npos) {
        candidates.push_back(tag);
    } else {
        for (const auto& entry : fs::directory_iterator(root, ec)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with(tag + "-")) candidates.push_back(name);
        }
        std::sort(candidates.begin(), candidates.end());
    }
    for (const auto& candidate : candidates) {
        fs::path dir = root / candidate;
        if (!fs::is_directory(dir, ec)) continue;
        PocketSphinxModel m;
        m.localeIdentifier = displayIdentifier(candidate);
        m.acousticModel = dir / candidate;
        auto lm = pickFile(dir, candidate + ".lm.bin", ".lm.bin", "phone");
        auto dict = pickFile(dir, "cmudict-" + candidate + ".dict", ".dict", "");
        if (!lm || !dict) continue;
        m.languageModel = *lm;
        m.dictionary = *dict;
        if (m.isInstalled()) return m;
    }
    return std::nullopt;
}

std::string PocketSphinxModel::defaultLocaleIdentifier(const Environment& env) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string value = env.value(name);
        if (value.empty()) continue;
        std::string tag = localeTag(value);
        if (tag == "c" || tag == "posix" || tag.empty()) break;
        return displayIdentifier(tag);
    }
    return "en-US";
}

bool PocketSphinxModel::isInstalled() const {
    std::error_code ec;
    return fs::is_regular_file(acousticModel / "mdef", ec) && fs::is_regular_file(dictionary, ec) &&
           (grammar ? fs::is_regular_file(*grammar, ec) : fs::is_regular_file(languageModel, ec));
}

std::optional<bool> PocketSphinxModel::knownToLoad() const {
    std::lock_guard lock(LoadRegistry::shared().mutex);
    auto& results = LoadRegistry::shared().results;
    auto it = results.find(modelKey(*this));
    if (it == results.end()) return std::nullopt;
    return it->second;
}

bool PocketSphinxModel::loads() const {
    if (auto known = knownToLoad()) return *known;
    ps_decoder_t* decoder = loadDecoder(*this);
    if (!decoder) {
        std::lock_guard lock(LoadRegistry::shared().mutex);
        LoadRegistry::shared().results[modelKey(*this)] = false;
        return false;
    }
    ps_free(decoder);
    returnFreedMemory();
    return true;
}

// ------------------------------------------------------- requests, tasks

namespace {
using SphinxRequest = RingSpeechRequest;
using SphinxTask = QueuedSpeechTask;
}  // namespace

struct PocketSphinxRecognizer::Core : QueuedRecognizerCore {
    PocketSphinxModel model;
    Options options;

    // The request of a task that a pause ended: what it still holds, and
    // what arrives in it until its owner moves to a new request, is the
    // start of the next task's audio.
    std::shared_ptr<SphinxRequest> carried;

    // Where the decoder's idle time is measured; none keeps it.
    Executor* idleClock = nullptr;
    std::weak_ptr<Core> self;
    // Guarded by the mutex: tasks begun so far, and whether the decoder has
    // been idle long enough to go.
    std::uint64_t tasksBegun = 0;
    bool releaseDue = false;

    // The worker's own state.
    ps_decoder_t* decoder = nullptr;
    bool loadTried = false;
    std::atomic<bool> holdsDecoder{false};
    TimerHandle releaseTimer;

    void run();
    void releaseDecoder();
    // As a task ends: the decoder goes once the idle time passes with no task begun.
    void armRelease();
    void releaseIfIdleSince(std::uint64_t begun);
    void recognise(const std::shared_ptr<SphinxTask>& task);
};

void PocketSphinxRecognizer::Core::run() {
    while (true) {
        std::shared_ptr<SphinxTask> task;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stopping || !tasks.empty() || releaseDue; });
            if (stopping) break;
            releaseDue = false;
            if (!tasks.empty()) {
                task = tasks.front();
                ++tasksBegun;
            }
        }
        if (!task) {
            speechLog().info("speech model for {} let go after {:g} s without a task", model.localeIdentifier,
                             options.releaseModelAfterIdle.value_or(0));
            releaseDecoder();
            continue;
        }
        recognise(task);
        {
            std::lock_guard lock(mutex);
            if (!tasks.empty() && tasks.front() == task) tasks.pop_front();
        }
    }
    releaseTimer.cancel();
    {
        std::lock_guard lock(mutex);
        carried.reset();  // it refers back to the core
    }
    cancelQueuedTasks();
    releaseDecoder();
}

// The next task loads it again (its running normalisation starts afresh).
void PocketSphinxRecognizer::Core::releaseDecoder() {
    if (!decoder) return;
    ps_free(decoder);
    decoder = nullptr;
    loadTried = false;
    returnFreedMemory();
    holdsDecoder = false;  // once its memory is back with the system
}

void PocketSphinxRecognizer::Core::armRelease() {
    releaseTimer.cancel();
    if (!decoder || !idleClock || !options.releaseModelAfterIdle) return;
    std::uint64_t begun = 0;
    {
        std::lock_guard lock(mutex);
        begun = tasksBegun;
    }
    releaseTimer = idleClock->postAfter(seconds(*options.releaseModelAfterIdle), [weak = self, begun] {
        if (auto core = weak.lock()) core->releaseIfIdleSince(begun);
    });
}

void PocketSphinxRecognizer::Core::releaseIfIdleSince(std::uint64_t begun) {
    {
        std::lock_guard lock(mutex);
        // A task begun or waiting since keeps it (the one that armed this
        // has ended, though it may still be on its way out of the queue).
        const bool waiting = std::any_of(tasks.begin(), tasks.end(), [](const auto& t) {
            return t->state() != SpeechTaskState::completed;
        });
        if (tasksBegun != begun || waiting || stopping) return;
        releaseDue = true;
    }
    wake.notify_all();
}

// Runs one task from its first audio to its end.
void PocketSphinxRecognizer::Core::recognise(const std::shared_ptr<SphinxTask>& task) {
    SphinxRequest& request = *task->request;
    auto finishWith = [&](std::optional<SpeechRecognitionResult> result, std::optional<Error> error) {
        // Before the handler hears the end: whoever it tells may count on the idle time running.
        armRelease();
        task->state_ = SpeechTaskState::completed;
        if (task->handler) task->handler(result, error);
    };

    if (!loadTried) {
        loadTried = true;
        decoder = loadDecoder(model);
        // What loading the model used and freed would otherwise stay with
        // the allocator for as long as the decoder is kept.
        returnFreedMemory();
        holdsDecoder = decoder != nullptr;
        if (decoder) speechLog().info("speech model for {} loaded", model.localeIdentifier);
        else speechLog().error("speech model for {} could not be loaded", model.localeIdentifier);
    }
    if (!decoder) {
        finishWith(std::nullopt, speechRecognizerError(SpeechRecognizerErrorCode::modelUnavailable,
                                                       "the speech model could not be loaded"));
        return;
    }

    std::vector<float> samples(kChunkFrames);
    std::vector<std::int16_t> pcm16;
    // The task's audio at 16 kHz, for the final pass over the whole utterance.
    std::vector<std::int16_t> utterance;
    const std::size_t utteranceLimit = static_cast<std::size_t>(kMaxFinalPassSeconds * kDecoderRate);
    SpeechChunkResampler converter(kDecoderRate, kChunkFrames);
    bool started = false;
    bool heardSpeech = false;
    std::uint64_t silentFrames = 0;
    // The decoder's current utterance has heard speech.
    bool utteranceHeardSpeech = false;
    const std::uint64_t endpointFrames = static_cast<std::uint64_t>(options.endpointSilence * kDecoderRate);
    std::string lastHypothesis;
    std::uint64_t reportedDrops = 0;
    bool utteranceComplete = true;
    // The text of utterances this task has already ended.
    std::string earlierText;
    // The decoder's running cepstral mean when the utterance began, and how
    // many frames that estimate weighed.
    cmn_t* const normalisation = ps_get_feat(decoder)->cmn_struct;
    std::vector<mfcc_t> meanBefore(normalisation ? static_cast<std::size_t>(normalisation->veclen) : 0);
    std::int32_t framesBefore = 0;
    // The decoder folds an utterance into its running mean only when the
    // utterance's last block still yields frames; where the voice detector
    // removed them (a matter of where the audio ends) it keeps the old mean.
    // The offset then reads nothing, the second pass is left out where it
    // was needed most, and the next utterances are normalised with a mean
    // that does not fit the voice. Folding it in here does it every time
    // (where the decoder did, again: that changes nothing).
    auto endUtterance = [&] {
        ps_end_utt(decoder);
        if (normalisation) cmn_live_update(normalisation);
    };
    auto startUtterance = [&] {
        if (normalisation) {
            cmn_live_get(normalisation, meanBefore.data());
            framesBefore = normalisation->nframe;
        }
        ps_start_utt(decoder);
    };
    // How far the utterance's own mean lies from the one the streaming pass
    // used, once the utterance has ended (the decoder has then folded it into
    // its running estimate, weighed by frames).
    auto meanOffset = [&] {
        if (!normalisation) return std::numeric_limits<double>::infinity();
        std::vector<mfcc_t> after(meanBefore.size());
        cmn_live_get(normalisation, after.data());
        const double frames = ps_get_n_frames(decoder);
        if (frames <= 0) return 0.0;
        double largest = 0;
        for (std::size_t i = 0; i < after.size(); ++i)
            largest = std::max(largest, std::abs(static_cast<double>(after[i] - meanBefore[i])));
        return largest * (framesBefore + frames) / frames;
    };
    auto joined = [](const std::string& a, const std::string& b) {
        return a.empty() ? b : b.empty() ? a : a + " " + b;
    };

    auto hypothesis = [&]() -> std::string {
        const char* hyp = ps_get_hyp(decoder, nullptr);
        return hyp ? hyp : "";
    };
    auto decode = [&](const PcmBuffer& converted) {
        std::uint32_t n = converted.frameLength();
        if (n == 0) return;
        pcm16.resize(n);
        const float* f = converted.floatChannel(0);
        for (std::uint32_t i = 0; i < n; ++i)
            pcm16[i] = static_cast<std::int16_t>(std::clamp(f[i], -1.0f, 1.0f) * 32767.0f);
        ps_process_raw(decoder, pcm16.data(), n, FALSE, FALSE);
        if (utteranceComplete && utterance.size() + n <= utteranceLimit) {
            utterance.insert(utterance.end(), pcm16.begin(), pcm16.end());
        } else {
            utterance.clear();
            utteranceComplete = false;
        }
        if (ps_get_in_speech(decoder)) {
            heardSpeech = utteranceHeardSpeech = true;
            silentFrames = 0;
        } else if (heardSpeech) {
            silentFrames += n;
        }
    };

    // Ends the decoder's utterance and gives its words. The streaming pass
    // normalises the audio with a running estimate that trails the speaker,
    // and its hypothesis mid-utterance is only the best path ending in the
    // latest frame (none while no word ends there). Ending the utterance
    // settles the words over all of it; where the estimate was off (the
    // first words into a new decoder, a new microphone or level), a pass
    // over the whole utterance with its own statistics gets them right far
    // more often.
    auto closeUtterance = [&]() -> std::string {
        endUtterance();
        const double offset = meanOffset();
        std::string text = hypothesis();
        if (utteranceComplete && !utterance.empty() && offset >= kFinalPassMeanOffset) {
            speechLog().debug("a second pass over the utterance: its mean was off by {:.1f}", offset);
            ps_start_utt(decoder);
            ps_process_raw(decoder, utterance.data(), utterance.size(), FALSE, TRUE);
            ps_end_utt(decoder);
            const std::string reheard = hypothesis();
            if (reheard != text)
                speechLog().debug("the second pass heard \"{}\" where the streaming pass heard \"{}\"",
                                  priv(reheard), priv(text));
            text = PocketSphinxRecognizer::settledWords(text, reheard);
        } else if (utteranceComplete && !utterance.empty()) {
            speechLog().debug("no second pass over the utterance: its mean was off by {:.1f}", offset);
        }
        started = utteranceHeardSpeech = false;
        utterance.clear();
        utteranceComplete = true;
        return text;
    };

    task->state_ = SpeechTaskState::running;
    while (true) {
        std::uint32_t taken = 0;
        double rate = 0;
        bool ended = false;
        bool cancelled = false;
        std::uint64_t dropped = 0;
        {
            std::unique_lock lock(mutex);
            // What an earlier task's request still holds comes first: it was
            // spoken before anything in this one.
            auto carriedSize = [&] { return carried && carried.get() != &request ? carried->ring.size() : 0; };
            wake.wait(lock, [&] {
                return stopping || task->cancelRequested || request.ring.size() > 0 || carriedSize() > 0 ||
                       request.ended;
            });
            cancelled = task->cancelRequested || stopping;
            SphinxRequest& source = carriedSize() > 0 ? *carried : request;
            taken = static_cast<std::uint32_t>(source.ring.read(samples.data(), kChunkFrames));
            rate = source.ring.rate();
            ended = request.ended && request.ring.size() == 0 && carriedSize() == 0;
            dropped = request.ring.dropped() + (carried && carried.get() != &request ? carried->ring.dropped() : 0);
        }
        if (cancelled) {
            if (started) endUtterance();
            {
                std::lock_guard lock(mutex);
                carried.reset();
            }
            finishWith(std::nullopt, Error::cancelled());
            return;
        }
        if (dropped > reportedDrops) {
            speechLog().error("recogniser fell behind: {} frames of audio dropped", dropped - reportedDrops);
            reportedDrops = dropped;
        }
        if (ended) task->state_ = SpeechTaskState::finishing;

        if (taken > 0) {
            if (auto made = converter.prepare(rate); !made) {
                if (started) endUtterance();
                finishWith(std::nullopt, speechRecognizerError(SpeechRecognizerErrorCode::unsupportedAudio,
                                                               made.error().description));
                return;
            }
            if (!started) {
                startUtterance();
                started = true;
            }
            if (auto converted = converter.convert(samples.data(), taken); converted)
                decode(converter.output());
            else
                speechLog().error("audio not converted: {}", converted.error().description);
            // The speaker paused (the decoder's voice detection already
            // waited a moment): the words so far are settled, and what
            // follows starts a new utterance in the same task.
            if (started && utteranceHeardSpeech && !ps_get_in_speech(decoder))
                earlierText = joined(earlierText, closeUtterance());
            std::string hyp = started ? joined(earlierText, hypothesis()) : earlierText;
            if (hyp != lastHypothesis) {
                lastHypothesis = hyp;
                if (request.options.shouldReportPartialResults && task->handler)
                    task->handler(SpeechRecognitionResult{hyp, false}, std::nullopt);
            }
        }

        bool paused = endpointFrames > 0 && heardSpeech && silentFrames >= endpointFrames;
        if (ended || paused) {
            std::string text;
            if (started) {
                if (converter.flush()) decode(converter.output());
                text = closeUtterance();
            }
            text = joined(earlierText, text);
            {
                std::lock_guard lock(mutex);
                // The audio ended while this pause was being decoded, and
                // more was spoken before that: it belongs to this task.
                if (!ended && request.ended && request.ring.size() > 0) {
                    earlierText = text;
                    converter.reset();  // flushed: the next audio gets a fresh one
                    heardSpeech = false;
                    silentFrames = 0;
                    continue;
                }
                // After a pause the owner starts another task: what this
                // request holds, and what still arrives in it, goes there.
                carried = ended ? nullptr : task->request;
            }
            finishWith(SpeechRecognitionResult{text, true}, std::nullopt);
            return;
        }
    }
}

// -------------------------------------------------------------- recogniser

PocketSphinxRecognizer::PocketSphinxRecognizer(PocketSphinxModel model) : PocketSphinxRecognizer(std::move(model), Options{}) {}

PocketSphinxRecognizer::PocketSphinxRecognizer(PocketSphinxModel model, Options options)
    : PocketSphinxRecognizer(std::move(model), options, nullptr) {}

PocketSphinxRecognizer::PocketSphinxRecognizer(PocketSphinxModel model, Options options, Executor& idleClock)
    : PocketSphinxRecognizer(std::move(model), options, &idleClock) {}

PocketSphinxRecognizer::PocketSphinxRecognizer(PocketSphinxModel model, Options options, Executor* idleClock)
    : core_(std::make_shared<Core>()) {
    core_->model = std::move(model);
    core_->options = options;
    core_->idleClock = idleClock;
    core_->self = core_;
    QueuedRecognizerCore::startThread(core_);
}

PocketSphinxRecognizer::~PocketSphinxRecognizer() { core_->stopThread(); }

std::unique_ptr<PocketSphinxRecognizer> PocketSphinxRecognizer::forLocale(const std::string& locale,
                                                                          const fs::path& root) {
    auto model = PocketSphinxModel::forLocale(locale, root);
    if (!model) return nullptr;
    return std::make_unique<PocketSphinxRecognizer>(std::move(*model));
}

bool PocketSphinxRecognizer::holdsModel() const { return core_->holdsDecoder.load(); }

std::string PocketSphinxRecognizer::localeIdentifier() const { return core_->model.localeIdentifier; }

std::shared_ptr<SpeechAudioRequest> PocketSphinxRecognizer::makeRequest(SpeechRequestOptions options) {
    const double seconds = core_->options.requestBufferSeconds + std::max(0.0, options.handedOverSeconds);
    return std::make_shared<SphinxRequest>(core_, std::move(options), seconds, kChunkFrames);
}

std::shared_ptr<SpeechRecognitionTask> PocketSphinxRecognizer::recognitionTask(
    std::shared_ptr<SpeechAudioRequest> request, SpeechResultHandler handler) {
    return QueuedRecognizerCore::enqueue(core_, std::move(request), std::move(handler));
}

}  // namespace platform
