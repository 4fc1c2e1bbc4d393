/*
 * Sends each queue item to a renderer chosen by its canonical engine name. Kokoro items go to the
 * Kokoro renderer when one was built, and any failure other than a cancellation is logged and
 * retried with the system voice. Cloud and unknown engines log an error and go straight to the
 * system voice, whose result is returned as it is. systemVoiceName reports which installed voice
 * the system renderer would speak an item in.
 */
#include "Parlowen/listenlater/render/DispatchingListenLaterRenderer.h"

#include "Parlowen/model/ReadAloudEngineKind.h"

#include "platform/log/Log.h"

namespace parlowen {

namespace {

// Built once on first use and shared by every call.
const platform::Logger& dispatchLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "listen-later-render");
    return log;
}

// An unknown name gives no kind and so counts as not cloud, which sends it to the "unknown
// voiceEngine" branch.
bool isCloudEngine(const std::string& engine) {
    const auto kind = fromRawValue<ReadAloudEngineKind>(engine);
    return kind && isCloud(*kind);
}

}  // namespace

// kokoro_ stays null when the factory is empty or returns null; the factory gets the same rate as
// the system renderer.
DispatchingListenLaterRenderer::DispatchingListenLaterRenderer(float rate,
                                                               AppleSpeechListenLaterRenderer::Dependencies apple,
                                                               KokoroFactory makeKokoro)
    : apple_(rate, std::move(apple)), kokoro_(makeKokoro ? makeKokoro(rate) : nullptr) {}

platform::Task<platform::Result<ListenLaterRenderResult>> DispatchingListenLaterRenderer::render(QueueItem item) {
    const std::string engine = QueueItem::canonicalEngine(item.voiceEngine);
    if (engine == "kokoro") {
        // Starts as an engine-unavailable error so a missing Kokoro renderer takes the same logged
        // fallback as a failed render.
        platform::Result<ListenLaterRenderResult> kokoro =
            platform::fail(toError(ListenLaterRendererError::engineUnavailable("Kokoro voice not available")));
        // Kokoro gets a copy of the item; the original is still needed for the fallback.
        if (kokoro_) kokoro = co_await kokoro_->render(item);
        // A stopped render is not a failure the system voice could make good.
        if (kokoro || kokoro.error().isCancellation()) co_return kokoro;
        dispatchLog().error("kokoro failed for {}: {} — falling back to Apple Speech", item.id.uuidString(),
                       fullErrorDescription(kokoro.error()));
    } else if (engine == "appleSpeech") {
        // Rendered below, without a line.
    } else if (isCloudEngine(engine)) {
        dispatchLog().error("voiceEngine '{}' not yet supported for listen-later; falling back to Apple Speech",
                       item.voiceEngine);
    } else {
        dispatchLog().error("unknown voiceEngine '{}'; falling back to Apple Speech", item.voiceEngine);
    }
    // Every path that did not return above ends here, so the system voice's result, success or
    // error, is what the caller sees.
    co_return co_await apple_.render(std::move(item));
}

std::optional<std::string> DispatchingListenLaterRenderer::systemVoiceName(const QueueItem& item,
                                                                          platform::SpeechSynthesizer& synthesizer) {
    // Compared after canonicalising, so "Kokoro" and "kokoro" both give none.
    if (QueueItem::canonicalEngine(item.voiceEngine) == "kokoro") return std::nullopt;
    // voiceFor maps the item's voice id to a request for this synthesiser and speakingVoice
    // resolves that to the voice heard; none when there is no voice to speak.
    auto voice = synthesizer.speakingVoice(AppleSpeechListenLaterRenderer::voiceFor(synthesizer, item.voiceID));
    if (!voice) return std::nullopt;
    return voice->name;
}

}  // namespace parlowen
