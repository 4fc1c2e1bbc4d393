#pragma once

// The system recogniser as dictation and the Notepad use it: the on-device
// model's recogniser when the user has the model and it can load, else the
// desktop's own (PocketSphinx). The choice is made afresh for every request,
// so a model downloaded, removed or found unusable takes effect with the
// next recognition, and a request keeps the recogniser it began with. Should
// the on-device recogniser fail to load its model for a request, the
// desktop's recogniser hears the audio the on-device one kept unheard, and
// all that follows, and its words go to the task's handler.

#include <functional>
#include <memory>
#include <string>

#include "platform/speech/SpeechRecognizer.h"

namespace parlowen {

class SystemSpeechRecognizer : public platform::SpeechRecognizer {
public:
    // The on-device recogniser when it is to be used now, else null.
    using OnDevice = std::function<std::shared_ptr<platform::SpeechRecognizer>()>;

    // `desktop` may be null when the desktop has no model for the locale:
    // requests then work only while the on-device recogniser is chosen.
    SystemSpeechRecognizer(std::string localeIdentifier, std::shared_ptr<platform::SpeechRecognizer> desktop,
                           OnDevice onDevice);

    std::string localeIdentifier() const override { return locale_; }
    bool supportsOnDeviceRecognition() const override { return true; }
    // Neither recogniser throws a transcript away within a task.
    bool resetsTranscriptSilently() const override { return false; }
    std::shared_ptr<platform::SpeechAudioRequest> makeRequest(platform::SpeechRequestOptions options) override;
    std::shared_ptr<platform::SpeechRecognitionTask> recognitionTask(std::shared_ptr<platform::SpeechAudioRequest> request,
                                                                     platform::SpeechResultHandler handler) override;

private:
    std::string locale_;
    std::shared_ptr<platform::SpeechRecognizer> desktop_;
    OnDevice onDevice_;
};

}  // namespace parlowen
