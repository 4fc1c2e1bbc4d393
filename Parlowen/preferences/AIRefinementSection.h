#pragma once

// The AI Refinement tab's logic: the switch for the language-model features
// (which also sets dictation polish), the active model's badge, the default
// tone and the library of custom tones with their editor, the cloud model
// for the Notepad, and the Anthropic key field. Settings are written to the
// preferences store at once; the models keep only what is on screen. Main
// thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parlowen/model/CleanUpModel.h"
#include "Parlowen/model/Tone.h"
#include "Parlowen/preferences/ApiKeyField.h"
#include "platform/runtime/Observable.h"

namespace platform::ui {
class BecameActiveSource;
}

namespace parlowen {

struct AIRefinementText {
    static constexpr const char* header = "AI in the Quon Notepad";
    static constexpr const char* enable = "Enable AI features";
    static constexpr const char* enableCaption =
        "Polishes your dictation and powers the Quon Notepad's tone + agent rewrites. Runs on the on-device model by "
        "default where the system has one — free, no API key needed. This desktop has none: set up a cloud model in "
        "Advanced below.";
    static constexpr const char* activeModel = "Active model:";
    static constexpr const char* activeModelCaption =
        "Switch per-session in the Quon Notepad header, or set up a cloud model in Advanced below.";
    static constexpr const char* tonesHeader = "Tones library";
    static constexpr const char* tonesFooter =
        "These show up in the Quon Notepad's Tones row. Custom tones let you save your own Claude system prompts.";
    static constexpr const char* defaultTone = "Default tone";
    static constexpr const char* builtIn = "Built-in";
    static constexpr const char* myTones = "My tones";
    static constexpr const char* addTone = "Add tone…";
    static constexpr const char* noTones =
        "Add a custom tone with a Claude system prompt to make the clean-up pill rewrite in your own style.";
    static constexpr const char* edit = "Edit";
    static std::string deleteLabel(std::string_view displayName) {
        return "Delete custom tone " + std::string(displayName);
    }
    static constexpr const char* advanced = "Advanced — switch to a cloud model";
    static constexpr const char* advancedCaption =
        "Cloud models send Quon Notepad text to Anthropic when you click a tone or agent. BYOK — you pay Anthropic "
        "directly; Parlowen isn't in the billing path. **Direct dictation never reaches Claude under any setting**, "
        "and background polish stays on the on-device model (not available on this desktop) regardless of this "
        "picker.";
    static constexpr const char* cloudModel = "Cloud model";
};

// The active-model badge: its symbol, its text, and whether it is drawn as
// a cloud model (orange on an orange capsule) or quietly.
struct ActiveModelBadge {
    std::string symbol;
    std::string text;
    bool cloud = false;
};
ActiveModelBadge activeModelBadge(CleanUpModel model);

// The "Cloud model" picker's options in order: the on-device model only when
// it is available.
struct CloudModelOption {
    CleanUpModel model;
    std::string label;
};
std::vector<CloudModelOption> cloudModelOptions(bool onDeviceModelAvailable);

// The symbol a list shows for a tone: its own, else "tag".
std::string toneSymbol(const Tone& tone);

// ---- the custom tone editor ----

struct CustomToneEditorText {
    static constexpr const char* newTitle = "New custom tone";
    static constexpr const char* editTitle = "Edit tone";
    static constexpr const char* name = "Name";
    static constexpr const char* symbol = "SF Symbol";
    static constexpr const char* systemPrompt = "System prompt";
    static constexpr const char* tip =
        "Tip: write the prompt as if you're directing Claude — e.g. \"Rewrite the text as a confident product update. "
        "Use short paragraphs. Avoid hedging.\" Boilerplate like 'return only the text' is added automatically.";
    static constexpr const char* cancel = "Cancel";
    static constexpr const char* save = "Save";
    // The symbol catalogue's page on Apple's developer site (configuration).
    static constexpr const char* symbolCatalogue = "https://developer.apple.com/sf-symbols";
    static std::string symbolHelp() {
        return std::string("Any valid SF Symbol name. Defaults to 'tag'. Visit ") + symbolCatalogue +
               " for the catalog.";
    }
};

class CustomToneEditorModel {
public:
    // Exactly one of the two runs per user action; the caller closes the editor.
    CustomToneEditorModel(const Tone& tone, std::function<void(Tone)> onSave, std::function<void()> onCancel);

