#include "platform/speech/PocketSphinxRecognizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <espeak-ng/speak_lib.h>

#include "platform/audio/AllocationProbe.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/speech/SpeechPermissionSource.h"
#include "platform/testsupport/TempHome.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Speech from espeak-ng: 16-bit mono samples at its own rate (22050 Hz).
struct Speech {
    std::vector<std::int16_t> samples;
    int rate = 0;
};

int collectSamples(short* wav, int count, espeak_EVENT* events) {
    if (wav && count > 0) {
        auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
        out->insert(out->end(), wav, wav + count);
    }
    return 0;
}

Speech speak(const std::string& text, int wordsPerMinute = 175, const char* voice = "en-us") {
    static int rate = [] {
        int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        espeak_SetSynthCallback(collectSamples);
        return r;
    }();
    Speech speech;
    speech.rate = rate;
    espeak_SetVoiceByName(voice);
    espeak_SetParameter(espeakRATE, wordsPerMinute, 0);
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &speech.samples);
    espeak_Synchronize();
    return speech;
}

// Feeds samples as the microphone would: float buffers of 1024 frames, the
// same in every channel (faster than real time; a request holds seconds of audio).
void feedSamples(SpeechAudioRequest& request, const std::vector<std::int16_t>& samples, double rate,
                 std::uint32_t channels) {
    PcmBuffer buffer(PcmFormat::float32(rate, channels), 1024);
    for (std::size_t at = 0; at < samples.size(); at += 1024) {
        auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1024, samples.size() - at));
        for (std::uint32_t i = 0; i < n; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) buffer.setSample(c, i, samples[at + i] / 32768.0f);
        buffer.setFrameLength(n);
        request.append(buffer);
    }
}

// Speech in stereo, after a short silence, as when someone starts talking.
void feed(SpeechAudioRequest& request, const Speech& speech, double silenceAfter = 0.4) {
    std::vector<std::int16_t> all(static_cast<std::size_t>(0.3 * speech.rate), 0);
    all.insert(all.end(), speech.samples.begin(), speech.samples.end());
    all.resize(all.size() + static_cast<std::size_t>(silenceAfter * speech.rate), 0);
    feedSamples(request, all, speech.rate, 2);
}

// Everything a task's handler saw.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> partials;
    std::optional<std::string> final;
    std::optional<Error> error;

    SpeechResultHandler handler() {
        return [this](const std::optional<SpeechRecognitionResult>& r, const std::optional<Error>& e) {
            std::lock_guard lock(mutex);
            if (r && r->isFinal) final = r->bestTranscription;
            else if (r) partials.push_back(r->bestTranscription);
            if (e) error = e;
            changed.notify_all();
        };
    }
    // Generous: the general model decodes slowly on a busy machine, and the wait ends with the result.
    bool waitForEnd(std::chrono::seconds timeout = 120s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return final || error; });
    }
};

// One whole task on the words, spoken then ended: the text it settled on,
// or nothing when it failed or did not end.
std::optional<std::string> hear(PocketSphinxRecognizer& recognizer, const std::string& words) {
    Collector seen;
    auto request = recognizer.makeRequest({});
    recognizer.recognitionTask(request, seen.handler());
    feed(*request, speak(words));
    request->endAudio();
    if (!seen.waitForEnd()) return std::nullopt;
    std::lock_guard lock(seen.mutex);
    return seen.final;
}

std::optional<PocketSphinxModel> englishModel() { return PocketSphinxModel::forLocale("en_US.UTF-8"); }

PocketSphinxModel withGrammar(const fs::path& dir) {
    auto model = *englishModel();
    model.grammar = dir / "words.gram";
    std::ofstream(*model.grammar) << "#JSGF V1.0;\ngrammar words;\n"
                                     "public <utterance> = <word>+;\n"
                                     "<word> = hello | world | second | sentence | open | door | good | morning;\n";
    return model;
}

