#include "Parlowen/dictation/SystemSpeechRecognizer.h"

namespace parlowen {

namespace {

// A request of the recogniser it was made by; audio passes straight through.
struct RoutedRequest : platform::SpeechAudioRequest {
    RoutedRequest(std::shared_ptr<platform::SpeechRecognizer> r, std::shared_ptr<platform::SpeechAudioRequest> i)
        : recognizer(std::move(r)), inner(std::move(i)) {}
    void append(const platform::PcmBuffer& buffer) override {
        if (inner) inner->append(buffer);
    }
    void endAudio() override {
        if (inner) inner->endAudio();
    }
    std::shared_ptr<platform::SpeechRecognizer> recognizer;
    std::shared_ptr<platform::SpeechAudioRequest> inner;
};

// The task of a request no recogniser could take: it ends at once with why.
struct EndedTask : platform::SpeechRecognitionTask {
    platform::SpeechTaskState state() const override { return platform::SpeechTaskState::completed; }
    void cancel() override {}
};

}  // namespace

SystemSpeechRecognizer::SystemSpeechRecognizer(std::string localeIdentifier,
                                               std::shared_ptr<platform::SpeechRecognizer> desktop, OnDevice onDevice)
    : locale_(std::move(localeIdentifier)), desktop_(std::move(desktop)), onDevice_(std::move(onDevice)) {}

std::shared_ptr<platform::SpeechAudioRequest> SystemSpeechRecognizer::makeRequest(platform::SpeechRequestOptions options) {
    std::shared_ptr<platform::SpeechRecognizer> chosen = onDevice_ ? onDevice_() : nullptr;
    if (!chosen) chosen = desktop_;
    auto inner = chosen ? chosen->makeRequest(std::move(options)) : nullptr;
    return std::make_shared<RoutedRequest>(std::move(chosen), std::move(inner));
}

std::shared_ptr<platform::SpeechRecognitionTask> SystemSpeechRecognizer::recognitionTask(
    std::shared_ptr<platform::SpeechAudioRequest> request, platform::SpeechResultHandler handler) {
    auto routed = std::dynamic_pointer_cast<RoutedRequest>(request);
    if (routed && routed->recognizer) return routed->recognizer->recognitionTask(routed->inner, std::move(handler));
    if (handler)
        handler(std::nullopt, platform::speechRecognizerError(
                                  routed ? platform::SpeechRecognizerErrorCode::modelUnavailable
                                         : platform::SpeechRecognizerErrorCode::unsupportedAudio,
                                  routed ? "no speech model for " + locale_ : "the request belongs to another recogniser"));
    return std::make_shared<EndedTask>();
}

}  // namespace parlowen
