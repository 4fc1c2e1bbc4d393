/*
 * Tests the dispatcher with a scripted fake Kokoro renderer beside the fixture's fake system
 * synthesiser. Each test builds a dispatcher through a factory that records the rate it was given
 * and renders items with chosen engine names. It checks which renderer ran, by the fake's record
 * and the synthesiser's write count, along with the result's file and the error lines logged.
 * Further cases cover fallback after a Kokoro failure, a stopped Kokoro render, both renderers
 * failing, no Kokoro renderer, and the system voice named for an item.
 */
#include "Parlowen/listenlater/render/DispatchingListenLaterRenderer.h"

#include <gtest/gtest.h>

#include "Parlowen/listenlater/render/testing/RenderFixture.h"

using namespace parlowen;
using namespace parlowen::testing;
using platform::Result;
using platform::Uuid;

namespace {

using RenderResult = Result<ListenLaterRenderResult>;

// Stands in for the on-device Kokoro renderer: answers as scripted and
// remembers what it was given.
class FakeKokoroRenderer final : public ListenLaterRenderer {
public:
    // Shared by the test and every fake the factory builds: answer is what each render returns,
    // rendered records the items received, and rate stays -1 until the factory is called.
    struct Script {
        RenderResult answer;
        std::vector<QueueItem> rendered;
        float rate = -1;
    };
    // Keeps a reference, so the script must outlive the fake.
    explicit FakeKokoroRenderer(Script& script) : script_(script) {}
    platform::Task<RenderResult> render(QueueItem item) override { return answer(script_, std::move(item)); }

private:
    // Static and taking the item by value, so the item lives in the coroutine frame; it records
    // the item and returns the scripted answer.
    static platform::Task<RenderResult> answer(Script& script, QueueItem item) {
        script.rendered.push_back(std::move(item));
        co_return script.answer;
    }
    Script& script_;
};

class DispatchingRenderTest : public RenderFixture {
protected:
    // Captures the fixture, so every fake built shares the fixture's script and the test can read
    // back the rate.
    DispatchingListenLaterRenderer::KokoroFactory kokoroFactory() {
        return [this](float rate) {
            kokoro.rate = rate;
            return std::make_unique<FakeKokoroRenderer>(kokoro);
        };
    }
    // Spawns on the pool and drains every executor before reading the result.
    RenderResult renderNow(DispatchingListenLaterRenderer& renderer, const QueueItem& item) {
        auto h = platform::spawn(pool, renderer.render(item));
        drain();
        EXPECT_TRUE(h.done());
        return h.value();
    }
    // Text and voice id are fixed so only the engine name differs between cases.
    QueueItem itemFor(std::string engine) {
        QueueItem item;
        item.id = Uuid::random();
        item.text = "A short article.";
        item.voiceEngine = std::move(engine);
        item.voiceID = "af_heart";
        return item;
    }
    // The path of the script's default answer, which tells a Kokoro result from a system-voice
    // one.
    std::string kokoroFile() const { return "/cache/kokoro.caf"; }

    // By default the Kokoro renderer succeeds with 4.5 s of audio at that path.
    FakeKokoroRenderer::Script kokoro{ListenLaterRenderResult{platform::Url::fromFilePath("/cache/kokoro.caf"), 4.5}};
};

// Engine names match regardless of case ("APPLESPEECH", "KOKORO"); cloud engines log the "not yet
// supported" line and unknown or empty names the "unknown" line, and all of them are still
// rendered by the system voice.
TEST_F(DispatchingRenderTest, HandsEachEngineToItsRendererWithTheLineItCalls) {
    struct Case {
        std::string engine;
        bool byKokoro;
        std::optional<std::string> line;
    } cases[] = {
        {"Apple", false, std::nullopt},
        {"appleSpeech", false, std::nullopt},
        {"APPLESPEECH", false, std::nullopt},
        {"kokoro", true, std::nullopt},
        {"KOKORO", true, std::nullopt},
        {"ElevenLabs", false,
         "voiceEngine 'ElevenLabs' not yet supported for listen-later; falling back to Apple Speech"},
        {"openai", false, "voiceEngine 'openai' not yet supported for listen-later; falling back to Apple Speech"},
        {"Cartesia", false, "voiceEngine 'Cartesia' not yet supported for listen-later; falling back to Apple Speech"},
        {"", false, "unknown voiceEngine ''; falling back to Apple Speech"},
        {"Piper", false, "unknown voiceEngine 'Piper'; falling back to Apple Speech"},
    };
    // One script serves every system-voice write in the loop.
    synth.scriptWrite({speechBuffer()});
    DispatchingListenLaterRenderer renderer(platform::kSpeechDefaultRate, dependencies(), kokoroFactory());
    // The factory runs in the constructor and is given the dispatcher's rate.
    EXPECT_EQ(kokoro.rate, platform::kSpeechDefaultRate);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        log->clear();
        kokoro.rendered.clear();
        // A growing write count shows that the system voice ran for this case.
        const std::size_t writesBefore = synth.written().size();
        const QueueItem item = itemFor(c.engine);
        auto result = renderNow(renderer, item);
        ASSERT_TRUE(result) << result.error().description;
        if (c.byKokoro) {
            ASSERT_EQ(kokoro.rendered.size(), 1u);
            EXPECT_EQ(kokoro.rendered[0], item);
            EXPECT_EQ(result->fileURL.filePath(), kokoroFile());
            EXPECT_EQ(synth.written().size(), writesBefore);
        } else {
            EXPECT_TRUE(kokoro.rendered.empty());
            EXPECT_EQ(synth.written().size(), writesBefore + 1);
            EXPECT_EQ(result->fileURL, cache.audioFileURL(item.id, "caf"));
        }
        EXPECT_EQ(renderLines(platform::LogLevel::error),
                  c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    }
}

TEST_F(DispatchingRenderTest, AFailedKokoroRenderFallsBackToTheSystemVoice) {
    // A Kokoro failure that is not a cancellation.
    kokoro.answer = platform::fail(toError(ListenLaterRendererError::engineUnavailable("model missing")));
    synth.scriptWrite({speechBuffer()});
    DispatchingListenLaterRenderer renderer(platform::kSpeechDefaultRate, dependencies(), kokoroFactory());
    const QueueItem item = itemFor("kokoro");
    auto result = renderNow(renderer, item);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->fileURL, cache.audioFileURL(item.id, "caf"));
    EXPECT_EQ(kokoro.rendered.size(), 1u);
    EXPECT_EQ(synth.written().size(), 1u);
    // The full description comes from the Kokoro error, prefixed "Engine unavailable: ".
    EXPECT_EQ(renderLines(platform::LogLevel::error),
              std::vector<std::string>{"kokoro failed for " + item.id.uuidString() +
                                       ": Engine unavailable: model missing — falling back to Apple Speech"});
}