TEST(PocketSphinxModel, FindsTheInstalledModelByLocale) {
    auto model = englishModel();
    ASSERT_TRUE(model) << "pocketsphinx-en-us is not installed";
    EXPECT_EQ(model->localeIdentifier, "en-US");
    EXPECT_EQ(model->acousticModel, fs::path("/usr/share/pocketsphinx/model/en-us/en-us"));
    EXPECT_EQ(model->languageModel.filename(), "en-us.lm.bin");
    EXPECT_EQ(model->dictionary.filename(), "cmudict-en-us.dict");
    EXPECT_TRUE(model->isInstalled());
    EXPECT_TRUE(PocketSphinxModel::forLocale("en-US"));
    EXPECT_EQ(PocketSphinxModel::forLocale("en")->localeIdentifier, "en-US");
    EXPECT_FALSE(PocketSphinxModel::forLocale("de_DE.UTF-8"));
    EXPECT_FALSE(PocketSphinxModel::forLocale(""));
    testsupport::TempDir empty;
    EXPECT_FALSE(PocketSphinxModel::forLocale("en-US", empty.path()));

    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{}, "en-US"},
        {{{"LANG", "C.UTF-8"}}, "en-US"},
        {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_CA"}}, "fr-CA"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "en_GB.UTF-8@euro"}}, "en-GB"},
    };
    for (const auto& [vars, expected] : cases)
        EXPECT_EQ(PocketSphinxModel::defaultLocaleIdentifier(Environment(vars)), expected);
}

TEST(PocketSphinxRecognizer, DecodesSpeechWithAGrammarToTheExactWords) {
    testsupport::TempDir dir;
    PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 0});
    Collector seen;
    auto request = recognizer.makeRequest({.taskHint = SpeechTaskHint::dictation});
    auto task = recognizer.recognitionTask(request, seen.handler());
    feed(*request, speak("hello world. second sentence."));
    request->endAudio();
    ASSERT_TRUE(seen.waitForEnd());
    ASSERT_FALSE(seen.error) << seen.error->description;
    EXPECT_EQ(seen.final, "hello world second sentence") << ::testing::PrintToString(seen.partials);
    EXPECT_FALSE(seen.partials.empty()) << "partial results while the audio arrived";
    EXPECT_EQ(task->state(), SpeechTaskState::completed);
}

TEST(PocketSphinxRecognizer, EndsATaskByItselfAfterAPauseAndTheNextTaskGoesOn) {
    testsupport::TempDir dir;
    PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 1.0});
    Collector first;
    auto request = recognizer.makeRequest({});
    auto task = recognizer.recognitionTask(request, first.handler());
    feed(*request, speak("hello world"), 2.0);
    ASSERT_TRUE(first.waitForEnd());
    EXPECT_EQ(first.final, "hello world");

    EXPECT_EQ(hear(recognizer, "second sentence"), "second sentence");
}

