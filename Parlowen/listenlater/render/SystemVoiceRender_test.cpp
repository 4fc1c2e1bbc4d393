// The system-voice renderer on the real synthesiser (espeak-ng) writing real
// files (libsndfile) into a temporary render cache.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "Auralith/foundation/AudioConverter.h"
#include "Parlowen/listenlater/render/AudioDuration.h"
#include "Parlowen/listenlater/render/DispatchingListenLaterRenderer.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/AudioOutputStream.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/audio/testing/FakeAudioOutput.h"

using namespace parlowen;
using platform::Result;
using platform::Uuid;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using RenderResult = Result<ListenLaterRenderResult>;

// Runs renders on the espeak-ng synthesiser into a fresh temporary cache, with the test thread
// acting as the main thread.
class SystemVoiceRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without espeak the test fails here instead of being skipped.
        auto status = platform::EspeakSpeechSynthesizer::available();
        ASSERT_TRUE(status) << status.error().description;
    }

    // The factory builds a new espeak synthesiser on each call, wired to the fake output and the
    // fixed environment.
    AppleSpeechListenLaterRenderer::Dependencies dependencies() {
        return {main, store, cache, [this] {
                    return std::make_unique<platform::EspeakSpeechSynthesizer>(output, environment);
                }};
    }

    QueueItem itemWith(std::string text) {
        QueueItem item;
        item.id = Uuid::random();
        item.text = std::move(text);
        // These tests expect the render to succeed even though the voice id names a voice that is
        // not installed here.
        item.voiceEngine = "appleSpeech";
        item.voiceID = "com.apple.voice.premium.en-US.Zoe";  // the read-aloud default; not installed here
        return item;
    }

    // Renders on the worker pool while the test's thread serves as the main thread.
    std::vector<RenderResult> renderTogether(ListenLaterRenderer& renderer, const std::vector<QueueItem>& items) {
        std::vector<platform::JoinHandle<RenderResult>> handles;
        // Renders run on the worker pool; the main executor must still be pumped for work the
        // renderer posts to it, such as progress updates.
        for (const auto& item : items) handles.push_back(platform::spawn(pool, renderer.render(item)));
        // Waits up to 60 s for every handle, running main-executor work meanwhile.
        const bool finished = main.runUntil(
            [&] { return std::all_of(handles.begin(), handles.end(), [](const auto& h) { return h.done(); }); },
            60'000ms);
        EXPECT_TRUE(finished);
        std::vector<RenderResult> results;
        for (auto& h : handles)
            results.push_back(h.done() ? h.value() : platform::fail(platform::Error::cancelled()));
        return results;
    }

    testsupport::TempDir caches;
    ListenLaterCache cache{caches.path()};
    platform::ManualExecutor main;
    platform::WorkerPool pool{2};
    RenderProgressStore store{main};
    platform::FakeAudioOutput output;  // rendering never plays
    // A fixed LANG so the synthesiser's language does not depend on the machine running the test.
    platform::Environment environment{std::map<std::string, std::string>{{"LANG", "en_US.UTF-8"}}};
    // Captures log output so the render's completion line can be checked.
    platform::ScopedLogCapture log;
};

TEST_F(SystemVoiceRenderTest, RendersSpeechIntoTheItemsCafFileReplacingAnOlderOne) {
    // The dispatching renderer is used so an item asking for an engine it has no renderer for ends
    // up with the system voice.
    DispatchingListenLaterRenderer renderer(platform::kSpeechDefaultRate, dependencies());
    QueueItem item = itemWith("Hello world. Second sentence.");
    item.voiceEngine = "kokoro";  // no Kokoro renderer here: the system voice speaks it
    const fs::path file = cache.audioFileURL(item.id, "caf").filePath();
    // 2,000,000 bytes of filler stand for an older render; a smaller file afterwards shows it was
    // replaced, not appended to.
    std::ofstream(file) << std::string(2'000'000, '\x7f');  // an older, larger file of the item

    auto result = renderTogether(renderer, {item}).at(0);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->fileURL.lastPathComponent(), item.id.uuidString() + ".caf");
    EXPECT_EQ(result->fileURL.filePath(), file);

    auto reader = platform::openAudioFileForReading(file);
    ASSERT_TRUE(reader) << reader.error().description;
    // espeak output is written as 16-bit mono at 22050 Hz.
    EXPECT_EQ((*reader)->fileFormat(), platform::PcmFormat::int16(22050, 1));
    // Duration is frames divided by rate, e.g. 44100 frames give 2.0 s; the bounds below only
    // check it is plausible for two short sentences.
    const double seconds = static_cast<double>((*reader)->length()) / 22050;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 6.0);
    EXPECT_LT(fs::file_size(file), 2'000'000u) << "replaced, not appended to";
    // The reported duration must equal the one computed from the file exactly, as must a fresh
    // measurement of the same file.
    EXPECT_DOUBLE_EQ(result->durationSec, seconds);
    EXPECT_DOUBLE_EQ(audioDuration(result->fileURL), seconds);
    // The log line carries the identifier, the duration formatted with {:f} and the file name.
    EXPECT_TRUE(log->contains(fmt::format("apple render done: {} duration={:f}s url={}.caf", item.id.uuidString(),
                                          seconds, item.id.uuidString())));
    // A finished render leaves the item's progress at 1.0.
    EXPECT_EQ(store.progress().at(item.id), 1.0);
}

