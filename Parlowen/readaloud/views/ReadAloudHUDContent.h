#pragma once

// What the read-aloud panel shows, on the dark card: the reading mascot
// beside a column of the engagement chip, the status line with its badges
// and the sentence counter, the sentence, the mark chips, the transport
// buttons and the rate slider. It draws the panel's model (rules in
// ReadAloudHUDContentModel.h) and acts only through the panel's actions, the
// cloud notice and, for the chips, the pasteboard.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QToolButton>
#include <QWidget>

#include "Parlowen/readaloud/ReadAloudHUD.h"
#include "Parlowen/readaloud/ReadAloudHUDContentModel.h"
#include "platform/runtime/Observable.h"
#include "platform/ui/PanelGestures.h"
#include "platform/ui/Color.h"

class QLabel;
class QProgressBar;
class QScrollArea;
class QHBoxLayout;

namespace platform {
class Pasteboard;
namespace ui {
class AlertPresenter;
class FloatSlider;
class MenuPicker;
}  // namespace ui
}  // namespace platform

namespace parlowen {

// Makes the view of an engagement chip: the chip, the accent, what a tap does.
using EngagementChipViewFactory =
    std::function<QWidget*(const EngagementChip& chip, QColor accent, std::function<void()> onTap, QWidget* parent)>;

// One mark of the sentence as a capsule: the kind's symbol and the mark's
// label; a click copies the literal and shows a checkmark and "Copied" for a
// moment. Children: "symbol", "text".
class SpeechMarkChip : public QToolButton {
public:
    SpeechMarkChip(SpeechMark mark, platform::ui::Color accent, platform::Pasteboard& pasteboard,
                   platform::Executor& main, QWidget* parent = nullptr);

    SpeechMarkChipModel& model() { return model_; }

private:
    void redraw(bool copied);

    SpeechMarkChipModel model_;
    platform::ui::Color accent_;
    platform::Subscription copiedSubscription_;
};

class ReadAloudHUDContent : public QWidget {
public:
    struct Dependencies {
        platform::Pasteboard& pasteboard;
        platform::Executor& main;
        // Shows the cloud engine's privacy notice.
        platform::ui::AlertPresenter& alerts;
        // Empty: no engagement chip is drawn.
        EngagementChipViewFactory chipView;
        // Whether Shift is held now; empty: the keyboard's current state.
        std::function<bool()> shiftHeld;
    };

    // Children: "mascot", "closeButton", "engagementChip", "statusProgress",
    // "statusText", "summaryBadge", "voiceDot", "voiceName", "voicePicker",
    // "cloudBadge", "switchedNote", "counter", "sentence" (with
    // "sentenceText"), "marks" (one SpeechMarkChip per mark), the transport
    // buttons named after their actions ("skipBack15s" ... "stop"),
    // "slowSymbol", "rateSlider", "fastSymbol", "rateLabel".
    ReadAloudHUDContent(ReadAloudHUDModel& model, const ReadAloudHUDActions& actions, PreferencesStore& preferences,
                        Dependencies dependencies, std::function<void()> onClose, QWidget* parent = nullptr);
    ~ReadAloudHUDContent() override;

    platform::ui::Color accent() const { return accent_; }
    float sliderRate() const { return slider_.value(); }
    platform::ui::FloatSlider* rateSlider() const { return rateSlider_; }
    platform::ui::MenuPicker* voicePicker() const { return voicePicker_; }
    std::vector<SpeechMarkChip*> markChips() const;

    // The key handlers: true when the key was handled (and not passed on).
    // `shiftInEvent`: Shift was held when the key went down.
    bool handleKey(int qtKey, bool shiftInEvent = false);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void applyAccent(const platform::ui::Color& accent);
    void render();
    void renderStatus();
    void renderVoice();
    void renderMarks();
    void renderChip();
    void renderTransport();
    void renderRate();
    void call(const std::function<void()>& action) const;
    void placeCloseButton();

    ReadAloudHUDModel& model_;
    const ReadAloudHUDActions& actions_;
    Dependencies deps_;
    std::function<void()> onClose_;
    platform::ui::Color accent_;
    RateSliderSync slider_;
    std::vector<SpeechMark> shownMarks_;
    std::optional<EngagementChip> shownChip_;
    std::vector<VoicePickerEntry> shownVoices_;

    QLabel* mascot_;
    QToolButton* close_;
    QWidget* chipHost_;
    QWidget* chipView_ = nullptr;
    QProgressBar* progress_;
    QLabel* statusText_;
    QWidget* summaryBadge_;
    QLabel* voiceDot_;
    QLabel* voiceName_;
    platform::ui::MenuPicker* voicePicker_;
    QToolButton* cloudBadge_;
    QLabel* switchedNote_;
    QLabel* counter_;
    QScrollArea* sentence_;
    QLabel* sentenceText_;
    QScrollArea* marks_;
    QWidget* marksRow_;
    std::vector<QToolButton*> transport_;
    QLabel* slow_;
    platform::ui::FloatSlider* rateSlider_;
    QLabel* fast_;
    QLabel* rateLabel_;

    platform::ui::BackgroundDrag drag_;
    platform::SubscriptionSet subscriptions_;
};

}  // namespace parlowen