// Fault mended: the decoder went at once after the start-up's warm-up (a
// task cancelled before any audio) and 30 s after each dictation, so the
// first dictation after a start and every one after a pause waited for it to
// load again, and then for a second pass over its words that a fresh
// decoder asks for. It now stays through the pauses of ordinary use, timed
// on the recogniser's clock, and goes only after half an hour without a
// task; the next task loads it again and hears its words.
TEST(PocketSphinxRecognizer, KeepsTheWarmUpsModelThroughPausesAndLetsItGoAfterHalfAnHourIdle) {
    testsupport::TempDir dir;
    ScopedLogCapture logs;
    ManualExecutor clock;
    const auto loads = [&] {
        const auto messages = logs->messages();
        return std::ranges::count_if(messages, [](const std::string& m) { return m.ends_with("loaded"); });
    };
    PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 0}, clock);
    EXPECT_FALSE(recognizer.holdsModel()) << "loaded before any task";
    Collector warmUp;
    recognizer.recognitionTask(recognizer.makeRequest({}), warmUp.handler())->cancel();
    ASSERT_TRUE(warmUp.waitForEnd());
    EXPECT_TRUE(recognizer.holdsModel()) << "let go after the warm-up";

    for (const auto pause : {60s, 5s, 60s, 300s, 1799s}) {
        SCOPED_TRACE(::testing::Message() << pause.count() << " s after the last task");
        clock.advance(pause);
        EXPECT_TRUE(recognizer.holdsModel());
        EXPECT_EQ(hear(recognizer, "hello world"), "hello world");
    }
    EXPECT_EQ(loads(), 1) << "loaded again within half an hour: " << ::testing::PrintToString(logs->messages());

    clock.advance(30min);
    const auto until = std::chrono::steady_clock::now() + 60s;  // the recogniser's thread lets it go
    while (recognizer.holdsModel() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(recognizer.holdsModel()) << "kept after half an hour without a task";
    EXPECT_EQ(hear(recognizer, "open door"), "open door");
    EXPECT_TRUE(recognizer.holdsModel());
    EXPECT_EQ(loads(), 2);

    // A task under way when the time is up keeps it.
    Collector under;
    auto request = recognizer.makeRequest({});
    recognizer.recognitionTask(request, under.handler());
    feed(*request, speak("good morning"));
    clock.advance(31min);
    request->endAudio();
    ASSERT_TRUE(under.waitForEnd());
    EXPECT_TRUE(recognizer.holdsModel());
}

// Fault mended: a dictation stopped before the recogniser took any of its
// audio let the decoder go at once, as a warm-up does, and the next
// dictation waited seconds for it to load again.
TEST(PocketSphinxRecognizer, KeepsTheModelAfterADictationThatEndedBeforeAnyAudio) {
    testsupport::TempDir dir;
    ScopedLogCapture logs;
    PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 0});
    Collector stopped;
    auto request = recognizer.makeRequest({});
    recognizer.recognitionTask(request, stopped.handler());
    request->endAudio();
    ASSERT_TRUE(stopped.waitForEnd());
    EXPECT_FALSE(stopped.error);
    EXPECT_TRUE(recognizer.holdsModel());

    EXPECT_EQ(hear(recognizer, "open door"), "open door");
    const auto messages = logs->messages();
    EXPECT_EQ(std::ranges::count_if(messages, [](const std::string& m) { return m.contains("speech model for"); }), 1)
        << "loaded again for the next dictation: " << ::testing::PrintToString(messages);
}

// Fault mended: a request held 4 s of audio for the recogniser, which is
// busy before it takes it (loading its decoder, settling the words before)
// for longer on a busy machine: what the speaker said meanwhile was dropped.
TEST(PocketSphinxRecognizer, WordsSaidWhileTheRecogniserIsBusyWaitForIt) {
    testsupport::TempDir dir;
    PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 0});
    Collector seen;
    auto request = recognizer.makeRequest({});
    feed(*request, speak("hello world"), 4.0);
    feed(*request, speak("second sentence"), 4.0);  // ten seconds in all, before the task takes them
    recognizer.recognitionTask(request, seen.handler());
    request->endAudio();
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_EQ(seen.final, "hello world second sentence");
}

// Two utterances with a pause longer than the endpoint silence, arriving
// faster than they are decoded (as while a final pass runs): no word of
// either is lost, whether the owner starts a new task after the pause (the
// second task gets the audio the first one left) or ends the audio before
// the pause was decoded (the one task keeps both).
TEST(PocketSphinxRecognizer, TwoUtterancesWithAPauseKeepEveryWord) {
    testsupport::TempDir dir;
    const Speech first = speak("hello world"), second = speak("second sentence");
    {
        PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 1.0});
        Collector one, two;
        auto request = recognizer.makeRequest({});
        recognizer.recognitionTask(request, one.handler());
        feed(*request, first, 1.6);
        feed(*request, second, 0.4);
        ASSERT_TRUE(one.waitForEnd());
        EXPECT_EQ(one.final, "hello world");
        // The owner moves on to a new request and task after the pause.
        auto next = recognizer.makeRequest({});
        recognizer.recognitionTask(next, two.handler());
        feed(*next, speak("open door"));
        next->endAudio();
        ASSERT_TRUE(two.waitForEnd());
        EXPECT_EQ(two.final, "second sentence open door");
    }
    {
        PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 1.0});
        Collector seen;
        auto request = recognizer.makeRequest({});
        recognizer.recognitionTask(request, seen.handler());
        feed(*request, first, 1.6);
        feed(*request, second, 0.4);
        request->endAudio();
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.final, "hello world second sentence");
    }
}