// A Kokoro render stopped by a quit must not start the system voice in its place.
TEST_F(DispatchingRenderTest, AStoppedKokoroRenderEndsStoppedWithoutTheFallback) {
    // No write is scripted; the empty write list below confirms the system voice was never used.
    kokoro.answer = platform::fail(platform::Error::cancelled());
    DispatchingListenLaterRenderer renderer(platform::kSpeechDefaultRate, dependencies(), kokoroFactory());
    auto result = renderNow(renderer, itemFor("kokoro"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isCancellation()) << result.error().description;
    EXPECT_TRUE(synth.written().empty());
    EXPECT_TRUE(renderLines(platform::LogLevel::error).empty());
}

TEST_F(DispatchingRenderTest, WhenBothFailTheCallerGetsTheSystemVoicesError) {
    kokoro.answer = platform::fail(toError(ListenLaterRendererError::synthesisFailed("phonemizer crashed")));
    // An empty script delivers only the end marker, so the system voice fails with no audio.
    synth.scriptWrite({});  // only the end marker
    DispatchingListenLaterRenderer renderer(platform::kSpeechDefaultRate, dependencies(), kokoroFactory());
    // "Kokoro" with a capital still reaches the Kokoro renderer first.
    auto result = renderNow(renderer, itemFor("Kokoro"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Synthesis failed: synthesizer produced no audio (unknown voice?)");
    // The Kokoro fallback line and the system voice's own failure line.
    EXPECT_EQ(renderLines(platform::LogLevel::error).size(), 2u);  // the fallback and the system voice's failure
}

TEST_F(DispatchingRenderTest, WithoutAKokoroRendererKokoroItemsTakeTheFallback) {
    synth.scriptWrite({speechBuffer()});
    // An empty factory and one returning null must both leave the dispatcher without a Kokoro
    // renderer.
    for (DispatchingListenLaterRenderer::KokoroFactory factory :
         {DispatchingListenLaterRenderer::KokoroFactory{},
          DispatchingListenLaterRenderer::KokoroFactory([](float) { return std::unique_ptr<ListenLaterRenderer>(); })}) {
        log->clear();
        DispatchingListenLaterRenderer renderer(platform::kSpeechDefaultRate, dependencies(), factory);
        const QueueItem item = itemFor("kokoro");
        ASSERT_TRUE(renderNow(renderer, item));
        EXPECT_EQ(renderLines(platform::LogLevel::error),
                  std::vector<std::string>{"kokoro failed for " + item.id.uuidString() +
                                           ": Engine unavailable: Kokoro voice not available — falling back to "
                                           "Apple Speech"});
    }
    // One system-voice write for each factory.
    EXPECT_EQ(synth.written().size(), 2u);
}

}  // namespace

namespace {

// The voice a listener hears in an item the system voice renders, by name:
// another platform's identifier (the read-aloud default) and a cloud voice
// are not installed here, so the language's voice speaks; an installed
// voice speaks itself; a Kokoro item has no system voice to name.
TEST(DispatchingVoiceName, NamesTheSystemVoiceTheListenerHears) {
    // Built with its defaults; the cases expect every non-Kokoro item to be spoken in its "English
    // (America)" voice.
    platform::FakeSpeechSynthesizer synthesizer;
    const struct {
        const char* engine;
        const char* voiceID;
        std::optional<std::string> name;
    } cases[] = {
        {"appleSpeech", "com.apple.voice.premium.en-US.Zoe", "English (America)"},
        {"appleSpeech", "", "English (America)"},
        {"openai", "alloy", "English (America)"},
        {"", "", "English (America)"},
        {"kokoro", "af_heart", std::nullopt},
        {"Kokoro", "af_heart", std::nullopt},
    };
    for (const auto& c : cases) {
        QueueItem item;
        item.voiceEngine = c.engine;
        item.voiceID = c.voiceID;
        EXPECT_EQ(DispatchingListenLaterRenderer::systemVoiceName(item, synthesizer), c.name)
            << c.engine << " " << c.voiceID;
    }
    // A synthesiser whose only voice is French: an item with no voice id is spoken in that voice.
    platform::FakeSpeechSynthesizer french({{"roa/fr", "French (France)", "fr-FR"}}, "fr-FR");
    QueueItem item;
    item.voiceEngine = "appleSpeech";
    EXPECT_EQ(DispatchingListenLaterRenderer::systemVoiceName(item, french), "French (France)");
}

}  // namespace