    std::string displayName;
    std::string symbolName;
    std::string systemPrompt;
    const std::string& toneID() const { return toneID_; }
    bool isNew() const { return isNew_; }
    const char* title() const { return isNew_ ? CustomToneEditorText::newTitle : CustomToneEditorText::editTitle; }

    // Both the name and the prompt hold more than white space.
    bool canSave() const;
    // Hands the trimmed name and prompt and the symbol as typed (none when
    // empty) to the save callback; nothing while it cannot save.
    void save();
    void cancel();

private:
    std::function<void(Tone)> onSave_;
    std::function<void()> onCancel_;
    std::string toneID_;
    bool isNew_;
};

// ---- the section ----

class AIRefinementSectionModel {
public:
    struct Dependencies {
        PreferencesStore& preferences;
        KeychainStore& keychain;
        platform::Pasteboard& pasteboard;
        platform::Workspace& workspace;
        platform::Executor& main;
        // Whether the on-device language model is available (never on Linux).
        std::function<bool()> isOnDeviceModelAvailable = {};
        // Absent: no clipboard check when the application becomes active.
        platform::ui::BecameActiveSource* becameActive = nullptr;
        ApiKeyPages keyPages = {};
        // Fresh tone ids (tests pass fixed ones); absent: random UUIDs.
        std::function<std::string()> newToneID = {};
    };

    explicit AIRefinementSectionModel(Dependencies dependencies);
    ~AIRefinementSectionModel();
    AIRefinementSectionModel(const AIRefinementSectionModel&) = delete;
    AIRefinementSectionModel& operator=(const AIRefinementSectionModel&) = delete;

    PreferencesStore& preferences() const { return deps_.preferences; }
    ApiKeyField& anthropicKey() { return *anthropicKey_; }
    const std::vector<CloudModelOption>& cloudModels() const { return cloudModels_; }

    // The section came on screen: the key's presence and clipboard check, and
    // the "Advanced" group opened for a stored cloud model. From then on the
    // switch also sets polish, and a change to a cloud model opens the group.
    void appear();

    bool showAdvanced() const { return showAdvanced_.get(); }
    void setShowAdvanced(bool show) { showAdvanced_.set(show); }
    platform::Stream<bool> showAdvancedStream() const { return showAdvanced_.stream(); }

    // The tone in the editor; none while it is closed.
    std::optional<Tone> editingTone() const { return editingTone_.get(); }
    platform::Stream<std::optional<Tone>> editingToneStream() const { return editingTone_.stream(); }

    // "Add tone…": a new tone in the editor; nothing is stored yet.
    void startNewTone();
    // "Edit": the stored tone in the editor.
    void editTone(const Tone& tone);
    // The editor's Save: replaces the tone with the same id in place, or
    // appends it; closes the editor.
    void upsertTone(Tone tone);
    // The editor's Cancel (or the sheet dismissed).
    void cancelEditing() { editingTone_.set(std::nullopt); }
    // The trash button: removes the tone; a deleted default tone makes
    // "email" the default.
    void deleteTone(const std::string& id);

private:
    Dependencies deps_;
    std::unique_ptr<ApiKeyField> anthropicKey_;
    std::vector<CloudModelOption> cloudModels_;
    platform::Observable<bool> showAdvanced_{false};
    platform::Observable<std::optional<Tone>> editingTone_{std::nullopt};
    platform::SubscriptionSet subscriptions_;
    bool appeared_ = false;
};

}  // namespace parlowen