TEST(PocketSphinxRecognizer, TheGeneralModelHearsSomething) {
    auto model = englishModel();
    ASSERT_TRUE(model);
    PocketSphinxRecognizer recognizer(*model);
    Collector seen;
    auto request = recognizer.makeRequest({});
    recognizer.recognitionTask(request, seen.handler());
    feed(*request, speak("hello world"));
    request->endAudio();
    ASSERT_TRUE(seen.waitForEnd());
    ASSERT_FALSE(seen.error) << seen.error->description;
    EXPECT_THAT(*seen.final, ::testing::Not(::testing::IsEmpty()));
}

TEST(PocketSphinxRecognizer, CancelEndsTheTaskWithACancellationAndAppendAllocatesNothing) {
    testsupport::TempDir dir;
    PocketSphinxRecognizer recognizer(withGrammar(dir.path()));
    Collector seen;
    auto request = recognizer.makeRequest({});
    auto task = recognizer.recognitionTask(request, seen.handler());
    PcmBuffer buffer(PcmFormat::int16(48000, 2), 1024);
    buffer.setFrameLength(1024);
    {
        AllocationProbe probe;
        for (int i = 0; i < 20; ++i) request->append(buffer);
        EXPECT_EQ(probe.count(), 0u);
    }
    task->cancel();
    ASSERT_TRUE(seen.waitForEnd());
    ASSERT_TRUE(seen.error);
    EXPECT_TRUE(seen.error->isCancellation());
    EXPECT_FALSE(seen.final);
    EXPECT_EQ(task->state(), SpeechTaskState::completed);
}

// Each character typed into the Notepad restarts its recognition run, so
// runs are cancelled in quick succession on the one decoder. Spoken next, a
// phrase followed by a pause is then reported whole while the audio goes on,
// however fast it is spoken: the decoder's streaming hypothesis alone is the
// best path ending in the latest frame and drops or loses the last word here.
TEST(PocketSphinxRecognizer, APauseSettlesAPhraseWholeAfterCancelledRuns) {
    testsupport::TempDir dir;
    PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 0});
    {
        Collector seen;
        auto request = recognizer.makeRequest({.shouldReportPartialResults = true});
        auto task = recognizer.recognitionTask(request, seen.handler());
        feed(*request, speak("hello world"), 1.0);
        std::unique_lock lock(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(lock, 120s, [&] {
            return !seen.partials.empty() && seen.partials.back() == "hello world";
        }));
        lock.unlock();
        task->cancel();
        ASSERT_TRUE(seen.waitForEnd());
    }
    PcmBuffer quiet(PcmFormat::float32(22050, 2), 1024);
    quiet.setFrameLength(1024);
    for (int i = 0; i < 6; ++i) {
        Collector seen;
        auto request = recognizer.makeRequest({.shouldReportPartialResults = true});
        auto task = recognizer.recognitionTask(request, seen.handler());
        request->append(quiet);
        task->cancel();
        ASSERT_TRUE(seen.waitForEnd());
    }
    for (int wordsPerMinute : {130, 175, 220}) {
        SCOPED_TRACE(::testing::Message() << wordsPerMinute << " words a minute");
        Collector seen;
        auto request = recognizer.makeRequest({.shouldReportPartialResults = true});
        recognizer.recognitionTask(request, seen.handler());
        feed(*request, speak("second sentence", wordsPerMinute), 1.5);
        request->endAudio();  // after the pause: the partials are what was shown while recording
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.partials.empty() ? "" : seen.partials.back(), "second sentence")
            << ::testing::PrintToString(seen.partials);
        EXPECT_EQ(seen.final, "second sentence");
    }
}

