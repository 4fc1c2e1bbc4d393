#pragma once

// The Dictation tab's sections (engine, Groq, recognition hints,
// suggestions, voice commands) and the Per-App tab's rules section. Each
// follows the store's change streams by updating its rows in place, so a
// field being typed into keeps its widget and its focus.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QWidget>

#include "Parlowen/preferences/ApiKeyField.h"
#include "Parlowen/preferences/DictationSettings.h"
#include "Parlowen/preferences/PerAppRules.h"
#include "platform/runtime/Observable.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QVBoxLayout;

namespace platform {
class ApplicationPicker;
}
namespace platform::ui {
class AlertPresenter;
class BecameActiveSource;
class PushButton;
class Section;
}  // namespace platform::ui

namespace parlowen {

class ApiKeyFieldView;
class OnDeviceSpeechModel;
namespace tabviews {
class SelectableCard;
}

// Children: "speedCard", "groqCard" (each with "symbol", "title", "check",
// "description"), and "onDeviceModel" (an OnDeviceSpeechModelRow) when the
// user's language has an on-device model.
class DictationEngineModeSection : public QWidget {
public:
    // `recognizerInUse` names the recogniser on the Speed card, asked again
    // when the on-device model's state changes; none: the desktop's own.
    DictationEngineModeSection(PreferencesStore& preferences, platform::ui::AlertPresenter& alerts,
                               std::string transcriptionHost, OnDeviceSpeechModel* onDeviceModel = nullptr,
                               std::function<RecognizerInUse()> recognizerInUse = {}, QWidget* parent = nullptr);
    tabviews::SelectableCard* card(DictationEngineMode mode) const { return cards_[static_cast<int>(mode)]; }

private:
    void describe(const RecognizerInUse& recognizer);

    tabviews::SelectableCard* cards_[2]{};
    QWidget* checks_[2]{};
    QLabel* descriptions_[2]{};
    platform::Subscription subscription_;
    platform::Subscription modelSubscription_;
};

// The system recogniser's on-device model: what it is and its size, what
// has become of it, and what can be done. Children: "name", "summary",
// "statusText", "progress" (while it downloads), "download", "cancelDownload",
// "downloadAgain" (files that would not load), "remove" (each only while it
// applies).
class OnDeviceSpeechModelRow : public QWidget {
public:
    explicit OnDeviceSpeechModelRow(OnDeviceSpeechModel& model, QWidget* parent = nullptr);

private:
    OnDeviceSpeechModel& model_;
    QLabel* status_;
    QProgressBar* progress_;
    QWidget* download_;
    QWidget* cancel_;
    QWidget* again_;
    QWidget* remove_;
    platform::Subscription subscription_;
};

// Children: "groqModel", "groqKey" (an ApiKeyFieldView).
class GroqSection : public QWidget {
public:
    GroqSection(PreferencesStore& preferences, ApiKeyField::Dependencies keyField, std::string host,
                platform::ui::BecameActiveSource& becameActive, QWidget* parent = nullptr);
    ~GroqSection() override;
    ApiKeyField& keyField() { return *field_; }

private:
    std::unique_ptr<ApiKeyField> field_;
};

// Children: "phrases" (rows named by index, each "phrase" and "remove"),
// "newPhrase", "add", "restoreDefaults".
class RecognitionHintsSection : public QWidget {
public:
    explicit RecognitionHintsSection(PreferencesStore& preferences, QWidget* parent = nullptr);
    QLineEdit* entry() const { return entry_; }

private:
    void showPhrases(const std::vector<std::string>& phrases);
    PreferencesStore& preferences_;
    QWidget* phrases_;
    QLineEdit* entry_;
    platform::ui::PushButton* add_;
    platform::Subscription subscription_;
};

// Children: "learn", "chips" (one "chip" per word), "empty", "clear".
class VocabularySuggestionsSection : public QWidget {
public:
    explicit VocabularySuggestionsSection(PreferencesStore& preferences, QWidget* parent = nullptr);

private:
    void showBlock();
    PreferencesStore& preferences_;
    QWidget* block_;
    platform::SubscriptionSet subscriptions_;
};

// Children: "scratchThat", "deleteThat".
class VoiceCommandsSection : public QWidget {
public:
    explicit VoiceCommandsSection(PreferencesStore& preferences, QWidget* parent = nullptr);
};

class PerAppRuleRow;

// Children: "noRules", one PerAppRuleRow per rule, "addApp".
class PerAppRulesSection : public QWidget {
public:
    PerAppRulesSection(PreferencesStore& preferences, platform::ApplicationPicker& picker,
                       QWidget* parent = nullptr);
    ~PerAppRulesSection() override;

    void addApp();
    PerAppRuleRow* row(const platform::Uuid& id) const;
    // How many rule rows were made (edits update rows in place).
    int rowsBuilt() const { return built_; }

private:
    void showRules(const std::vector<PerAppRule>& rules);
    PreferencesStore& preferences_;
    platform::ApplicationPicker& picker_;
    QLabel* empty_;
    QVBoxLayout* rowsBox_;
    std::map<platform::Uuid, PerAppRuleRow*> rows_;
    int built_ = 0;
    platform::Subscription subscription_;
};

// Children: "disclosure", "appName", "summary", "editors" ("engineMode",
// "tone", "suppressPill", "readAloudEngine", "voice", "hints", "bundleId",
// "deleteRule").
class PerAppRuleRow : public QWidget {
public:
    PerAppRuleRow(PreferencesStore& preferences, const PerAppRule& rule, QWidget* parent = nullptr);
    const platform::Uuid& id() const { return id_; }
    bool isExpanded() const;
    void setExpanded(bool expanded);
    // Shows a new copy of the rule; an editor with focus keeps its text.
    void update(const PerAppRule& rule);
    QPlainTextEdit* hintsEditor() const { return hints_; }
    QLineEdit* voiceField() const { return voice_; }

private:
    PreferencesStore& preferences_;
    platform::Uuid id_;
    QAbstractButton* disclosure_;
    QLabel* name_;
    QLabel* summary_;
    QWidget* editors_;
    QLineEdit* voice_;
    QPlainTextEdit* hints_;
    // The rule as last shown: a change to another rule leaves this row alone,
    // unless an editor may still hold typed text that differs from the store.
    PerAppRule shown_;
    bool typed_ = false;
    bool showing_ = false;
};

}  // namespace parlowen