TEST_F(SystemVoiceRenderTest, RendersStartedTogetherBothSucceedWithFilesOfTheirOwn) {
    AppleSpeechListenLaterRenderer renderer(platform::kSpeechDefaultRate, dependencies());
    const std::vector<QueueItem> items = {itemWith("The first article is short."),
                                          itemWith("The second article is a little longer than the first one.")};
    // Two items on two workers render at the same time; each must get its own file and a duration
    // matching its own text.
    auto results = renderTogether(renderer, items);
    ASSERT_TRUE(results[0]) << results[0].error().description;
    ASSERT_TRUE(results[1]) << results[1].error().description;
    EXPECT_NE(results[0]->fileURL, results[1]->fileURL);
    EXPECT_GT(results[0]->durationSec, 0.5);
    // The longer text must give the longer audio, which shows the two results are not swapped or
    // shared.
    EXPECT_GT(results[1]->durationSec, results[0]->durationSec);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_DOUBLE_EQ(audioDuration(results[i]->fileURL), results[i]->durationSec);
}

TEST_F(SystemVoiceRenderTest, ADurationIsZeroForAMissingOrUnreadableFile) {
    std::ofstream(caches / "garbage.caf") << "this is not audio at all";
    // A missing file and an unreadable one both give 0 rather than an error.
    EXPECT_EQ(audioDuration(platform::Url::fromFilePath(caches / "missing.caf")), 0);
    EXPECT_EQ(audioDuration(platform::Url::fromFilePath(caches / "garbage.caf")), 0);
    // The loading form reports the failure that the 0 above hides.
    EXPECT_FALSE(loadAudioDuration(caches / "garbage.caf"));
}

// The file holds the words, not only samples: the system recogniser, given a
// small grammar, reads them back from the rendered file.
TEST_F(SystemVoiceRenderTest, TheRecogniserReadsTheRenderedWordsBack) {
    auto model = platform::PocketSphinxModel::forLocale("en_US.UTF-8");
    // The test fails, not skips, when the English model is absent.
    ASSERT_TRUE(model) << "pocketsphinx-en-us is not installed";
    // A small grammar of eight words keeps recognition to the words spoken plus a few others.
    model->grammar = caches / "words.gram";
    std::ofstream(*model->grammar) << "#JSGF V1.0;\ngrammar words;\npublic <utterance> = <word>+;\n"
                                      "<word> = hello | world | second | sentence | open | door | good | morning;\n";

    AppleSpeechListenLaterRenderer renderer(platform::kSpeechDefaultRate, dependencies());
    auto result = renderTogether(renderer, {itemWith("Hello world. Second sentence.")}).at(0);
    ASSERT_TRUE(result) << result.error().description;
    // Converted to samples the recogniser is fed below as 16 kHz mono float blocks.
    auto samples = auralith::AudioConverter().resampleAudioFile(result->fileURL.filePath());
    ASSERT_TRUE(samples) << samples.error().description;

    // Some silence around the speech, as a speaker's pauses.
    std::vector<float> audio(4800, 0.0f);
    // At 16 kHz, 4800 samples of silence before the speech are 0.3 s and 6400 after it are 0.4 s.
    audio.insert(audio.end(), samples->begin(), samples->end());
    audio.resize(audio.size() + 6400, 0.0f);

    // endpointSilence 0, with no partial results requested below, so only a final transcription is
    // expected.
    platform::PocketSphinxRecognizer recognizer(*model, {.endpointSilence = 0});
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> final;
    std::optional<platform::Error> error;
    auto request = recognizer.makeRequest({.shouldReportPartialResults = false});
    // The callback runs on the recogniser's side; it records the final text or an error under the
    // mutex and wakes the waiting test thread.
    auto task = recognizer.recognitionTask(request, [&](const auto& r, const auto& e) {
        std::lock_guard lock(mutex);
        if (r && r->isFinal) final = r->bestTranscription;
        if (e) error = e;
        changed.notify_all();
    });
    platform::PcmBuffer block(platform::PcmFormat::float32(16000, 1), 1600);
    // Fed in blocks of 1600 frames, 0.1 s at 16 kHz; the last block is shorter and setFrameLength
    // marks how much of it is filled.
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1600, audio.size() - at));
        std::copy_n(audio.data() + at, n, block.floatChannel(0));
        block.setFrameLength(n);
        request->append(block);
    }
    // Ending the audio is what lets the recogniser produce its final result.
    request->endAudio();
    std::unique_lock lock(mutex);
    // Waits up to 60 s for either a final transcription or an error.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return final || error; }));
    ASSERT_FALSE(error) << error->description;
    EXPECT_EQ(final, "hello world second sentence");
}

}  // namespace
