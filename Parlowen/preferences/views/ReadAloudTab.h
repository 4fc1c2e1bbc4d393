#pragma once

// The Read-Aloud tab's two views: the read-aloud section (engine cards, the
// "Advanced" group of cloud engines, the selected engine's voice controls,
// preview, rate, and the "Cost Protection" section) and the pronunciation
// list. Each owns its model (ReadAloudSection.h) and lives while its page is
// shown.

#include <memory>

#include <QWidget>

#include "Parlowen/preferences/ReadAloudSection.h"
#include "platform/runtime/Observable.h"

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace platform::ui {
class FloatSlider;
class PushButton;
class Section;
}  // namespace platform::ui

namespace parlowen {

// Children: "readAloudSection" ("engineLabel", "onDeviceCards", "advanced",
// "advancedContent" ("advancedNote", "cloudCards"), "voiceControls",
// "previewVoice", "rate" ("rateSlider", "rateLabel"); the footer),
// "costSection" ("autoDowngrade"). Voice controls: "appleVoice",
// "openAIVoice", "<member>KeyField", the voice-ID field named by the
// engine's voice setting ("cartesiaVoiceId", ...) ("entry", "save",
// "caption", "link"), "onDeviceVoiceStatus" ("statusText" and the buttons
// its state offers: "download", "tryAgain", "cancelDownload",
// "downloadAgain", "remove") while the on-device voice has something to tell.
class ReadAloudSectionView : public QWidget {
public:
    ReadAloudSectionView(std::unique_ptr<ReadAloudSectionModel> model, std::function<void()> onPreviewVoice,
                         QWidget* parent = nullptr);
    ~ReadAloudSectionView() override;

    ReadAloudSectionModel& model() const { return *model_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showEngine(ReadAloudEngineKind kind);
    void fillCards(QWidget* row, const ReadAloudEngineKind* kinds, std::size_t count, ReadAloudEngineKind selected);
    QWidget* voiceIdField(ReadAloudEngineKind kind);
    QWidget* onDeviceVoiceStatus(const KokoroVoiceStatus& status);
    void showOnDeviceVoiceStatus();
    void syncAdvanced(bool open);

    std::unique_ptr<ReadAloudSectionModel> model_;
    std::function<void()> onPreviewVoice_;
    platform::ui::Section* section_;
    QWidget* onDeviceCards_;
    QWidget* cloudCards_;
    QToolButton* advanced_;
    QWidget* advancedContent_;
    QWidget* voiceControls_;
    QWidget* onDeviceVoiceStatusHolder_ = nullptr;
    QLabel* rateLabel_;
    platform::SubscriptionSet subscriptions_;
};

// Children: "pronunciationsSection" (per entry "entry_<n>" with "word",
// "respelling", "remove"; "addRow" with "newWord", "newRespelling", "add").
class PronunciationsSectionView : public QWidget {
public:
    explicit PronunciationsSectionView(PronunciationOverrideStore& store, QWidget* parent = nullptr);

    PronunciationsSectionModel& model() { return model_; }

private:
    void rebuild(const std::vector<PronunciationOverride>& entries);
    void syncAdd();

    PronunciationsSectionModel model_;
    platform::ui::Section* section_;
    QLineEdit* word_ = nullptr;
    QLineEdit* respelling_ = nullptr;
    platform::ui::PushButton* add_ = nullptr;
    platform::Subscription subscription_;
};

}  // namespace parlowen
