#pragma once

// The AI Refinement tab's view (AIRefinementSection.h): the switch with the
// active model's badge, the tones library, the "Advanced" group with the
// cloud model and the Anthropic key; and the custom tone editor it opens as
// a sheet. The section owns its model and lives while its page is shown.

#include <memory>

#include <QPointer>
#include <QWidget>

#include "Parlowen/preferences/AIRefinementSection.h"
#include "platform/runtime/Observable.h"
#include "platform/ui/Surfaces.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;
class QVBoxLayout;

namespace platform::ui {
class BecameActiveSource;
class Card;
class MenuPicker;
template <class T>
class PickerBinding;
class PushButton;
class Section;
class Sheet;
class SymbolLabel;
class ToggleRow;
}  // namespace platform::ui

namespace parlowen {

// The 480 × 360 editor. Children: "title", "name", "symbol", "promptLabel",
// "prompt", "tip", "cancel", "save".
class CustomToneEditorView : public platform::ui::ThemedBackground {
public:
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 360;

    explicit CustomToneEditorView(std::unique_ptr<CustomToneEditorModel> model, QWidget* parent = nullptr);
    ~CustomToneEditorView() override;

    CustomToneEditorModel& model() const { return *model_; }

private:
    void syncSave();

    std::unique_ptr<CustomToneEditorModel> model_;
    platform::ui::PushButton* save_;
};

// Children: "aiSection" ("enableAI" (a toggle row), "enableCaption",
// "activeModelRow" ("activeModelBadge"), "activeModelCaption"),
// "tonesSection" ("defaultTone", "addTone", "noTones", "tone_<n>" with
// "symbol", "name", "edit", "delete"), "advancedSection" ("advanced",
// "advancedContent" ("advancedCaption", "cloudModel", "keyBlock")).
class AIRefinementSectionView : public QWidget {
public:
    explicit AIRefinementSectionView(std::unique_ptr<AIRefinementSectionModel> model, QWidget* parent = nullptr);
    ~AIRefinementSectionView() override;

    AIRefinementSectionModel& model() const { return *model_; }
    // The open editor, or null.
    CustomToneEditorView* editor() const;

protected:
    void showEvent(QShowEvent* event) override;
    // The sheet is a window of its own: it takes the section's theme along.
    void changeEvent(QEvent* event) override;

private:
    void themeSheet();
    void syncEnabled(bool enabled);
    void syncModel(CleanUpModel model);
    void rebuildTones(const std::vector<Tone>& tones);
    void syncEditor(const std::optional<Tone>& tone);

    std::unique_ptr<AIRefinementSectionModel> model_;
    QWidget* activeModelRow_;
    QLabel* activeModelCaption_;
    platform::ui::Card* badge_;
    platform::ui::SymbolLabel* badgeSymbol_;
    QLabel* badgeText_;
    platform::ui::Section* tonesSection_;
    platform::ui::MenuPicker* defaultTone_;
    platform::ui::PickerBinding<std::string>* toneBinding_ = nullptr;
    QWidget* toneList_;
    QToolButton* advanced_;
    QWidget* advancedContent_;
    platform::ui::MenuPicker* cloudModel_;
    QWidget* keyBlock_;
    QPointer<platform::ui::Sheet> sheet_;
    platform::SubscriptionSet subscriptions_;
};

}  // namespace parlowen
