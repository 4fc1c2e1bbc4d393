#include "Parlowen/dictation/SystemSpeechRecognizer.h"

#include <mutex>

#include "Parlowen/dictation/ParakeetSpeechRecognizer.h"
#include "platform/log/Log.h"

namespace parlowen {

namespace {

using platform::SpeechRecognizerErrorCode;
using platform::SpeechTaskState;

const platform::Logger& routeLog() {
    static const platform::Logger instance("com.kelvatrum.Parlowen", "engine.system");
    return instance;
}

// One request and its task. Should the on-device recogniser fail to load
// its model, the task's error does not end the dictation: the desktop's
// recogniser hears the audio the on-device one did not, and what still
// comes, and its words go to the task's handler, so nothing said is lost.
struct SpeechRoute {
    std::mutex mutex;
    std::shared_ptr<platform::SpeechRecognizer> recognizer;
    std::shared_ptr<platform::SpeechAudioRequest> inner;
    // The desktop's recogniser when the audio may still go there, else null.
    std::shared_ptr<platform::SpeechRecognizer> desktop;
    platform::SpeechRequestOptions options;
    // Until the inner task gives words or ends otherwise than for want of its model.
    bool mayHandOver = false;
    bool ended = false;
    bool cancelled = false;
    // The inner task has ended and its handler has been told (or it failed over).
    bool innerSettled = false;
    std::shared_ptr<platform::SpeechRecognitionTask> innerTask;
    std::shared_ptr<platform::SpeechAudioRequest> fallbackRequest;
    std::shared_ptr<platform::SpeechRecognitionTask> fallbackTask;
};

// A request of the recogniser it was made by; audio passes straight through
// (on the audio thread: nothing here allocates).
struct RoutedRequest : platform::SpeechAudioRequest {
    explicit RoutedRequest(std::shared_ptr<SpeechRoute> r) : route(std::move(r)) {}
    void append(const platform::PcmBuffer& buffer) override {
        std::lock_guard lock(route->mutex);
        if (route->fallbackRequest) route->fallbackRequest->append(buffer);
        else if (route->inner) route->inner->append(buffer);
    }
    void endAudio() override {
        std::lock_guard lock(route->mutex);
        route->ended = true;
        if (route->fallbackRequest) route->fallbackRequest->endAudio();
        else if (route->inner) route->inner->endAudio();
    }
    std::shared_ptr<SpeechRoute> route;
};

// The task of a request no recogniser could take: it ends at once with why.
struct EndedTask : platform::SpeechRecognitionTask {
    SpeechTaskState state() const override { return SpeechTaskState::completed; }
    void cancel() override {}
};

// The chosen recogniser's task, or the desktop's once it took the audio over.
struct RoutedTask : platform::SpeechRecognitionTask {
    explicit RoutedTask(std::shared_ptr<SpeechRoute> r) : route(std::move(r)) {}
    SpeechTaskState state() const override {
        std::lock_guard lock(route->mutex);
        if (route->fallbackTask) return route->fallbackTask->state();
        const SpeechTaskState inner = route->innerTask ? route->innerTask->state() : SpeechTaskState::starting;
        // Its error may yet hand the audio to the desktop.
        if (inner == SpeechTaskState::completed && !route->innerSettled && route->mayHandOver) return SpeechTaskState::running;
        return inner;
    }
    void cancel() override {
        std::shared_ptr<platform::SpeechRecognitionTask> inner, fallback;
        {
            std::lock_guard lock(route->mutex);
            route->cancelled = true;
            route->mayHandOver = false;
            inner = route->innerTask;
            fallback = route->fallbackTask;
        }
        if (inner) inner->cancel();
        if (fallback) fallback->cancel();
    }
    std::shared_ptr<SpeechRoute> route;
};

// The handler of the chosen recogniser's task, on that recogniser's thread:
// a failed load hands the audio it did not hear, and what still comes, to
// the desktop's recogniser.
void handOver(const std::shared_ptr<SpeechRoute>& route, const platform::SpeechResultHandler& handler,
              const std::optional<platform::SpeechRecognitionResult>& result,
              const std::optional<platform::Error>& error) {
    {
        std::lock_guard lock(route->mutex);
        const bool failedLoad = error && !result && route->mayHandOver && !route->cancelled && route->desktop &&
                                error->is("SpeechRecognizer", static_cast<int>(SpeechRecognizerErrorCode::modelUnavailable));
        if (failedLoad) {
            routeLog().error("the on-device model did not load; the desktop's recogniser hears this dictation");
            route->innerSettled = true;
            // Audio appended meanwhile waits in the inner request's ring: the
            // route's lock keeps it in order with what follows.
            platform::PcmBuffer unheard;
            if (auto onDevice = std::dynamic_pointer_cast<ParakeetSpeechRequest>(route->inner))
                unheard = onDevice->takeUnheardAudio();
            auto options = route->options;
            options.onModelLoading = {};
            // All of it at once, however long the load kept it.
            options.handedOverSeconds = unheard.duration();
            route->fallbackRequest = route->desktop->makeRequest(std::move(options));
            if (!unheard.empty()) route->fallbackRequest->append(unheard);
            route->mayHandOver = false;
            if (route->ended) route->fallbackRequest->endAudio();
            route->fallbackTask = route->desktop->recognitionTask(route->fallbackRequest, handler);
            return;
        }
        // Words or another ending: the model was there.
        if (result || error) route->mayHandOver = false;
        if ((result && result->isFinal) || error) route->innerSettled = true;
    }
    if (handler) handler(result, error);
}

}  // namespace

SystemSpeechRecognizer::SystemSpeechRecognizer(std::string localeIdentifier,
                                               std::shared_ptr<platform::SpeechRecognizer> desktop, OnDevice onDevice)
    : locale_(std::move(localeIdentifier)), desktop_(std::move(desktop)), onDevice_(std::move(onDevice)) {}

std::shared_ptr<platform::SpeechAudioRequest> SystemSpeechRecognizer::makeRequest(platform::SpeechRequestOptions options) {
    auto route = std::make_shared<SpeechRoute>();
    route->recognizer = onDevice_ ? onDevice_() : nullptr;
    if (route->recognizer && route->recognizer != desktop_) {
        // The on-device recogniser may yet fail to load its model: the
        // desktop's then hears the audio.
        route->desktop = desktop_;
        route->mayHandOver = desktop_ != nullptr;
        route->options = options;
    }
    if (!route->recognizer) route->recognizer = desktop_;
    if (route->recognizer) route->inner = route->recognizer->makeRequest(std::move(options));
    return std::make_shared<RoutedRequest>(std::move(route));
}

std::shared_ptr<platform::SpeechRecognitionTask> SystemSpeechRecognizer::recognitionTask(
    std::shared_ptr<platform::SpeechAudioRequest> request, platform::SpeechResultHandler handler) {
    auto routed = std::dynamic_pointer_cast<RoutedRequest>(request);
    if (routed && routed->route->recognizer) {
        const auto& route = routed->route;
        if (!route->desktop) return route->recognizer->recognitionTask(route->inner, std::move(handler));
        auto task = std::make_shared<RoutedTask>(route);
        auto inner = route->recognizer->recognitionTask(
            route->inner, [weak = std::weak_ptr(route), handler = std::move(handler)](
                              const std::optional<platform::SpeechRecognitionResult>& result,
                              const std::optional<platform::Error>& error) {
                if (auto r = weak.lock()) handOver(r, handler, result, error);
                else if (handler) handler(result, error);
            });
        std::lock_guard lock(route->mutex);
        route->innerTask = std::move(inner);
        return task;
    }
    if (handler)
        handler(std::nullopt, platform::speechRecognizerError(
                                  routed ? SpeechRecognizerErrorCode::modelUnavailable
                                         : SpeechRecognizerErrorCode::unsupportedAudio,
                                  routed ? "no speech model for " + locale_ : "the request belongs to another recogniser"));
    return std::make_shared<EndedTask>();
}

}  // namespace parlowen
