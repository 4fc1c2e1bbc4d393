#pragma once

// The contract every read-aloud voice fulfils (system, cloud and on-device
// engines), the playback state it reports, and the outcome of a cloud key test.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/model/SpeechSynthesisState.h"
#include "Parlowen/readaloud/SentenceModel.h"
#include "platform/runtime/Error.h"

namespace parlowen {

// A cloud key test: success, or failure with the message shown under the key field.
struct ConnectionTestResult {
    enum class Case { success, failure };
    Case kind = Case::success;
    std::string message;  // failure only

    static ConnectionTestResult success() { return {}; }
    static ConnectionTestResult failure(std::string message) { return {Case::failure, std::move(message)}; }
    bool isSuccess() const { return kind == Case::success; }

    friend bool operator==(const ConnectionTestResult&, const ConnectionTestResult&) = default;
};

// The read-aloud rate (0.5 is normal) as the on-device voice's speed, a
// multiple of its normal speed: twice the rate, kept within 0.5 to 2.
inline float onDeviceVoiceSpeed(float rate) { return std::min(std::max(rate * 2.0f, 0.5f), 2.0f); }
// The rate as its labels show it for the engine that reads ("0.50x"): for the
// on-device voice the multiple of normal speed it speaks at ("1.00x" at 0.5),
// for the others the stored rate on the system synthesiser's scale.
std::string readAloudRateText(ReadAloudEngineKind engine, float rate);
// The same for assistive technology ("1.00 times normal").
std::string readAloudRateDescription(ReadAloudEngineKind engine, float rate);

// One read-aloud voice. Every member is called on the main thread, and both
// callbacks are delivered there (engines that work elsewhere hop back first).
class SpeechSynthesisEngine {
public:
    using StateCallback = std::function<void(const SpeechSynthesisState&)>;
    using ErrorCallback = std::function<void(const platform::Error&)>;

    virtual ~SpeechSynthesisEngine() = default;

    virtual std::string name() const = 0;
    const SpeechSynthesisState& state() const { return state_; }

    // Called only when the state changes (case or any payload field). The
    // owner installs both and empties them on an engine it replaces.
    StateCallback onStateChange;
    // An error that ended a reading.
    ErrorCallback onError;

    // `rate` is on the common scale where 0.5 is normal speed; each engine maps it.
    virtual void speak(std::string_view text, std::optional<std::string> voiceIdentifier, float rate) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    virtual void skipForwardSentence() = 0;
    virtual void skipBackSentence() = 0;
    virtual void skipForwardParagraph() = 0;
    virtual void skipBackParagraph() = 0;
    virtual void skipForward(double seconds) = 0;
    virtual void skipBack(double seconds) = 0;
    virtual void setRate(float rate) = 0;
    // Never fails: some text for the panel for any identifier.
    virtual std::string voiceDisplayName(const std::optional<std::string>& voiceIdentifier) = 0;

protected:
    // Stores the state and reports it when it differs from the previous one.
    void setState(SpeechSynthesisState state);

private:
    SpeechSynthesisState state_;
};

// An engine that speaks a sentence list: its six skips choose their target by
// the shared sentence model and hand the outcome to the engine.
class SentenceListEngine : public SpeechSynthesisEngine {
public:
    void skipForwardSentence() final;
    void skipBackSentence() final;
    void skipForwardParagraph() final;
    void skipBackParagraph() final;
    void skipForward(double seconds) final;
    void skipBack(double seconds) final;

protected:
    virtual Sentences skipSentences() const = 0;
    virtual std::int64_t skipCurrentIndex() const = 0;
    // The rate the duration estimate of the skips by seconds uses.
    virtual float skipRate() const = 0;
    // Makes `index` current and starts it from its beginning.
    virtual void restartSentence(std::int64_t index) = 0;
    // A skip past the end: everything stop does, then finished.
    virtual void finishAfterSkip() = 0;

private:
    void apply(SentenceSkip skip);
};

}  // namespace parlowen