// The pass over a whole utterance that normalises it with its own mean is
// needed only while the decoder's running estimate does not fit the voice:
// for the first words into a new decoder, and when another speaker (or
// microphone, or level) follows, but not for the same voice again, whose
// words the streaming pass has heard just as well.
TEST(PocketSphinxRecognizer, ASecondPassRunsOnlyWhileTheNormalisationDoesNotFitTheVoice) {
    testsupport::TempDir dir;
    ScopedLogCapture log;
    PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 0});
    const Speech first = speak("hello world"), other = speak("hello world", 175, "en-us+f4");
    struct Utterance {
        const char* what;
        const Speech& speech;
        bool secondPass;
    };
    const Utterance utterances[] = {{"first", first, true}, {"same voice", first, false}, {"other voice", other, true}};
    for (const auto& u : utterances) {
        SCOPED_TRACE(u.what);
        log->clear();
        Collector seen;
        auto request = recognizer.makeRequest({});
        recognizer.recognitionTask(request, seen.handler());
        feed(*request, u.speech);
        request->endAudio();
        ASSERT_TRUE(seen.waitForEnd());
        if (&u.speech == &first) {
            EXPECT_EQ(seen.final, "hello world");
        }
        const auto said = [&](std::string_view start) {
            const auto messages = log->messages();
            return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(start); });
        };
        EXPECT_EQ(said("a second pass over the utterance"), u.secondPass) << ::testing::PrintToString(log->messages());
        EXPECT_EQ(said("no second pass over the utterance"), !u.secondPass) << ::testing::PrintToString(log->messages());
    }
}

// Fault mended: the decoder folded an utterance into its running mean only
// when the last block of its audio still gave frames, so where the audio
// ended decided whether the mean moved. Where it did not, the first words
// into a new decoder got no second pass and lost "sentence" (and the next
// utterances were normalised for a voice never heard). Whatever the silence
// after the words, now they are heard whole.
TEST(PocketSphinxRecognizer, TheFirstWordsGetTheirSecondPassWhereverTheAudioEnds) {
    testsupport::TempDir dir;
    ScopedLogCapture log;
    const Speech speech = speak("hello world. second sentence.");
    for (int silenceMs = 340; silenceMs <= 520; silenceMs += 20) {
        SCOPED_TRACE(::testing::Message() << silenceMs << " ms of silence after the words");
        log->clear();
        PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 0});
        Collector seen;
        auto request = recognizer.makeRequest({});
        recognizer.recognitionTask(request, seen.handler());
        feed(*request, speech, silenceMs / 1000.0);
        request->endAudio();
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.final, "hello world second sentence");
        EXPECT_TRUE(log->contains("a second pass over the utterance", LogLevel::debug))
            << ::testing::PrintToString(log->messages());
    }
}

// Fault mended: on some audio the second pass heard "hello" as the word after
// it and the final text was "world world", where the streaming pass had
// heard "hello world". This is "hello world" as the desktop test's capture
// delivered it (through the sound server at 44.1 kHz stereo, then to 16 kHz
// mono 16-bit), silence before and after; its second pass hears "world world".
TEST(PocketSphinxRecognizer, ASecondPassThatDoublesAWordDoesNotOverruleTheStreamingPass) {
    std::ifstream in(fs::path(PARLOWEN_SPEECH_TESTDATA) / "hello-world-captured-16k.raw", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 32000u);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);

    testsupport::TempDir dir;
    ScopedLogCapture log;
    PocketSphinxRecognizer recognizer(withGrammar(dir.path()), {.endpointSilence = 0});
    Collector seen;
    auto request = recognizer.makeRequest({});
    recognizer.recognitionTask(request, seen.handler());
    feedSamples(*request, samples, 16000, 1);
    request->endAudio();
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_EQ(seen.final, "hello world");
    EXPECT_TRUE(log->contains("a second pass over the utterance", LogLevel::debug))
        << ::testing::PrintToString(log->messages());
}

