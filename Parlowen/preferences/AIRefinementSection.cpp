#include "Parlowen/preferences/AIRefinementSection.h"

#include <algorithm>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/text/Unicode.h"
#include "platform/ui/BecameActive.h"
#include "platform/values/Uuid.h"

namespace parlowen {

ActiveModelBadge activeModelBadge(CleanUpModel model) {
    if (isOnDevice(model)) return {"cpu", std::string(displayName(model)) + " · on-device", false};
    return {"lock.open.fill", std::string(displayName(model)) + " · cloud", true};
}

std::vector<CloudModelOption> cloudModelOptions(bool onDeviceModelAvailable) {
    std::vector<CloudModelOption> options;
    if (onDeviceModelAvailable)
        options.push_back({CleanUpModel::appleIntelligence, "Apple Intelligence (default — on-device)"});
    options.push_back({CleanUpModel::sonnet46, "Claude Sonnet 4.6 — Cloud · balanced · BYOK"});
    options.push_back({CleanUpModel::opus47, "Claude Opus 4.7 — Cloud · highest quality · BYOK"});
    return options;
}

std::string toneSymbol(const Tone& tone) { return tone.symbolName.value_or("tag"); }

// ---- editor ----

CustomToneEditorModel::CustomToneEditorModel(const Tone& tone, std::function<void(Tone)> onSave,
                                             std::function<void()> onCancel)
    : displayName(tone.displayName),
      symbolName(tone.symbolName.value_or("tag")),
      systemPrompt(tone.systemPrompt),
      onSave_(std::move(onSave)),
      onCancel_(std::move(onCancel)),
      toneID_(tone.id),
      isNew_(tone.systemPrompt.empty()) {}

bool CustomToneEditorModel::canSave() const {
    return !platform::text::trimmedView(displayName).empty() && !platform::text::trimmedView(systemPrompt).empty();
}

void CustomToneEditorModel::save() {
    const std::string name(platform::text::trimmedView(displayName));
    const std::string prompt(platform::text::trimmedView(systemPrompt));
    if (name.empty() || prompt.empty()) return;
    Tone tone{.id = toneID_,
              .displayName = name,
              .symbolName = symbolName.empty() ? std::nullopt : std::optional<std::string>(symbolName),
              .systemPrompt = prompt,
              .isBuiltIn = false};
    if (onSave_) onSave_(std::move(tone));
}

void CustomToneEditorModel::cancel() {
    if (onCancel_) onCancel_();
}

// ---- section ----

AIRefinementSectionModel::AIRefinementSectionModel(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      cloudModels_(cloudModelOptions(deps_.isOnDeviceModelAvailable && deps_.isOnDeviceModelAvailable())) {
    anthropicKey_ = std::make_unique<ApiKeyField>(
        ApiKeyMember::anthropic,
        ApiKeyField::Dependencies{.keychain = deps_.keychain, .pasteboard = deps_.pasteboard,
                                  .workspace = deps_.workspace, .main = deps_.main,
                                  .preferences = &deps_.preferences, .pages = deps_.keyPages});
}

AIRefinementSectionModel::~AIRefinementSectionModel() = default;

void AIRefinementSectionModel::appear() {
    if (appeared_) return;
    appeared_ = true;
    // The clipboard check waits for the answer: a stored key shows no entry to fill.
    anthropicKey_->refreshPresence(!isOnDevice(deps_.preferences.cleanUpModel()));
    if (!isOnDevice(deps_.preferences.cleanUpModel())) showAdvanced_.set(true);
    subscriptions_ += deps_.preferences.aiRefinementEnabled.stream().dropFirst().subscribe(
        [this](const bool& enabled) { deps_.preferences.polishPunctuationEnabled.set(enabled); });
    subscriptions_ += deps_.preferences.cleanUpModel.stream().dropFirst().subscribe([this](const CleanUpModel& model) {
        if (isOnDevice(model)) return;
        showAdvanced_.set(true);
        // The key block comes into view: it checks the clipboard as it appears.
        anthropicKey_->clipboardCheck();
    });
    // The key block checks the clipboard whenever the application becomes
    // active while it is shown (a cloud model is chosen).
    if (deps_.becameActive)
        subscriptions_ += deps_.becameActive->subscribe([this] {
            if (!isOnDevice(deps_.preferences.cleanUpModel())) anthropicKey_->clipboardCheck();
        });
}

void AIRefinementSectionModel::startNewTone() {
    std::string id = deps_.newToneID ? deps_.newToneID() : platform::Uuid::random().uuidString();
    editingTone_.set(Tone{.id = std::move(id), .displayName = "New tone", .symbolName = "tag", .systemPrompt = "",
                          .isBuiltIn = false});
}

void AIRefinementSectionModel::editTone(const Tone& tone) { editingTone_.set(tone); }

void AIRefinementSectionModel::upsertTone(Tone tone) {
    auto tones = deps_.preferences.customTones();
    auto it = std::find_if(tones.begin(), tones.end(), [&](const Tone& t) { return t.id == tone.id; });
    if (it != tones.end())
        *it = std::move(tone);
    else
        tones.push_back(std::move(tone));
    deps_.preferences.customTones.set(std::move(tones));
    editingTone_.set(std::nullopt);
}

void AIRefinementSectionModel::deleteTone(const std::string& id) {
    auto tones = deps_.preferences.customTones();
    std::erase_if(tones, [&](const Tone& t) { return t.id == id; });
    deps_.preferences.customTones.set(std::move(tones));
    if (deps_.preferences.defaultToneID() == id) deps_.preferences.defaultToneID.set("email");
}

}  // namespace parlowen