// Either pass may hear one word as the next one again; the other then hears
// it right. A word said twice is heard twice by both.
TEST(PocketSphinxRecognizer, SettledWordsTakeTheSecondPassUnlessItDoublesAWord) {
    struct Case {
        const char* streamed;
        const char* reheard;
        const char* settled;
    };
    const Case cases[] = {
        {"hello world", "hello world", "hello world"},
        {"hello world", "world world", "hello world"},
        {"hello world", "hello world world", "hello world"},
        {"second second", "second sentence", "second sentence"},
        {"hello world second", "hello world second sentence", "hello world second sentence"},
        {"hello word", "hello world", "hello world"},
        {"very very good", "very very good", "very very good"},
        {"very good", "very very good", "very good"},
        {"very very good", "very good", "very good"},
        {"", "hello world", "hello world"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PocketSphinxRecognizer::settledWords(c.streamed, c.reheard), c.settled)
            << '"' << c.streamed << "\" and \"" << c.reheard << '"';
}

// The owner of the recogniser may go while a task ends, so that a result
// handler drops its last reference on the recogniser's own thread.
TEST(PocketSphinxRecognizer, EndsWhenAHandlerOnItsThreadDropsTheLastReference) {
    testsupport::TempDir dir;
    auto owner = std::make_shared<PocketSphinxRecognizer>(withGrammar(dir.path()));
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    auto request = owner->makeRequest({});
    auto task = owner->recognitionTask(
        request, [&](const std::optional<SpeechRecognitionResult>&, const std::optional<Error>& error) {
            if (!error) return;
            owner.reset();  // the last reference, on the recogniser's thread
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        });
    task->cancel();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return released; }));
    EXPECT_EQ(task->state(), SpeechTaskState::completed);
}

TEST(PocketSphinxRecognizer, AModelThatDoesNotLoadFailsTheTaskAndTheSpeechPermission) {
    testsupport::TempDir dir;
    auto broken = *englishModel();
    broken.languageModel = dir / "broken.lm.bin";
    std::ofstream(broken.languageModel) << "not a language model";
    ASSERT_TRUE(broken.isInstalled());

    ManualExecutor main;
    SpeechPermissionSource permission(broken, main);
    EXPECT_EQ(permission.rawStatus(), 3) << "not tried yet: the files are there";
    auto h = spawn(main, permission.request());
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(permission.rawStatus(), 2);

    PocketSphinxRecognizer recognizer(broken);
    Collector seen;
    recognizer.recognitionTask(recognizer.makeRequest({}), seen.handler());
    ASSERT_TRUE(seen.waitForEnd());
    ASSERT_TRUE(seen.error);
    EXPECT_EQ(seen.error->caseName, "modelUnavailable");
}

TEST(SpeechPermissionSource, IsAuthorisedForAnInstalledModelThatLoadsAndRestrictedWithoutOne) {
    ManualExecutor main;
    SpeechPermissionSource installed(englishModel(), main);
    auto h = spawn(main, installed.request());
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(installed.rawStatus(), 3);

    SpeechPermissionSource none(std::nullopt, main);
    EXPECT_EQ(none.rawStatus(), 2);
    auto missing = *englishModel();
    missing.dictionary = "/nonexistent/cmudict.dict";
    SpeechPermissionSource notInstalled(missing, main);
    EXPECT_EQ(notInstalled.rawStatus(), 2);
}

}  // namespace
}  // namespace platform
